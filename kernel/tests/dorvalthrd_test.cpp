#include "kernel/dorvalthrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/dorval.h"
#include "platform/error_box.h"
#include "platform/services.h"

namespace {

// A process that holds 0 until it has run `zeros` times at one time, then
// holds `later` after every activation.
struct Scripted : Process {
    int activations;
    int zeros;
    double later;
};

void scripted_body(Process *) {
    for (;;) {
        auto *self = static_cast<Scripted *>(current_process());
        ++self->activations;
        hold(self->activations < self->zeros ? 0.0 : self->later);
    }
}

void failing_hold_body(Process *) {
    for (;;)
        hold(-1.0);
}

std::atomic<int> destroyed{0};
void count_destruction(DynMem *) { destroyed.fetch_add(1); }

Scripted *plan(const char *name, double at, int zeros, double later) {
    auto *process = static_cast<Scripted *>(inic_process(kernel_new<Scripted>(), scripted_body));
    process->name = name;
    process->zeros = zeros;
    process->later = later;
    reactivate_delay(process, at);
    return process;
}

// A stepping thread whose kernel is set up by `setup` and whose steps and
// sleeps are written to a log. The log is written on the stepping thread and
// read by the test only while that thread is suspended.
class TTestThread : public TDorvalThread {
public:
    explicit TTestThread(std::function<void()> setup) : TDorvalThread(true), FSetup(std::move(setup)) {
        AfterConstruction();
    }
    ~TTestThread() override { EndThread(); }

    // The log since the last call, with runs of equal entries folded ("0:X x1000").
    std::string TakePass() {
        std::string pass;
        for (size_t i = 0; i < FLog.size();) {
            size_t run = 1;
            while (i + run < FLog.size() && FLog[i + run] == FLog[i])
                ++run;
            pass += (pass.empty() ? "" : " | ") + FLog[i] + (run > 1 ? " x" + std::to_string(run) : "");
            i += run;
        }
        FLog.clear();
        return pass;
    }
    void CopySnapshot(void *destination) override {
        std::lock_guard<TStepLock> lock(FLock);
        *static_cast<double *>(destination) = FLastStepTime;
    }
    double Accumulator() const { return FAccumulator; }
    TStepLock &Lock() { return FLock; }

    int FInitCalls = 0;
    bool FRecord = true;
    std::atomic<int> FSteps{0};
    int FPollSleeps = 0; // owner's thread only

protected:
    void InitSimulation() override {
        ++FInitCalls;
        sim_init();
        if (FSetup)
            FSetup();
    }
    void AfterStep() override {
        FSteps.fetch_add(1);
        FLastStepTime = SimTime();
        if (FRecord) {
            char entry[64];
            const char *name = current_process()->name;
            std::snprintf(entry, sizeof entry, "%g:%s", SimTime(), name ? name : "?");
            FLog.push_back(entry);
        }
    }
    void PaceSleep(uint32_t ms) override { FLog.push_back("sleep " + std::to_string(ms)); }
    void PollSleep() override {
        ++FPollSleeps;
        TDorvalThread::PollSleep();
    }

private:
    std::function<void()> FSetup;
    std::vector<std::string> FLog;
    double FLastStepTime = -1.0; // under FLock
};

struct PassCase {
    const char *what;
    std::function<void()> setup;
    std::vector<std::string> passes;
};

TEST(TDorvalThread, PassesEndAtTheFirstStepThatMovesTimeOrAfter1000Steps) {
    const PassCase cases[] = {
        {"several processes at the start time",
         [] {
             plan("A", 0.0, 1, 10.0);
             plan("B", 0.0, 1, 10.0);
             plan("C", 0.0, 1, 10.0);
         },
         {"0:A | 0:B | 0:C | 10:A", "10:B | 10:C | 20:A", "20:B | 20:C | 30:A"}},
        {"1500 steps at one time", [] { plan("X", 0.0, 1500, 5.0); }, {"0:X x1000", "0:X x500 | 5:X", "10:X"}},
        // The first step already leaves the pass's start time 0.
        {"a later start", [] { plan("L", 7.5, 1, 0.5); }, {"7.5:L", "8:L", "8.5:L"}},
    };
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.what);
        TTestThread thread(c.setup);
        EXPECT_EQ(thread.FInitCalls, 1);
        EXPECT_TRUE(thread.Suspended());
        EXPECT_EQ(thread.TakePass(), ""); // nothing runs before the first pass
        for (const std::string &expected : c.passes) {
            thread.SinglePass(true);
            EXPECT_TRUE(thread.Suspended());
            EXPECT_EQ(thread.TakePass(), expected);
        }
    }
}

