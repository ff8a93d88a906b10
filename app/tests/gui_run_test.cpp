// Run, Stop, Trace and Rewind as the window does them, the "Dorval Error"
// box of the stepping thread while Stop, Trace or Rewind waits, and the
// start-up that cannot assemble its cluster.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

#include "app/tests/gui_support.h"
#include "app/va1main.h"
#include "app/va1main_boxes.h"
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
    thread->SetStopCondition(time, 0);
    const double pace = thread->FStepLength;
    thread->FStepLength = 0.0;
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    thread->FStepLength = pace;
    thread->SetStopCondition(NEVER, 0);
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
    EXPECT_EQ(form.Edit1->text(), "0");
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
    DemoDir dir("node_count 0\n", "\n");
    TMainForm form;
    form.EnableFICheck->setChecked(false);
    form.SlowTrackBar->setValue(1000);
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([] { return visible_box("Dorval Error") != nullptr; }));
    QMessageBox *box = visible_box("Dorval Error");
    EXPECT_EQ(box->text(), kernel_error_text(72));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_TRUE(box->isModal());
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
    DemoDir dir("node_count 0\n", "\n");
    auto form = std::make_unique<TMainForm>();
    form->EnableFICheck->setChecked(false);
    form->RunButtonClick();
    ASSERT_TRUE(serve_until([] { return visible_box("Dorval Error") != nullptr; }));
    form.reset(); // must not hang on the stepping thread that waits for the box
    serve_until([] { return false; }, 20);
    EXPECT_EQ(visible_box("Dorval Error"), nullptr);
}

// ---- a cluster that cannot be assembled ------------------------------------------------------
void start_without_drift_file()
{
    DemoDir dir;
    dir.dir().remove("clkdrift.txt");
    QTimer::singleShot(100, [] {
        if (QMessageBox *box = visible_box("Tolvane initialization error")) {
            std::fprintf(stderr, "box: %s\n", qPrintable(box->text().section('\n', 0, 0)));
            box->button(QMessageBox::Ok)->click();
        }
    });
    TMainForm form;
}

TEST(InitializationError, ShowsTheBoxAndEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_drift_file(), ::testing::ExitedWithCode(255),
                "box: Probably one or more MEDL tables could not be read from file.");
}

} // namespace
