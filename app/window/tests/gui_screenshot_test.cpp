// The window after one simulated second of the demo cluster (demo/'s
// configuration and drifts, the generator's MEDL files, the window's
// defaults), written to tolvane-window.png in the build folder; beside it
// the About dialog (tolvane-about.png) and the five help pages as the
// window shows them then (tolvane-help-1.png ... tolvane-help-5.png).
//
// Then the window at work: past 10^7 time units (tolvane-long-run.png: the
// simulated time in seconds; tolvane-history.png: the whole run in the
// band, with the time cursor), the box of a Rewind that cannot assemble
// the cluster (tolvane-recovery.png), stopped by the effective faults limit 3
// (tolvane-fault-limit.png: the word above the state history), and with
// bad text in three fault-injection edits (tolvane-bad-text.png: red edits,
// one tooltip shown).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QTabWidget>
#include <QToolTip>

#include "app/window/tests/gui_support.h"
#include "app/window/va1about.h"
#include "app/window/va1info.h"
#include "app/window/va1main.h"
#include "app/window/va1main_canvas.h"

namespace {

constexpr double ONE_SECOND = 1e6; // time units

QString shot(const char *name) { return QStringLiteral(TOLVANE_SCREENSHOT_DIR "/") + QString::fromUtf8(name); }

// Runs the form's thread as fast as it goes to the first step at `time`.
void run_to(TMainForm &form, double time)
{
    TTolvaneThread *thread = form.EmulationThread();
    thread->SetStopTime(time);
    thread->FStepLength = 0.0;
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    form.Timer1Timer();
}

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
    thread->SetStopTime(ONE_SECOND);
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

    // The state history: a full ring of samples, the newest at the right.
    EXPECT_EQ(history_samples(form.Snapshot()), 640u);
    const QRgb newest = picture.pixel(659, HISTORY_TOP + 4);
    EXPECT_NE(newest, picture.pixel(659, HISTORY_TOP - 3)); // drawn, not the window's ground

    TAboutForm about;
    EXPECT_TRUE(about.grab().save(QStringLiteral(TOLVANE_SCREENSHOT_DIR "/tolvane-about.png")));
    TInfoForm help(help_pictures(form));
    for (int page = 0; page < help.PageControl->count(); ++page) {
        help.PageControl->setCurrentIndex(page);
        const QString name = QStringLiteral(TOLVANE_SCREENSHOT_DIR "/tolvane-help-%1.png").arg(page + 1);
        EXPECT_TRUE(help.grab().save(name));
    }
}

TEST(Screenshot, TheWindowAtWork)
{
    DemoDir dir;
    TMainForm form;
    form.show();

    // A long run: the whole time in seconds, in the same place.
    run_to(form, 12e6);
    EXPECT_TRUE(form.Edit1->text().startsWith("12.000"));
    EXPECT_TRUE(form.grab().save(shot("tolvane-long-run.png")));

    // The whole run in the band (a column per 20 ms), the pointer over it:
    // the time cursor and the readout of the states under it.
    form.SetHistoryWidth(250.0 * 80);
    QMouseEvent move(QEvent::MouseMove, QPointF(HISTORY_LEFT + 300, HISTORY_TOP + 5), QPointF(), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &move);
    EXPECT_TRUE(form.grab().save(shot("tolvane-history.png")));
    form.SetHistoryWidth(250.0);

    // A Rewind after clkdrift.txt went away: the box that offers Retry.
    const std::filesystem::path drifts = dir.dir().path() / "clkdrift.txt", kept = dir.dir().path() / "kept.txt";
    std::filesystem::rename(drifts, kept);
    bool boxed = false;
    QTimer::singleShot(300, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            boxed = box->grab().save(shot("tolvane-recovery.png"));
            std::filesystem::rename(kept, drifts);
            QTest::keyClick(box, Qt::Key_Return); // Retry
        }
    });
    form.RewindButtonClick();
    EXPECT_TRUE(boxed);
    ASSERT_NE(form.EmulationThread(), nullptr);

    // Stopped by the effective faults limit, at the step of the third fall.
    form.RewindButtonClick();
    form.FaultLimit->setText("3");
    form.FaultLimitChange();
    form.SlowTrackBar->setValue(1000);
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return form.EmulationThread()->Suspended(); }, 240000));
    form.Timer1Timer();
    EXPECT_EQ(form.Edit3->text(), "3");
    EXPECT_FALSE(form.RunStateLabel->text().isEmpty());
    EXPECT_TRUE(form.grab().save(shot("tolvane-fault-limit.png")));

    // Bad text: three red edits, and the tooltip of one as the mouse shows it.
    form.Edit2->setText("a");
    form.StreamPeriodEdit->setText("nan");
    form.FaultLimit->setText("-1");
    QImage picture = form.grab().toImage();
    const QPoint below = form.Edit2->mapToGlobal(QPoint(4, form.Edit2->height() + 2));
    QToolTip::showText(below, form.Edit2->toolTip(), form.Edit2);
    QWidget *tip = nullptr;
    serve_until([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->inherits("QTipLabel")) tip = w;
        return tip != nullptr;
    }, 5000);
    ASSERT_NE(tip, nullptr);
    {
        QPainter painter(&picture);
        painter.drawPixmap(form.mapFromGlobal(tip->pos()), tip->grab());
    }
    QToolTip::hideText();
    EXPECT_TRUE(picture.save(shot("tolvane-bad-text.png")));
    std::printf("screenshots: %s, %s, %s\n", qPrintable(shot("tolvane-long-run.png")),
                qPrintable(shot("tolvane-fault-limit.png")), qPrintable(shot("tolvane-bad-text.png")));
}

} // namespace
