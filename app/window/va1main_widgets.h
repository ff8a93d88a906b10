// Small helpers that the main window's files share: texts into and out of
// edits, a widget's background colour, and the mark of an edit that holds
// bad text.
#pragma once

#include <string>

#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <QStyleOptionFrame>

inline QString text_of(const std::string &text) { return QString::fromStdString(text); }

inline std::string text_of(const QLineEdit *edit) { return edit->text().toStdString(); }

// An edit shows its text from the first character on, as a display should.
inline void show_text(QLineEdit *edit, const QString &text)
{
    if (edit->text() != text) edit->setText(text);
    edit->setCursorPosition(0);
}

inline void set_background(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// The width in which `edit` shows its text without scrolling: its contents
// as the style lays them out, less the edit's own margin of 2 pixels on
// each side and the cursor's pixel.
inline int text_room(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    return contents.width() - margins.left() - margins.right() - 2 * 2 - 1;
}

// The colours of an edit with bad text: red text on a pale red ground.
inline QColor refused_text_colour() { return QColor(192, 0, 0); }
inline QColor refused_base_colour() { return QColor(255, 214, 214); }

// Marks `edit` as holding bad text (`refusal` says what is wrong and which
// value stays in force; it becomes the tooltip), or, with an empty
// refusal, as holding a value in force.
inline void mark_edit(QLineEdit *edit, const QString &refusal)
{
    edit->setToolTip(refusal);
    if (refusal.isEmpty()) {
        edit->setPalette(QPalette()); // the inherited colours again
        return;
    }
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Text, refused_text_colour());
    palette.setColor(QPalette::Base, refused_base_colour());
    edit->setPalette(palette);
}
