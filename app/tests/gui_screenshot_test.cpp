// The window after one simulated second of the demo cluster (demo/'s
// configuration and drifts, the generator's MEDL files, the window's
// defaults), written to tolvane-window.png in the build folder; beside it
// the About dialog (tolvane-about.png) and the four help pages as the
// window shows them then (tolvane-help-1.png ... tolvane-help-4.png).
#include <gtest/gtest.h>

#include <chrono>

#include <QImage>
#include <QLineEdit>
#include <QTabWidget>

#include "app/tests/gui_support.h"
#include "app/va1about.h"
#include "app/va1info.h"
#include "app/va1main.h"

namespace {

constexpr double ONE_SECOND = 1e6; // time units

TEST(Screenshot, MainWindowAfterOneSimulatedSecond)
{
    DemoDir dir;
    TMainForm form;
    form.show();
    TTolvaneThread *thread = form.EmulationThread();
    form.Timer1Timer(); // time 0: the speed display's references
    const auto started = std::chrono::steady_clock::now();

    // As fast as the machine allows (the slider stays where it is), up to
    // the first step at one second.
    thread->SetStopCondition(ONE_SECOND, 0);
    thread->FStepLength = 0.0;
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    // The speed display needs more than half a second of wall-clock time.
    serve_until([&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(600); });
    form.Timer1Timer();
    EXPECT_GE(form.Snapshot().now, ONE_SECOND);
    EXPECT_LT(form.Snapshot().now, ONE_SECOND + 1000.0);

    const QString path = QStringLiteral(TOLVANE_SCREENSHOT_DIR "/tolvane-window.png");
    const QImage picture = form.grab().toImage();
    ASSERT_TRUE(picture.save(path));
    EXPECT_EQ(QImage(path).size(), QSize(785, 510));
    std::printf("screenshot: %s (time %s)\n", qPrintable(path), qPrintable(form.Edit1->text()));

    TAboutForm about;
    EXPECT_TRUE(about.grab().save(QStringLiteral(TOLVANE_SCREENSHOT_DIR "/tolvane-about.png")));
    TInfoForm help(help_pictures(form));
    for (int page = 0; page < help.PageControl->count(); ++page) {
        help.PageControl->setCurrentIndex(page);
        const QString name = QStringLiteral(TOLVANE_SCREENSHOT_DIR "/tolvane-help-%1.png").arg(page + 1);
        EXPECT_TRUE(help.grab().save(name));
    }
}

} // namespace
