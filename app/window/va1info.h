// TInfoForm: the Help dialog ("Pellidor Help"), modal, made when the main
// window's "Help" button is pressed and freed when it closes.
//
// Four pages, each one picture at its natural size: "Node Legend",
// "Simulation Control", "Fault Injection", "Results". "Results" is shown
// first and the page control has the focus; "<< Previous" and "Next >>"
// step through the pages and wrap around; "Close" is the cancel button
// (Escape closes the dialog).
#pragma once

#include <QDialog>

#include "app/window/va1info_pictures.h"

class QPushButton;
class QTabWidget;

class TInfoForm : public QDialog {
public:
    explicit TInfoForm(const HelpPictures &pictures, QWidget *parent = nullptr);

    void PrevButtonClick();
    void NextButtonClick();

    QTabWidget *PageControl;
    QPushButton *PrevButton, *NextButton, *Button3;
};
