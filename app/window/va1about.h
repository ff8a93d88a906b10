// TAboutForm: the About dialog ("About Tolvane"), modal, made when the main
// window's "About" button is pressed and freed when it closes.
//
// It shows two pictures of our own with credits beside them; the first line
// beside each picture is a link, and a click on it or on its picture opens
// a document with the desktop's handler: the README (first) or the user
// guide (second), from the installed documentation, or, in a build tree,
// the project's README. When the document cannot be found, or nothing can
// open it, a box owned by the dialog says so. "Close" is the default and
// the cancel button: Enter and Escape close the dialog.
#pragma once

#include <functional>

#include <QDialog>
#include <QString>
#include <QUrl>

class QFrame;
class QLabel;
class QPushButton;

// "(Built Oct 25 2002, 16:49:32)" from the compiler's date ("Mmm dd yyyy",
// a day below 10 written with a leading blank) and time texts; the day is
// written with two digits.
QString build_stamp(const char *date, const char *time);

// How a link is opened: true when a handler took the address. The default
// hands it to the desktop (QDesktopServices). Returns the previous opener.
using UrlOpener = std::function<bool(const QUrl &)>;
UrlOpener set_url_opener(UrlOpener opener);

// The documents the links open.
enum class AboutDocument { Readme, Guide };

// Where `document` lies for a program in `program_dir`: the installed
// documentation, <program_dir>/../share/doc/tolvane/ with README.md and
// guide.md (the guide falls back to the README); else, in a build tree,
// the project's README.md (one whose first line is "# Tolvane") in
// `program_dir` or the nearest folder above it (the guide: docs/guide.md
// beside that README, else the README). Empty when there is none.
QString find_document(AboutDocument document, const QString &program_dir);
// The same for the running program, as a file address (empty if none).
QUrl document_url(AboutDocument document);

class TAboutForm : public QDialog {
public:
    explicit TAboutForm(QWidget *parent = nullptr);

    void FormCreate();
    void Image2Click(); // the first picture and its link: the README
    void Image1Click(); // the second picture and its link: the user guide

    QFrame *Panel1, *Panel2, *Panel3;
    QLabel *Image1, *Image2, *Label1, *Label7, *Label4, *BuildDateLabel;
    QPushButton *Button1;

private:
    void OpenDocument(AboutDocument document);
};
