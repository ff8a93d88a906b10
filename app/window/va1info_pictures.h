// The pictures of the window and its dialogs, all drawn by the program
// itself: the window's icon, the two pictures of the About dialog and the
// four help pages.
//
// The help pages say what the window does from the window's own material:
// "Node Legend" is drawn from the window's colour tables and with the node
// strip's own cell drawing; the other three are images of the window's own
// panels (taken from the live window) with notes beside them.
#pragma once

#include <array>

#include <QPixmap>

class TMainForm;

enum HelpPage : int {
    HELP_PAGE_LEGEND = 0,
    HELP_PAGE_CONTROL = 1,
    HELP_PAGE_COMMANDS = 2,
    HELP_PAGE_FAULTS = 3,
    HELP_PAGE_RESULTS = 4,
    HELP_PAGES = 5,
};
// "Node Legend", "Simulation Control", "Commands and Keys", "Fault
// Injection", "Results". "Commands and Keys" lists the window's commands
// with their shortcuts from the window's own actions, so it cannot leave
// one out, and says how the state history band is read and moved.
extern const char *const HELP_PAGE_CAPTIONS[HELP_PAGES];

// Every help picture fits into a page of the help dialog's page control.
constexpr int HELP_PICTURE_WIDTH = 455;
constexpr int HELP_PICTURE_HEIGHT = 312;

using HelpPictures = std::array<QPixmap, HELP_PAGES>;

// The four pages, the last three from `form` as it looks now.
HelpPictures help_pictures(TMainForm &form);
QPixmap node_legend_picture();

// The window's icon: a strip of four node cells over the two channels.
QPixmap tolvane_icon_pixmap(int size);
// The About dialog's pictures (141 x 109): the simulator's and the MEDL
// generator's.
QPixmap about_simulator_logo();
QPixmap about_generator_logo();
