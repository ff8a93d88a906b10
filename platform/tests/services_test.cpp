/*
 * Creates a file in the test's temporary directory and checks that delete_file returns true and
 * really removes it, then false for the same path.
 */
#include "platform/services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(DeleteFile, RemovesAnExistingFileAndReportsAMissingOne) {
    const std::string path = testing::TempDir() + "platform_delete_file_test.txt";
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);

    EXPECT_TRUE(delete_file(path.c_str()));
    EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
    EXPECT_FALSE(delete_file(path.c_str()));
}

} // namespace
