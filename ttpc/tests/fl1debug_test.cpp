#include "ttpc/fl1debug.h"

#include <gtest/gtest.h>

#include "ttpc/tests/log_dir_fixture.h"

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kernel/dorval.h"

namespace {

class TraceLogTest : public LogDirTest {};

constexpr int FAILING_LINE = __LINE__ + 4;
void failing_body(Process *) {
    const int bits = 9;
    for (;;) {
        ttpc_assert("ttpc/fp1cni", bits <= 8);
        passivate();
    }
}

// Runs a process named `name` whose body fails an assertion at `time`.
void fail_in_process(const char *name, double time) {
    Process *process = inic_process(kernel_new<Process>(), failing_body);
    process->name = name;
    reactivate_delay(process, time);
    sim_step();
}

std::string failure_record(const char *prefix, const char *module, int line, const char *condition) {
    std::ostringstream record;
    record << prefix << "Assertion failed in \"" << module << "\", line " << line << ": " << condition << "\n";
    return record.str();
}

TEST_F(TraceLogTest, FailedAssertionInANamedProcessLeavesOneRecord) {
    const std::string stderr_text = "Assertion failed: \\(bits <= 8\\), file ttpc/fp1cni, line " + std::to_string(FAILING_LINE);
    EXPECT_DEATH(fail_in_process("CONT02", 1234.5), stderr_text);
    EXPECT_EQ(log_text(), failure_record(" 1234.5000: CONT02: ", "ttpc/fp1cni", FAILING_LINE, "(bits <= 8)"));
}

TEST_F(TraceLogTest, RecordsOfTwoRunsFollowEachOther) {
    // The first run fails before any step (no current process), the second
    // in an unnamed process; both write "NULL" and the log keeps both.
    Process *process = nullptr;
    constexpr int line = __LINE__ + 1;
    EXPECT_DEATH(ttpc_assert("ttpc/sl1func", process != NULL), "Assertion failed: \\(process != NULL\\), file ttpc/sl1func");
    EXPECT_DEATH(fail_in_process(nullptr, 0.25), "Assertion failed: \\(bits <= 8\\)");
    EXPECT_EQ(log_text(), failure_record("    0.0000: NULL: ", "ttpc/sl1func", line, "(process != NULL)") +
                              failure_record("    0.2500: NULL: ", "ttpc/fp1cni", FAILING_LINE, "(bits <= 8)"));
}

TEST_F(TraceLogTest, LogIsAppendedAndReopenedAfterClose) {
    {
        std::ofstream earlier("#ttpc.log");
        earlier << "earlier run\n";
    }
    debug_printf("x=%d\n", 5);
    debug_close();
    debug_printf("%s", "again\n");
    debug_close();
    debug_close(); // closing a closed log does nothing
    EXPECT_EQ(log_text(), "earlier run\n    0.0000: NULL: x=5\n    0.0000: NULL: again\n");
}

TEST_F(TraceLogTest, UnopenableLogEndsTheRunWithTheLogsOwnCheck) {
    ASSERT_EQ(mkdir("#ttpc.log", 0700), 0); // a directory cannot be opened for appending
    EXPECT_DEATH(debug_printf("lost\n"), "^Assertion failed: log_file != NULL, file ttpc/fl1debug, line 75\n$");
    rmdir("#ttpc.log");
}

} // namespace
