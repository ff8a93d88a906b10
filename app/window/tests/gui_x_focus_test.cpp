// The "Dorval Error" box on a real X server with a window manager (Xvfb and
// openbox, started by this program), driven as a user drives it: keys and
// clicks through xdotool, the active window asked of the window manager.
//
// A cluster without tolvaneconf.txt has no nodes; with fault injection off
// its calendar runs empty, and every pass of the stepping thread shows the
// box again once the previous one is closed. The box must be the active
// window, above the main window, whenever it opens and whenever Stop waits
// for it, and Stop must complete once it is closed.
//
// This program has its own entry: the X server must run before the
// application object is made. Without an X server it skips, saying why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "app/window/tests/gui_support.h"
#include "app/window/tests/gui_x_session.h"
#include "app/window/va1main.h"
#include "app/window/va1main_boxes.h"

namespace {

constexpr const char *BOX = "Dorval Error";

bool wait_for(const std::atomic<bool> &flag, int limit_ms = 15000)
{
    return wait_until([&] { return flag.load(); }, limit_ms);
}

// When the user presses Stop: as reported, at the window's default speed,
// right after closing a box (the next one comes within the pass's 31 ms);
// or while a box is open.
enum class StopPressed { AfterClosingABox, WhileABoxIsOpen };

class ErrorBoxOnX : public ::testing::TestWithParam<StopPressed> {
protected:
    void SetUp() override
    {
        if (x_session() == nullptr) GTEST_SKIP() << "no X server could be started: " << x_failure();
        // "clkdrift.txt" but no "tolvaneconf.txt": no nodes.
        dir.put("clkdrift.txt", "\n");
        dir.enter();
        form = std::make_unique<TMainForm>();
        form->EnableFICheck->setChecked(false);
        ASSERT_TRUE(show_active(form.get())) << x_session()->report();
        connect_probes();
    }

    void TearDown() override
    {
        form.reset();
        serve_until([] { return false; }, 50);
    }

    // Follows the boxes shown (their X windows) and Stop: released (the
    // click has arrived) and returned (its wait is over).
    void connect_probes()
    {
        QObject::connect(form->StopButton, &QPushButton::released, [this] { stop_pressed = true; });
        // Connected after the window's own handler: runs once Stop returns.
        QObject::connect(form->StopButton, &QPushButton::clicked, [this] { stop_returned = true; });
        auto *poll = new QTimer(form.get());
        QObject::connect(poll, &QTimer::timeout, [this] {
            std::set<std::string> now;
            for (QWidget *window : QApplication::topLevelWidgets())
                if (window->isVisible() && window->windowTitle() == BOX) now.insert(std::to_string(window->winId()));
            std::lock_guard<std::mutex> lock(boxes_mutex);
            seen.insert(now.begin(), now.end());
            visible = now;
        });
        poll->start(5);
    }

    bool box_seen(const std::string &id)
    {
        std::lock_guard<std::mutex> lock(boxes_mutex);
        return seen.count(id) != 0;
    }

    bool box_visible(const std::string &id)
    {
        std::lock_guard<std::mutex> lock(boxes_mutex);
        return visible.count(id) != 0;
    }

    WorkDir dir;
    std::unique_ptr<TMainForm> form;
    std::atomic<bool> stop_pressed{false}, stop_returned{false};
    std::mutex boxes_mutex;
    std::set<std::string> seen, visible; // boxes ever shown, boxes shown now
};

TEST_P(ErrorBoxOnX, TheBoxIsActiveAndStopCompletesOnceItIsClosed)
{
    const std::string main_window = std::to_string(form->winId());
    const QPoint edit = form->StreamPeriodEdit->mapTo(form.get(), QPoint(10, 10));
    const QPoint stop = form->StopButton->geometry().center();
    const auto click = [&](QPoint at) {
        xdotool("mousemove --window " + main_window + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                " click 1");
    };

    // The user's side, on a thread of its own: the window's thread must go
    // on serving events meanwhile, inside Stop's wait too.
    std::atomic<bool> done{false};
    std::string failure;
    ActiveWindow first, waited;
    bool stop_waited_for_the_box = false;
    std::thread user([&] {
        // On a failure the boxes are released, so that a window that
        // waits for one of them gets back to the test.
        const auto fail = [&](const std::string &why) {
            failure = why;
            QMetaObject::invokeMethod(form.get(), [this] { form->ErrorBoxes().Release(); }, Qt::QueuedConnection);
            done = true;
        };
        // Enter in an edit presses Run.
        click(edit);
        xdotool("key Return");
        if (!wait_active(BOX, &first)) return fail("the first box never became the active window");
        if (GetParam() == StopPressed::AfterClosingABox) {
            xdotool("key Return");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (box_visible(first.id) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (box_visible(first.id)) return fail("Enter did not close the box");
        }
        click(stop); // the main window is usable while a box is open
        if (!wait_for(stop_pressed)) return fail("the click never reached Stop");
        if (!wait_active(BOX, &waited)) return fail("no box was the active window while Stop waited");
        stop_waited_for_the_box = !stop_returned;
        xdotool("key Return");
        if (!wait_for(stop_returned)) return fail("Stop did not complete after the box was closed");
        done = true;
    });
    const bool finished = serve_until([&] { return done.load(); }, 90000);
    user.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(failure, "") << "active window: " << waited.name << " (" << waited.id << ")";

    EXPECT_TRUE(box_seen(first.id)) << first.id;
    EXPECT_TRUE(box_seen(waited.id)) << waited.id;
    if (GetParam() == StopPressed::AfterClosingABox) {
        EXPECT_NE(waited.id, first.id);
    }
    EXPECT_TRUE(stop_waited_for_the_box);
    EXPECT_FALSE(form->Waiting());
    EXPECT_TRUE(form->EmulationThread()->Suspended());
    EXPECT_EQ(form->ErrorBoxes().PendingBoxes(), 0);
    // Stopped: no further pass opens another box, and the main window has
    // the focus again.
    serve_until([] { return false; }, 300);
    EXPECT_EQ(form->ErrorBoxes().PendingBoxes(), 0);
    EXPECT_EQ(active_window().id, main_window);
}

std::string stop_name(const ::testing::TestParamInfo<StopPressed> &info)
{
    return info.param == StopPressed::AfterClosingABox ? "AfterClosingABox" : "WhileABoxIsOpen";
}

INSTANTIATE_TEST_SUITE_P(Stop, ErrorBoxOnX,
                         ::testing::Values(StopPressed::AfterClosingABox, StopPressed::WhileABoxIsOpen), stop_name);

} // namespace

int main(int argc, char **argv) { return run_x_tests(argc, argv); }
