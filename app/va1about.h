// TAboutForm: the About dialog ("About Tolvane"), modal, made when the main
// window's "About" button is pressed and freed when it closes.
//
// It shows two pictures of our own with credits beside them; the first line
// beside each picture is a link, and a click on it or on its picture opens
// the project's README (first) or the generator's folder (second) with the
// desktop's handler. "Close" is the default and the cancel button: Enter
// and Escape close the dialog.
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

// How a link is opened; the default hands the address to the desktop
// (QDesktopServices). Returns the previous opener.
using UrlOpener = std::function<void(const QUrl &)>;
UrlOpener set_url_opener(UrlOpener opener);

// The two addresses the links open.
QUrl project_readme_url();
QUrl generator_folder_url();

class TAboutForm : public QDialog {
public:
    explicit TAboutForm(QWidget *parent = nullptr);

    void FormCreate();
    void Image2Click(); // the first picture and its link
    void Image1Click(); // the second picture and its link

    QFrame *Panel1, *Panel2, *Panel3;
    QLabel *Image1, *Image2, *Label1, *Label7, *Label4, *BuildDateLabel;
    QPushButton *Button1;
};
