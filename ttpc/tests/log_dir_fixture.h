// Test fixture for death tests of the assertion check: each test runs with a
// fresh kernel in a fresh directory of its own, since the trace log is
// "#ttpc.log" in the working directory, and the "fast" death-test style lets
// the dying child share that directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kernel/dorval.h"

class LogDirTest : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        std::string pattern = testing::TempDir() + "ttpc_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        ASSERT_EQ(chdir(directory_.c_str()), 0);
        sim_init();
    }
    void TearDown() override
    {
        sim_cleanup();
        std::remove("#ttpc.log");
        ASSERT_EQ(chdir(".."), 0);
        rmdir(directory_.c_str());
    }
    static std::string log_text()
    {
        std::ifstream in("#ttpc.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string directory_;
};
