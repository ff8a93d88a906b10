/*
 * Lays out a fixed-size dialog around one tab per help picture, with three buttons below it. The
 * constructor takes finished pictures and does all the set-up; after that the two step methods
 * only move the tab index, and closing goes through QDialog's reject, so Escape and the Close
 * button take the same path.
 */
#include "app/window/va1info.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include "app/window/va1main.h"

namespace {

QPushButton *dialog_button(QWidget *parent, const char *caption, int x, int y)
{
    auto *button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setGeometry(x, y, 75, 25);
    button->setAutoDefault(false); // no default button: Enter does nothing here
    return button;
}

} // namespace

TInfoForm::TInfoForm(const HelpPictures &pictures, QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Pellidor Help"));
    setFont(form_font(FORM_FONT_PIXELS));
    setFixedSize(482, 399);

    PageControl = new QTabWidget(this);
    PageControl->setGeometry(8, 8, 465, 345);
    // The index picks both picture and caption, so the two arrays must keep the same order.
    for (int page = 0; page < HELP_PAGES; ++page) {
        auto *picture = new QLabel;
        picture->setPixmap(pictures[page]);
        picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        picture->setMargin(2);
        PageControl->addTab(picture, QString::fromUtf8(HELP_PAGE_CAPTIONS[page]));
    }
    PageControl->setCurrentIndex(HELP_PAGE_RESULTS);

    PrevButton = dialog_button(this, "<< Previous", 208, 368);
    NextButton = dialog_button(this, "Next >>", 288, 368);
    Button3 = dialog_button(this, "Close", 398, 368);
    connect(PrevButton, &QPushButton::clicked, this, [this] { PrevButtonClick(); });
    connect(NextButton, &QPushButton::clicked, this, [this] { NextButtonClick(); });
    connect(Button3, &QPushButton::clicked, this, &QDialog::reject);

    // Without a screen the dialog keeps its default place; rect() already has the fixed size here.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    PageControl->setFocus();
}

void TInfoForm::PrevButtonClick()
{
    const int pages = PageControl->count();
    // Adding the count first keeps the dividend from going negative: from page 0 of 5, (0 + 5 - 1)
    // % 5 gives 4, the last page.
    PageControl->setCurrentIndex((PageControl->currentIndex() + pages - 1) % pages);
}

void TInfoForm::NextButtonClick()
{
    PageControl->setCurrentIndex((PageControl->currentIndex() + 1) % PageControl->count());
}
