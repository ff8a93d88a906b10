// Run, Stop, Trace and Rewind as the window does them, the "Dorval Error"
// box of the stepping thread while Stop, Trace or Rewind waits, and the
// start-up that cannot assemble its cluster.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_boxes.h"
#include "fi/faulteval.h"
#include "kernel/dorval.h"
#include "ttpc/fp1ctrl.h"

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();
constexpr int REWINDS = 50;

EmulationSnapshot copy_of(TTolvaneThread &thread)
{
    auto snapshot = std::make_unique<EmulationSnapshot>();
    thread.CopySnapshot(snapshot.get());
    return *snapshot;
}

// Runs the current thread at full speed to the first step at `time`.
void run_to(TMainForm &form, double time)
{
    TTolvaneThread *thread = form.EmulationThread();
    thread->SetStopTime(time);
    const double pace = thread->FStepLength;
    thread->FStepLength = 0.0;
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    thread->FStepLength = pace;
    thread->SetStopTime(NEVER);
}

TEST(RunStopTrace, AsTheButtonsDoThem)
{
    DemoDir dir;
    TMainForm form;
    TTolvaneThread *thread = form.EmulationThread();

    // Trace: one pass, the steps at time 0 and the first one after it.
    form.TraceButtonClick();
    EXPECT_TRUE(thread->Suspended());
    const double first = copy_of(*thread).now;
    EXPECT_GT(first, 0.0);
    form.TraceButtonClick();
    EXPECT_GT(copy_of(*thread).now, first);

    // Run goes on until Stop; after Stop the time stands still.
    form.SlowTrackBar->setValue(1000);
    form.RunButtonClick();
    EXPECT_FALSE(thread->Suspended());
    ASSERT_TRUE(serve_until([&] { return copy_of(*thread).now > 10000.0; }));
    form.StopButtonClick();
    EXPECT_TRUE(thread->Suspended());
    const double stopped = copy_of(*thread).now;
    serve_until([] { return false; }, 50);
    EXPECT_EQ(copy_of(*thread).now, stopped);
    form.StopButtonClick(); // Stop while stopped returns at once
    EXPECT_TRUE(thread->Suspended());
}

// The form's context menu: the four simulation commands, then the ones
// added later (AddCommand), whose shortcuts work anywhere in the window.
TEST(Commands, TheContextMenuHoldsTheSimulationCommands)
{
    DemoDir dir;
    TMainForm form;
    TTolvaneThread *thread = form.EmulationThread();
    EXPECT_EQ(form.contextMenuPolicy(), Qt::ActionsContextMenu);
    QStringList captions;
    for (QAction *action : form.actions()) captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
    ASSERT_GE(captions.size(), 5);
    EXPECT_EQ(captions.mid(0, 5), QStringList({"Run", "Stop", "Trace", "Rewind", "-"}));
    EXPECT_TRUE(captions.contains(QString::fromUtf8("Run to time\u2026")));

    form.actions()[2]->trigger(); // Trace: one pass
    EXPECT_TRUE(thread->Suspended());
    EXPECT_GT(copy_of(*thread).now, 0.0);
    form.actions()[0]->trigger(); // Run
    EXPECT_TRUE(form.Running());
    form.actions()[1]->trigger(); // Stop
    EXPECT_FALSE(form.Running());
    EXPECT_TRUE(thread->Suspended());

    int called = 0;
    QAction *extra = form.AddCommand("Extra", QKeySequence(Qt::CTRL | Qt::Key_E), [&] { ++called; });
    EXPECT_EQ(form.actions().last(), extra);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.StreamPeriodEdit->setFocus();
    QTest::keyClick(form.StreamPeriodEdit, Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(called, 1);
}

TEST(Rewind, KeepsTheControlsAndStartsTheRunAgain)
{
    DemoDir dir;
    TMainForm form;
    form.StreamPeriodEdit->setText("2");
    form.BurstSizeEdit->setText("50");
    form.SetRadio->setChecked(true);
    form.Edit2->setText("1");
    form.SlowTrackBar->setValue(900);
    form.InternalDataCheck->setChecked(true);
    run_to(form, 200000.0);
    form.Timer1Timer();
    const EmulationSnapshot first = form.Snapshot();
    ASSERT_GT(first.evaluation_counters[COUNTER_INJECTIONS], 0u);
    form.chb_vis_data->setChecked(false);

    form.RewindButtonClick();
    TTolvaneThread *thread = form.EmulationThread();
    EXPECT_TRUE(thread->Suspended());
    // The controls as they were, and the new run uses them.
    EXPECT_EQ(form.StreamPeriodEdit->text(), "2");
    EXPECT_EQ(form.BurstSizeEdit->text(), "50");
    EXPECT_TRUE(form.SetRadio->isChecked());
    EXPECT_EQ(form.Edit2->text(), "1");
    EXPECT_EQ(form.SlowTrackBar->value(), 900);
    EXPECT_EQ(thread->stream_period.load(), 2000.0);
    EXPECT_EQ(thread->burst_size.load(), 50u);
    EXPECT_EQ(thread->effect.load(), 1u);
    EXPECT_DOUBLE_EQ(thread->FStepLength.load(), 0.01);
    EXPECT_EQ(target_node.load(), 1);
    for (int i : {0, 1, 2}) EXPECT_EQ(form.TargetTable()[i].base, thread->ClusterRecord().controllers[1]->cni.words);
    // A new thread object starts with every display switch on, whatever
    // the boxes show, until a box is clicked.
    EXPECT_FALSE(form.chb_vis_data->isChecked());
    EXPECT_TRUE(thread->chb_vis_data.load());
    // The results start again from 0 ...
    EXPECT_EQ(form.Edit1->text(), "0.000000 s");
    EXPECT_EQ(form.Edit3->text(), "0");
    EXPECT_EQ(form.Edit6->text(), "0");
    EXPECT_EQ(form.Snapshot().now, 0.0);
    // ... and the same settings make the same run again.
    run_to(form, 200000.0);
    const EmulationSnapshot again = copy_of(*thread);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.steps, first.steps);
    EXPECT_EQ(0, std::memcmp(again.evaluation_counters, first.evaluation_counters, sizeof first.evaluation_counters));
}

