// tolvane: the interactive simulator. Runs in the working directory, which
// holds "tolvaneconf.txt", "clkdrift.txt" and the MEDL files.
#include <cstdio>
#include <cstring>
#include <exception>

#include <QApplication>
#include <QMessageBox>

#include "app/window/va1main.h"

// Answers the two text options first, then either shows a single error box or runs the simulator's
// window. The scan covers each argument and wins over the rest, so `--show-error --help` prints
// the usage. The exit status is 0 for the text options, 1 after an error box and otherwise what
// the event loop returns.
int main(int argc, char **argv)
{
    // Answered before any display is opened.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("tolvane " TOLVANE_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: tolvane [--version] [--help] [--show-error TEXT] [Qt options]\n"
                      "Opens the simulator window on the cluster of the current directory\n"
                      "(tolvaneconf.txt, clkdrift.txt, medlNN.txt); see tolvane(1).\n"
                      "--show-error TEXT shows TEXT in an error box and exits with status 1\n"
                      "(the desktop launcher's errors, which have no terminal to go to).");
            return 0;
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "--show-error") == 0) {
        // Qt gets the program name alone, so TEXT is not parsed as a Qt option. QApplication keeps
        // a reference to the count, hence the variable.
        int qt_argc = 1;
        QApplication application(qt_argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tolvane"));
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), QString::fromLocal8Bit(argv[2]));
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    // `application` stays outside the block, so the handler can still show a box.
    try {
        TMainForm form;
        form.show();
        return application.exec();
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), QString::fromUtf8(error.what()));
        return 1;
    }
}
