// tolvane: the interactive simulator. Runs in the working directory, which
// holds "tolvaneconf.txt", "clkdrift.txt" and the MEDL files.
#include <exception>

#include <QApplication>
#include <QMessageBox>

#include "app/va1main.h"

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    try {
        TMainForm form;
        form.show();
        return application.exec();
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), QString::fromUtf8(error.what()));
        return 1;
    }
}
