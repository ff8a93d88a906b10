// The window on a real X server with a window manager (Xvfb and openbox,
// started by this program), driven as a user drives it with xdotool: a
// Rewind after a file of the folder went missing, a kernel error box while
// About is open, a limit typed during a run, and "Save results…".
//
// Without an X server every test skips, saying why.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

#include "app/window/tests/gui_support.h"
#include "app/window/tests/gui_x_session.h"
#include "app/window/va1main.h"
#include "app/window/va1main_boxes.h"
#include "app/window/va1main_runto.h"
#include "platform/error_box.h"

namespace {

namespace fs = std::filesystem;

class WindowOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (x_session() == nullptr) GTEST_SKIP() << "no X server could be started: " << x_failure();
        form = std::make_unique<TMainForm>();
        ASSERT_TRUE(show_active(form.get())) << x_session()->report();
        main_window = std::to_string(form->winId());
    }

    void TearDown() override
    {
        form.reset();
        serve_until([] { return false; }, 50);
    }

    // A click on `control` of the main window, as xdotool gives it.
    std::function<void()> clicker(const QWidget *control) const
    {
        const QPoint at = control->mapTo(form.get(), control->rect().center());
        const std::string command = "mousemove --window " + main_window + " " + std::to_string(at.x()) + " " +
                                    std::to_string(at.y()) + " click 1";
        return [command] { xdotool(command); };
    }

    // Runs the user's side on a thread of its own while this thread serves
    // the window's events; returns what went wrong ("" for nothing). On a
    // failure the boxes are released, so that nothing waits for them.
    std::string as_user(const std::function<std::string()> &user)
    {
        std::atomic<bool> done{false};
        std::string failure;
        std::thread side([&] {
            failure = user();
            if (!failure.empty())
                QMetaObject::invokeMethod(form.get(), [this] { form->ErrorBoxes().Release(); }, Qt::QueuedConnection);
            done = true;
        });
        const bool finished = serve_until([&] { return done.load(); }, 120000);
        side.join();
        return finished ? failure : "the user's side did not finish";
    }

    void run_to(double seconds)
    {
        TRunToTime *run_to = TRunToTime::Of(form.get());
        ASSERT_TRUE(run_to->Start(seconds));
        ASSERT_TRUE(serve_until([&] { return !run_to->Running(); }, 240000));
    }

    DemoDir dir;
    std::unique_ptr<TMainForm> form;
    std::string main_window;
};

TEST_F(WindowOnX, ARewindThatCannotAssembleAsksAndRetryKeepsTheSettings)
{
    form->StreamPeriodEdit->setText("7");
    form->SetRadio->setChecked(true);
    const fs::path drifts = dir.dir().path() / "clkdrift.txt", kept = dir.dir().path() / "kept.txt";
    fs::rename(drifts, kept);
    const auto rewind = clicker(form->RewindButton);
    ActiveWindow box, back;
    const std::string failure = as_user([&]() -> std::string {
        rewind();
        if (!wait_active(TTolvaneThread::INIT_ERROR_CAPTION, &box)) return "the box never became the active window";
        fs::rename(kept, drifts); // the user puts the file back
        xdotool("key Return");    // Retry, the default button
        if (!wait_active("Tolvane", &back)) return "the main window did not get the focus back";
        return "";
    });
    ASSERT_EQ(failure, "") << "active: " << active_window().name;
    EXPECT_NE(box.id, main_window);
    EXPECT_EQ(back.id, main_window);
    TTolvaneThread *thread = form->EmulationThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(form->StreamPeriodEdit->text(), "7");
    EXPECT_EQ(thread->stream_period.load(), 7.0 * 4 * 250);
    EXPECT_EQ(thread->effect.load(), 1u);
    EXPECT_EQ(form->Snapshot().now, 0.0);
}

TEST_F(WindowOnX, AKernelErrorBoxOpensAboveAboutWithTheFocus)
{
    // The About dialogs shown, by their X windows.
    std::set<WId> abouts;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowTitle() == "About Tolvane") abouts.insert(window->winId());
    });
    poll.start(5);
    const auto about = clicker(form->Button5);
    std::atomic<bool> box_closed{false};
    ActiveWindow seen;
    std::thread stepper; // stands for the stepping thread that reports a kernel error
    const std::string failure = as_user([&]() -> std::string {
        about();
        if (!wait_active("About Tolvane", &seen)) return "About never became the active window";
        stepper = std::thread([&] {
            show_error_box("Dorval Error", "a kernel error");
            box_closed = true;
        });
        if (!wait_active("Dorval Error", &seen)) return "the box is not the active window while About is open";
        xdotool("key Return");
        if (!wait_until([&] { return box_closed.load(); })) return "Enter did not close the box";
        if (!wait_active("About Tolvane", &seen)) return "About did not get the focus back";
        xdotool("key Escape");
        if (!wait_active("Tolvane", &seen)) return "Escape did not close About";
        return "";
    });
    if (stepper.joinable()) stepper.join();
    ASSERT_EQ(failure, "") << "active: " << seen.name;
    EXPECT_EQ(abouts.size(), 1u); // Enter closed the box, it did not open About again
    EXPECT_EQ(form->ErrorBoxes().PendingBoxes(), 0);
}

// "250000" typed into the limit during a run with more falls than its
// first digit: the run goes on, and the limit is the whole number once the
// focus leaves the edit; a confirmed limit below the falls stops it.
TEST_F(WindowOnX, ALimitTypedDuringARunTakesEffectWhenConfirmed)
{
    form->FaultLimit->setText("0");
    form->FaultLimitChange();
    run_to(1.0);
    TTolvaneThread *thread = form->EmulationThread();
    ASSERT_GE(form->Snapshot().evaluation_counters[COUNTER_FALL], 3u);
    form->RunButtonClick();
    const auto limit = clicker(form->FaultLimit);
    std::atomic<bool> ran_on{false};
    const std::string failure = as_user([&]() -> std::string {
        limit();
        xdotool("key ctrl+a");
        xdotool("type --delay 60 250000");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ran_on = !thread->Suspended();
        xdotool("key Tab"); // the focus leaves the edit
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (thread->Suspended()) return "the whole limit stopped the run";
        limit();
        xdotool("key ctrl+a");
        xdotool("type 2");
        xdotool("key Return");
        if (!wait_until([&] { return thread->Suspended(); })) return "the confirmed limit 2 did not stop the run";
        return "";
    });
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(form->FaultLimitValue(), 2.0);
}

TEST_F(WindowOnX, SaveResultsWritesTolvaneBatchsJson)
{
    run_to(0.3);
    const std::string path = (dir.dir().path() / "saved.json").string();
    ActiveWindow seen;
    const std::string failure = as_user([&]() -> std::string {
        xdotool("key ctrl+s");
        if (!wait_active("Save results as", &seen)) return "the file dialog never became the active window";
        xdotool("key ctrl+a");
        xdotool("type " + path);
        xdotool("key Return");
        if (!wait_active("Save results", &seen)) return "no box said what was written";
        xdotool("key Return");
        if (!wait_until([&] { return active_window().id == main_window; }))
            return "the main window did not get the focus back";
        return "";
    });
    ASSERT_EQ(failure, "") << "active: " << seen.name;
    batch("--time 0.3 --json batch.json");
    const std::string saved = read_text(path);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(comparable_json(saved), comparable_json(read_text("batch.json")));
}

} // namespace

int main(int argc, char **argv) { return run_x_tests(argc, argv); }