TEST(TDorvalThread, PacingSleepsTheWholeMillisecondsOwed) {
    struct PacingCase {
        double step_length;
        std::vector<std::string> passes; // the sleep, if any, comes before the pass's step
    };
    const PacingCase cases[] = {
        {0.0, {"1:P", "2:P", "3:P", "4:P", "5:P"}},
        {0.4, {"1:P", "2:P", "sleep 1 | 3:P", "4:P", "sleep 1 | 5:P"}},
        {2.5, {"sleep 2 | 1:P", "sleep 3 | 2:P", "sleep 2 | 3:P", "sleep 3 | 4:P", "sleep 2 | 5:P"}},
        {1000.0, {"sleep 1000 | 1:P", "sleep 1000 | 2:P", "sleep 1000 | 3:P", "sleep 1000 | 4:P", "sleep 1000 | 5:P"}},
    };
    for (const PacingCase &c : cases) {
        SCOPED_TRACE(c.step_length);
        // P runs at 0 first, so the first pass also takes its step at 1.
        TTestThread thread([] { plan("P", 0.0, 1, 1.0); });
        thread.FStepLength = c.step_length;
        for (size_t pass = 0; pass < c.passes.size(); ++pass) {
            thread.SinglePass(true);
            std::string log = thread.TakePass();
            if (pass == 0)
                log.replace(log.find("0:P | "), 6, ""); // the step at 0 belongs to the first pass too
            EXPECT_EQ(log, c.passes[pass]) << "pass " << pass + 1;
        }
    }
}

TEST(TDorvalThread, AccumulatorKeepsTheFraction) {
    TTestThread thread([] { plan("P", 0.0, 1, 1.0); });
    thread.FStepLength = 0.4;
    for (int pass = 0; pass < 3; ++pass)
        thread.SinglePass(true);
    EXPECT_NEAR(thread.Accumulator(), 0.2, 1e-12); // 0.4, 0.8, 1.2 -> 0.2
}

TEST(TDorvalThread, FailedStepShowsTheKernelMessageOncePerPass) {
    struct ErrorCase {
        const char *what;
        std::function<void()> setup;
        std::vector<std::string> boxes; // one per pass
    };
    const ErrorCase cases[] = {
        {"empty calendar", [] {}, {"Error in sqs_out(): calendar is empty ", "Error in sqs_out(): calendar is empty "}},
        // The failing process is out of the calendar afterwards.
        {"error raised in a step",
         [] {
             Process *p = inic_process(kernel_new<Process>(), failing_hold_body);
             reactivate_delay(p, 0.0);
         },
         {"Error in hold(): wrong value of parameter 'del_t' ", "Error in sqs_out(): calendar is empty "}},
        // An error recorded before the step fails the step that runs next.
        {"error recorded outside a step",
         [] {
             plan("P", 0.0, 1, 1.0);
             cancel(nullptr);
         },
         {"Error in cancel(): input pointer has NULL value ", ""}},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> shown;
        set_error_box_handler([&](const std::string &caption, const std::string &text) { shown.emplace_back(caption, text); });
        TTestThread thread(c.setup);
        for (size_t pass = 0; pass < c.boxes.size(); ++pass) {
            thread.SinglePass(true);
            if (c.boxes[pass].empty()) {
                EXPECT_EQ(shown.size(), pass) << "no box in pass " << pass + 1;
                EXPECT_NE(thread.TakePass(), ""); // the simulation goes on
                continue;
            }
            ASSERT_EQ(shown.size(), pass + 1);
            EXPECT_EQ(shown[pass].first, "Dorval Error");
            EXPECT_EQ(shown[pass].second, c.boxes[pass]);
        }
        set_error_box_handler({});
    }
}

// A run that stands at one time is stopped with a box that names the time,
// the step count and the last process; resumed, it stops again after as many
// steps.
TEST(TDorvalThread, StalledTimeStopsTheRunWithABox) {
    std::vector<std::pair<std::string, std::string>> shown;
    set_error_box_handler([&](const std::string &caption, const std::string &text) { shown.emplace_back(caption, text); });
    TTestThread thread([] {
        plan("Mover", 0.0, 1, 0.5);
        plan("Stuck", 2.5, 1 << 30, 1.0);
    });
    thread.FRecord = false;
    thread.SetStallStepLimit(5000);
    for (int stop = 1; stop <= 2; ++stop) {
        thread.StartRunning();
        while (!thread.Suspended())
            sleep_ms(1);
        ASSERT_EQ(shown.size(), size_t(stop));
        EXPECT_EQ(shown.back().first, TDorvalThread::STALL_CAPTION);
        EXPECT_EQ(shown.back().second, "Simulated time stood still at 0.000003 s (2.5 us) for 5000 steps in a row; the last step "
                                       "activated process \"Stuck\".\nThe simulation has been stopped.");
        EXPECT_EQ(thread.SimTime(), 2.5);
        EXPECT_TRUE(thread.SuspendRequested());
    }
    // Mover ran at 0, 0.5, ..., 2.5 (6 steps, the last in the run at 2.5).
    EXPECT_EQ(thread.FSteps.load(), 5 + 2 * 5000);
    EXPECT_EQ(thread.LongestEqualTimeRun(), 5000u);
    set_error_box_handler({});
}

TEST(TDorvalThread, LongestEqualTimeRunCountsStepsAtOneTime) {
    TTestThread thread([] { plan("X", 0.0, 1500, 5.0); });
    for (int pass = 0; pass < 4; ++pass)
        thread.SinglePass(true);
    EXPECT_EQ(thread.LongestEqualTimeRun(), 1500u);
    EXPECT_EQ(thread.StallStepLimit(), TDorvalThread::STALL_STEP_LIMIT);
}

