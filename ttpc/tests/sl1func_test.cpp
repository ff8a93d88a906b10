// The model's wrappers around the kernel's planning operations.
#include "ttpc/sl1func.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kernel/dorval.h"

namespace {

// Runs one action per activation from its owner data, then passivates.
struct Probe : Process {
    int (*action)(Probe *self);
    Process *other;
    int result;
};

void probe_body(Process *) {
    for (;;) {
        auto *me = static_cast<Probe *>(current_process());
        if (me->action != nullptr) me->result = me->action(me);
        passivate();
    }
}

Probe *make_probe(int (*action)(Probe *) = nullptr) {
    auto *p = kernel_new<Probe>();
    inic_process(p, probe_body);
    p->action = action;
    return p;
}

class Sl1funcTest : public testing::Test {
protected:
    void SetUp() override { sim_init(); }
    void TearDown() override { sim_cleanup(); }
    static uint8_t error_code() {
        KernelError e{};
        take_error(&e);
        return e.code;
    }
};

TEST_F(Sl1funcTest, WakeOnTheRunningProcessDoesNothing) {
    Probe *p = make_probe([](Probe *self) { return process_wake(self, 5); });
    process_wake(p, 0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(p->result, 1);
    EXPECT_EQ(state(p), PASSIVE); // not replanned
    // between steps the process that ran last still counts as current
    EXPECT_EQ(process_wake(p, 0), 1);
    EXPECT_TRUE(process_is_current(p));
    EXPECT_FALSE(process_is_planned(p));
}

TEST_F(Sl1funcTest, WakeOnATerminatedProcessReturns2) {
    Probe *done = make_probe([](Probe *) -> int { end_process(); });
    Probe *waker = make_probe([](Probe *self) { return process_wake(self->other, 1); });
    waker->other = done;
    process_wake(done, 0);
    process_wake(waker, 0);
    ASSERT_TRUE(sim_step());
    ASSERT_TRUE(process_is_terminated(done));
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(waker->result, 2);
    EXPECT_TRUE(process_is_terminated(done));
    EXPECT_FALSE(process_is_planned(done));
}

TEST_F(Sl1funcTest, WakePlansAndReplansOtherProcesses) {
    Probe *a = make_probe();
    EXPECT_FALSE(process_is_planned(a));
    EXPECT_EQ(process_wake(a, 3), 0);
    EXPECT_TRUE(process_is_planned(a)); // NEW_PLANNED
    EXPECT_EQ(process_wake(a, 2), 0);   // replanned earlier, no error
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 2.0);
    EXPECT_FALSE(process_is_terminated(a));
}

TEST_F(Sl1funcTest, StopCancelsAPlannedProcessAndLeavesOthersAlone) {
    Probe *planned = make_probe();
    Probe *passive = make_probe();
    Probe *stopper = make_probe([](Probe *self) { return process_stop(self); });
    process_wake(planned, 4);
    EXPECT_EQ(process_stop(planned), 0);
    EXPECT_FALSE(process_is_planned(planned));
    EXPECT_EQ(state(planned), NEW_PASSIVE);
    EXPECT_EQ(process_stop(passive), 0); // not planned: nothing to cancel, no error
    raise_error(255, nullptr, nullptr);
    take_error(nullptr);
    process_wake(stopper, 0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(stopper->result, 1); // the running process is not stopped
    EXPECT_EQ(error_code(), 255);  // and nothing was raised on the way
}

std::string log_text() {
    std::ifstream in("#ttpc.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The null check is an assertion: a trace record, then the standard failure.
// The log goes to "#ttpc.log" in the working directory, so the test runs in
// a directory of its own.
TEST(Sl1funcDeathTest, NullProcessFailsTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the children share the directory and the log
    const std::filesystem::path home = std::filesystem::current_path();
    std::string directory = testing::TempDir() + "sl1func_XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    ASSERT_EQ(chdir(directory.c_str()), 0);
    sim_init();
    EXPECT_DEATH(process_wake(nullptr, 0), "Assertion failed: \\(process != NULL\\), file ttpc/sl1func, line 26");
    EXPECT_DEATH(process_stop(nullptr), "line 26");
    EXPECT_DEATH(process_is_planned(nullptr), "line 26");
    EXPECT_DEATH(process_is_current(nullptr), "line 26");
    EXPECT_DEATH(process_is_terminated(nullptr), "line 26");
    sim_cleanup();
    const std::string record = "    0.0000: NULL: Assertion failed in \"ttpc/sl1func\", line 26: (process != NULL)\n";
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += record;
    EXPECT_EQ(log_text(), expected);
    std::remove("#ttpc.log");
    std::filesystem::current_path(home);
    std::filesystem::remove(directory);
}

} // namespace
