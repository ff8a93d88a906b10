// Process states, the suspensions, and what a kernel error does to a step.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernel/dorval.h"
#include "kernel/tests/scripted.h"

namespace {

using ProcessTest = KernelTest;

// ---- the transition table ---------------------------------------------------

// Brings a fresh process `p` (script: hold(10), passivate, end) into `from`.
// A helper process steps last, so that `p` is no longer the current process
// (the kernel refuses to replan or cancel the process that ran last).
void bring_to(Scripted *p, uint8_t from) {
    Scripted *other = make_process("other", {do_passivate()});
    switch (from) {
    case NEW_PASSIVE: break;
    case NEW_PLANNED: reactivate_delay(p, 1); break;
    case PLANNED: // ran once, now in hold(10)
        reactivate_delay(p, 0);
        reactivate_delay(other, 0);
        ASSERT_TRUE(sim_step());
        ASSERT_TRUE(sim_step());
        break;
    case PASSIVE: // ran twice, now in passivate
        reactivate_delay(p, 0);
        ASSERT_TRUE(sim_step());
        reactivate_delay(other, 10); // behind p's hold(10)
        ASSERT_TRUE(sim_step());
        ASSERT_TRUE(sim_step());
        break;
    }
    ASSERT_EQ(state(p), from);
    ASSERT_NE(current_process(), p);
}

struct Transition {
    uint8_t from;
    const char *event;
    std::function<void(Scripted *)> apply;
    uint8_t to;
};
void PrintTo(const Transition &t, std::ostream *os) { *os << int(t.from) << " " << t.event; }

class TransitionTest : public KernelTest, public testing::WithParamInterface<Transition> {};

TEST_P(TransitionTest, LeadsToState) {
    const Transition &t = GetParam();
    Scripted *p = make_process("P", {do_hold(10), do_passivate(), do_end()});
    bring_to(p, t.from);
    t.apply(p);
    EXPECT_EQ(state(p), t.to) << t.event;
    KernelError e{};
    take_error(&e);
}

auto replan = [](Scripted *p) { reactivate_delay(p, 3); };
auto cancel_it = [](Scripted *p) { cancel(p); };

INSTANTIATE_TEST_SUITE_P(
    States, TransitionTest,
    testing::Values(Transition{NEW_PASSIVE, "reactivate_delay", replan, NEW_PLANNED},
                    Transition{NEW_PLANNED, "reactivate_delay (replanned)", replan, NEW_PLANNED},
                    Transition{NEW_PLANNED, "cancel", cancel_it, NEW_PASSIVE},
                    Transition{PLANNED, "reactivate_delay (replanned)", replan, PLANNED},
                    Transition{PLANNED, "cancel", cancel_it, PASSIVE},
                    Transition{PASSIVE, "reactivate_delay", replan, PLANNED}),
    [](const testing::TestParamInfo<Transition> &info) { return "row" + std::to_string(info.index); });

// The transitions of the running process, seen from inside and outside.
TEST_F(ProcessTest, RunningProcessIsActiveAndItsSuspensionsSetItsState) {
    std::vector<uint8_t> seen;
    Scripted *p = nullptr;
    auto look = [&] { seen.push_back(state(p)); };
    p = make_process("P", {do_call(look), do_hold(1), do_call(look), do_passivate(), do_call(look), do_end()});
    Scripted *waker = make_process("W", {do_hold(1), do_call([&] { reactivate_delay(p, 0); }), do_end()});
    EXPECT_EQ(state(p), NEW_PASSIVE);
    reactivate_delay(p, 0);
    reactivate_delay(waker, 0);
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(state(p), PLANNED);
    EXPECT_TRUE(sim_step()); // W
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(state(p), PASSIVE);
    EXPECT_TRUE(sim_step()); // W wakes P
    EXPECT_EQ(state(p), PLANNED);
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(state(p), TERMINATED);
    EXPECT_EQ(seen, (std::vector<uint8_t>{ACTIVE, ACTIVE, ACTIVE}));
    EXPECT_EQ(trace, (Trace{{0, "P"}, {0, "W"}, {1, "P"}, {1, "W"}, {1, "P"}}));
}

TEST_F(ProcessTest, NewPlannedStartsTheBodyAndPassiveResumesAfterPassivate) {
    Scripted *p = nullptr;
    p = make_process("P", {do_passivate(), do_call([] { log_activation(); }), do_end()});
    Scripted *waker = make_process("W", {do_call([&] { reactivate_delay(p, 1); }), do_end()});
    reactivate_delay(p, 2);
    cancel(p);
    reactivate_delay(p, 4); // still never run: starts from the beginning
    reactivate_delay(waker, 4);
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(p->pc, 1u);
    EXPECT_TRUE(sim_step()); // W wakes P
    EXPECT_TRUE(sim_step());
    // P's first entry is the start of the body, its next two the resumption
    // after passivate and the call behind it
    EXPECT_EQ(trace, (Trace{{4, "P"}, {4, "W"}, {5, "P"}, {5, "P"}}));
    EXPECT_EQ(state(p), TERMINATED);
}

TEST_F(ProcessTest, CurrentProcessStaysAfterTheStep) {
    Scripted *a = make_process("A", {do_end()});
    Scripted *b = make_process("B", {do_passivate()});
    EXPECT_EQ(current_process(), nullptr);
    reactivate_delay(a, 0);
    reactivate_delay(b, 0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(current_process(), a); // TERMINATED now, still the one that ran last
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(current_process(), b);
}

// A body that returns is ended as if it had called end_process.
TEST_F(ProcessTest, ReturningBodyEndsTheProcess) {
    Scripted *p = make_process("P", {do_return()});
    reactivate_delay(p, 0);
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(state(p), TERMINATED);
    reactivate_delay(p, 0);
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 115);
    EXPECT_FALSE(sim_step()); // nothing left planned
    take_error(&e);
    EXPECT_EQ(e.code, 72);
}

// ---- kernel errors and the step ----------------------------------------------

// An error raised by an operation inside a body ends the step at once. The
// process stays ACTIVE at the head of the calendar and, at its next
// activation, continues right after the call that raised.
TEST_F(ProcessTest, ErrorInABodyEndsTheStepAndTheProcessContinuesAfterTheCall) {
    Scripted *p = nullptr;
    Scripted *q = make_process("Q", {do_hold(1), do_end()});
    p = make_process("P", {do_call([&] {
                               cancel(p); // the current process: error 88
                               trace.push_back({sim_time(), "after"});
                           }),
                           do_hold(1), do_end()});
    reactivate_delay(p, 0);
    reactivate_delay(q, 0);
    EXPECT_FALSE(sim_step());
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 88);
    EXPECT_EQ(e.process, p);
    EXPECT_EQ(e.object, p);
    EXPECT_EQ(state(p), ACTIVE);
    EXPECT_EQ(trace, (Trace{{0, "P"}}));
    run();
    EXPECT_EQ(trace, (Trace{{0, "P"}, {0, "after"}, {0, "Q"}, {1, "P"}, {1, "Q"}}));
    EXPECT_EQ(last_error.code, 72);
}