// After the window is up a failed assembly asks what to do: Retry once the
// file is back, or another folder; the settings stay, and the new run is
// the run those settings make.
TEST(Rewind, AFailedAssemblyAsksAndKeepsTheSettings)
{
    DemoDir dir, other;
    dir.dir().enter();
    TMainForm form;
    form.StreamPeriodEdit->setText("2");
    form.SetRadio->setChecked(true);
    run_to(form, 100000.0);
    const uint64_t fingerprint = copy_of(*form.EmulationThread()).fingerprint;
    const std::filesystem::path drifts = dir.dir().path() / "clkdrift.txt";
    std::filesystem::rename(drifts, dir.dir().path() / "kept.txt");

    const struct {
        RecoveryChoice first;
        std::filesystem::path folder; // where the run comes from
    } cases[] = {{RecoveryChoice::Retry, dir.dir().path()}, {RecoveryChoice::ChooseFolder, other.dir().path()}};
    for (const auto &c : cases) {
        dir.dir().enter();
        QStringList asked;
        form.SetRecoveryAsker([&](const QString &text) {
            asked << text;
            // The user puts the file back before Retry.
            if (c.first == RecoveryChoice::Retry) std::filesystem::rename(dir.dir().path() / "kept.txt", drifts);
            return c.first;
        });
        form.SetFolderChooser([&](const QString &) { return QString::fromStdString(other.dir().path().string()); });
        form.RewindButtonClick();
        ASSERT_EQ(asked.size(), 1);
        EXPECT_TRUE(asked[0].startsWith("Probably one or more MEDL tables could not be read from file."));
        EXPECT_FALSE(asked[0].contains("terminated"));
        EXPECT_TRUE(asked[0].contains("The cluster cannot be assembled: clkdrift.txt: the file cannot be opened"))
            << asked[0].toStdString();
        EXPECT_TRUE(asked[0].contains("Working folder: " + QString::fromStdString(dir.dir().path().string())));
        EXPECT_EQ(std::filesystem::current_path(), c.folder);
        TTolvaneThread *thread = form.EmulationThread();
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->stream_period.load(), 2000.0);
        EXPECT_EQ(thread->effect.load(), 1u);
        EXPECT_EQ(form.StreamPeriodEdit->text(), "2");
        run_to(form, 100000.0);
        EXPECT_EQ(copy_of(*thread).fingerprint, fingerprint);
        if (c.first == RecoveryChoice::Retry) std::filesystem::rename(drifts, dir.dir().path() / "kept.txt");
    }
}

// Quit ends the program as a failed start-up does.
TEST(Rewind, QuitEndsTheProgramWithTheStartUpStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DemoDir dir;
    EXPECT_EXIT(
        {
            TMainForm form;
            dir.dir().remove("medl01.txt");
            form.SetRecoveryAsker([](const QString &) { return RecoveryChoice::Quit; });
            form.RewindButtonClick();
        },
        ::testing::ExitedWithCode(255), "medl01\\.txt");
}

TEST(Rewind, FiftyTimesWhileRunning)
{
    DemoDir dir;
    TMainForm form;
    form.SlowTrackBar->setValue(1000);
    for (int rewind = 0; rewind < REWINDS; ++rewind) {
        form.RunButtonClick();
        ASSERT_TRUE(serve_until([&] { return copy_of(*form.EmulationThread()).steps > 200; }));
        form.Timer1Timer();
        form.RewindButtonClick();
        ASSERT_EQ(form.Snapshot().now, 0.0) << rewind;
        EXPECT_TRUE(form.EmulationThread()->Suspended());
    }
}