TEST(TDorvalThread, FailedStepSkipsAfterStep) {
    set_error_box_handler([](const std::string &, const std::string &) {});
    TTestThread thread([] {});
    thread.SinglePass(true);
    thread.SinglePass(true);
    set_error_box_handler({});
    EXPECT_EQ(thread.FSteps.load(), 0);
}

TEST(TDorvalThread, StopAndWaitOnASuspendedThreadReturnsAtOnce) {
    TTestThread thread([] { plan("P", 0.0, 1, 1.0); });
    thread.StopAndWait(); // never started
    EXPECT_EQ(thread.FPollSleeps, 0);
    EXPECT_EQ(thread.FSteps.load(), 0);

    thread.SinglePass(true);
    const int steps = thread.FSteps.load();
    const int polls = thread.FPollSleeps;
    thread.StopAndWait(); // suspended after a pass
    EXPECT_EQ(thread.FPollSleeps, polls);
    EXPECT_EQ(thread.FSteps.load(), steps);
}

TEST(TDorvalThread, RunStopAndTraceFromTheOwnersThread) {
    TTestThread thread([] { plan("P", 0.0, 1, 1.0); });
    thread.FRecord = false;
    double snapshot = -1.0, previous = -1.0;
    thread.StartRunning();
    while (thread.FSteps.load() < 500) {
        thread.CopySnapshot(&snapshot);
        EXPECT_GE(snapshot, previous);
        previous = snapshot;
        sleep_ms(1);
    }
    thread.StopAndWait();
    EXPECT_TRUE(thread.Suspended());
    const int stopped_at = thread.FSteps.load();
    EXPECT_EQ(thread.SimTime(), stopped_at - 1.0); // P runs once per time unit from 0

    thread.StartRunning();
    while (thread.FSteps.load() < stopped_at + 500)
        sleep_ms(1);
    thread.SinglePass(true); // while running: the current pass finishes, then it stays suspended
    EXPECT_TRUE(thread.Suspended());
    const int traced_at = thread.FSteps.load();
    thread.StopAndWait();
    EXPECT_EQ(thread.FSteps.load(), traced_at);
    thread.CopySnapshot(&snapshot);
    EXPECT_EQ(snapshot, thread.SimTime());
}

// A process that changes two counters, one before and one after a stretch
// of work inside its step: between two steps they are equal.
struct HalfWay : Process {
    uint64_t before, after;
};
volatile uint64_t work_sink = 0;

void half_way_body(Process *) {
    for (;;) {
        auto *self = static_cast<HalfWay *>(current_process());
        ++self->before;
        for (int i = 0; i < 200; ++i)
            work_sink = work_sink + uint64_t(i);
        ++self->after;
        hold(1.0);
    }
}

TEST(TDorvalThread, TheOwnerHoldingTheLockFindsNoStepHalfDone) {
    HalfWay *process = nullptr;
    TTestThread thread([&] {
        process = static_cast<HalfWay *>(inic_process(kernel_new<HalfWay>(), half_way_body));
        reactivate_delay(process, 0.0);
    });
    thread.FRecord = false;
    thread.StartRunning();
    uint64_t seen = 0;
    for (int look = 0; look < 200; ++look) {
        {
            std::lock_guard<TStepLock> lock(thread.Lock());
            ASSERT_EQ(process->before, process->after) << "look " << look;
            EXPECT_GE(process->after, seen); // and the thread got on between two looks
            seen = process->after;
        }
        std::this_thread::yield();
    }
    thread.StopAndWait();
    EXPECT_GT(process->after, 0u);
}

TEST(TDorvalThread, DestroyingEndsTheThreadAndFreesEveryKernelObject) {
    const auto setup = [] {
        for (const char *name : {"A", "B", "C"})
            plan(name, 0.0, 1, 3.0)->destructor = count_destruction;
        inic_dyn_mem(kernel_new<DynMem>())->destructor = count_destruction;
    };
    enum class Before { never_started, suspended, running };
    for (Before before : {Before::never_started, Before::suspended, Before::running}) {
        SCOPED_TRACE(static_cast<int>(before));
        destroyed = 0;
        {
            TTestThread thread(setup);
            thread.FRecord = false;
            if (before == Before::suspended) {
                thread.SinglePass(true);
                thread.SinglePass(true);
            } else if (before == Before::running) {
                thread.StartRunning();
                while (thread.FSteps.load() < 100)
                    sleep_ms(1);
            }
            EXPECT_EQ(destroyed.load(), 0);
        }
        EXPECT_EQ(destroyed.load(), 4);
    }
}

TEST(TDorvalThread, AfterConstructionRunsInitSimulationOnce) {
    struct TTwice : TTestThread {
        TTwice() : TTestThread([] {}) { AfterConstruction(); }
    } thread;
    EXPECT_EQ(thread.FInitCalls, 1);
}

} // namespace