// hold with a negative delay: the process is out of the calendar, ACTIVE, and
// continues after that hold when another process wakes it.
TEST_F(ProcessTest, NegativeHoldLeavesTheProcessOutOfTheCalendarUntilWoken) {
    Scripted *p = make_process("P", {do_hold(-1), do_call([] { trace.push_back({sim_time(), "after hold"}); }), do_end()});
    Scripted *w = make_process("W", {do_call([&] { reactivate_delay(p, 2); }), do_end()});
    reactivate_delay(p, 0);
    reactivate_delay(w, 5);
    EXPECT_FALSE(sim_step());
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 41);
    EXPECT_EQ(e.process, p);
    EXPECT_EQ(state(p), ACTIVE);
    run();
    EXPECT_EQ(trace, (Trace{{0, "P"}, {5, "W"}, {7, "P"}, {7, "after hold"}}));
    EXPECT_EQ(state(p), TERMINATED);
}

TEST_F(ProcessTest, NotANumberIsAWrongDelay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Scripted *p = make_process("P", {do_hold(nan)});
    reactivate_delay(p, nan);
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 113);
    reactivate_delay(p, 0);
    EXPECT_FALSE(sim_step());
    take_error(&e);
    EXPECT_EQ(e.code, 41);
}

TEST_F(ProcessTest, ErrorRecordedOutsideAStepFailsTheNextStep) {
    Scripted *p = make_process("P", {do_hold(1), do_end()});
    reactivate_delay(p, 0);
    raise_error(99, nullptr, p);
    EXPECT_FALSE(sim_step()); // the process ran normally all the same
    EXPECT_EQ(trace, (Trace{{0, "P"}}));
    KernelError first{}, second{};
    take_error(&first);
    take_error(&second); // flag already clear: the same record again
    EXPECT_EQ(first.code, 99);
    EXPECT_EQ(first.process, nullptr);
    EXPECT_EQ(first.object, p);
    EXPECT_EQ(second.code, first.code);
    EXPECT_EQ(second.process, first.process);
    EXPECT_EQ(second.object, first.object);
    EXPECT_TRUE(sim_step()); // the flag is clear again
}

TEST_F(ProcessTest, SimInitClearsTheErrorFlag) {
    raise_error(12, nullptr, nullptr);
    sim_init();
    reactivate_delay(make_process("P", {do_end()}), 0);
    EXPECT_TRUE(sim_step());
}

// ---- stacks and misuse ---------------------------------------------------------

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth > 1000000000) return frame[0];
    return recurse(depth + 1) + frame[0];
}

void overflowing_body(Process *) {
    recurse(0);
    end_process();
}

void run_overflowing_process() {
    sim_init();
    sim_set_stack_size(64 * 1024);
    Process *p = inic_process(kernel_new<Process>(), overflowing_body);
    reactivate_delay(p, 0);
    sim_step();
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// The guard page below each stack turns an overflow into a fault.
TEST(ProcessStackDeathTest, OverflowFaultsOnTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef UNDER_ASAN
    EXPECT_DEATH(run_overflowing_process(), "stack-overflow|SEGV");
#else
    EXPECT_EXIT(run_overflowing_process(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(ProcessMisuseDeathTest, SuspensionOutsideABodyEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim_init();
    EXPECT_DEATH(hold(1), "hold\\(\\) called outside a process body");
    EXPECT_DEATH(passivate(), "passivate\\(\\) called outside a process body");
    EXPECT_DEATH(end_process(), "end_process\\(\\) called outside a process body");
    sim_cleanup();
}

} // namespace