// ---- the "Dorval Error" box ---------------------------------------------------------------
QMessageBox *visible_box(const char *caption)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box != nullptr && box->isVisible() && box->windowTitle() == caption) return box;
    }
    return nullptr;
}

enum class Wait { Stop, Trace, Rewind };

class DorvalErrorBox : public ::testing::TestWithParam<Wait> {};

// A cluster without nodes and with fault injection off: the injector
// passivates at 1000 and the calendar runs empty, so every further pass
// fails with the kernel's error 72 and shows its box.
TEST_P(DorvalErrorBox, WaitEndsOnceTheBoxIsClosed)
{
    DemoDir dir("node_count 0\n", "\n", false);
    TMainForm form;
    form.EnableFICheck->setChecked(false);
    form.SlowTrackBar->setValue(1000);
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([] { return visible_box("Dorval Error") != nullptr; }));
    QMessageBox *box = visible_box("Dorval Error");
    EXPECT_EQ(box->text(), kernel_error_text(72));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // Owned by the main window, and modal for the stepping thread only:
    // the window's buttons stay usable while it is open.
    EXPECT_EQ(box->parentWidget(), &form);
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(form.ErrorBoxes().PendingBoxes(), 1);

    // The box waits; the button's wait must serve it. The "user" closes it
    // a little later, while the window waits.
    bool closed = false;
    QTimer::singleShot(100, [&] {
        if (QMessageBox *open = visible_box("Dorval Error")) {
            open->button(QMessageBox::Ok)->click();
            closed = true;
        }
    });
    switch (GetParam()) {
    case Wait::Stop: form.StopButtonClick(); break;
    case Wait::Trace: form.TraceButtonClick(); break;
    case Wait::Rewind: form.RewindButtonClick(); break;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(form.EmulationThread()->Suspended());
    EXPECT_EQ(form.ErrorBoxes().PendingBoxes(), 0);
    serve_until([] { return false; }, 50);
    EXPECT_EQ(visible_box("Dorval Error"), nullptr);
}

std::string wait_name(const ::testing::TestParamInfo<Wait> &info)
{
    const char *const names[] = {"Stop", "Trace", "Rewind"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Waits, DorvalErrorBox, ::testing::Values(Wait::Stop, Wait::Trace, Wait::Rewind), wait_name);

TEST(DorvalErrorBox, ClosingTheWindowFreesAWaitingStepper)
{
    DemoDir dir("node_count 0\n", "\n", false);
    auto form = std::make_unique<TMainForm>();
    form->EnableFICheck->setChecked(false);
    form->RunButtonClick();
    ASSERT_TRUE(serve_until([] { return visible_box("Dorval Error") != nullptr; }));
    form.reset(); // must not hang on the stepping thread that waits for the box
    serve_until([] { return false; }, 20);
    EXPECT_EQ(visible_box("Dorval Error"), nullptr);
}

// ---- a cluster that cannot be assembled ------------------------------------------------------
// Starts the window in the demo cluster with one file broken by `spoil`;
// the box's first and last lines go to stderr.
void start_with(void (*spoil)(const WorkDir &))
{
    DemoDir dir;
    spoil(dir.dir());
    QTimer::singleShot(100, [] {
        if (QMessageBox *box = visible_box("Tolvane initialization error")) {
            std::fprintf(stderr, "box: %s\n", qPrintable(box->text().section('\n', 0, 0)));
            std::fprintf(stderr, "last: %s\n", qPrintable(box->text().section('\n', -1)));
            box->button(QMessageBox::Ok)->click();
        }
    });
    TMainForm form;
}

// The box keeps its text, which blames the MEDL files, and adds the reason
// that stderr gets too.
TEST(InitializationError, ShowsTheBoxWithTheReasonAndEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        void (*spoil)(const WorkDir &);
        const char *reason;
    } cases[] = {
        {[](const WorkDir &d) { d.remove("clkdrift.txt"); }, "clkdrift\\.txt: the file cannot be opened"},
        {[](const WorkDir &d) { d.put("tolvaneconf.txt", "node_count 70\n"); },
         "tolvaneconf\\.txt: node_count 70 lies outside 0\\.\\.64"},
        {[](const WorkDir &d) { d.remove("medl02.txt"); }, "medl02\\.txt: the file cannot be opened"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(start_with(c.spoil), ::testing::ExitedWithCode(255),
                    std::string("box: Probably one or more MEDL tables could not be read from file\\.\n") +
                        "last: The cluster cannot be assembled: " + c.reason)
            << c.reason;
}

} // namespace
