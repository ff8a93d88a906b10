/*
 * Checks the default output, the dispatch to an installed handler and replacement from within a
 * handler. The handler is global and captures test locals by reference, so each test ends with the
 * default installed.
 */
#include "platform/error_box.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Box = std::pair<std::string, std::string>;

TEST(ErrorBox, HeadlessDefaultWritesCaptionAndTextToStderr) {
    set_error_box_handler({});
    testing::internal::CaptureStderr();
    show_error_box("Dorval Error", "Error in sqs_out(): calendar is empty ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dorval Error: Error in sqs_out(): calendar is empty \n");
}

TEST(ErrorBox, InstalledHandlerGetsEveryBoxFromAnyThread) {
    std::vector<Box> shown;
    // The previous handler is empty, hence false, only because the default was in place before.
    EXPECT_FALSE(set_error_box_handler([&](const std::string &caption, const std::string &text) {
        shown.emplace_back(caption, text);
    }));
    show_error_box("first", "one");
    std::thread other([] { show_error_box("second", "two"); });
    other.join();
    EXPECT_EQ(shown, (std::vector<Box>{{"first", "one"}, {"second", "two"}}));

    // Restoring the default hands back the installed handler.
    ErrorBoxHandler previous = set_error_box_handler({});
    ASSERT_TRUE(previous);
    // Called directly, so this box is recorded although the service is back on its default.
    previous("third", "three");
    EXPECT_EQ(shown.size(), 3u);
    testing::internal::CaptureStderr();
    show_error_box("c", "t");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "c: t\n");
}

TEST(ErrorBox, HandlerMayReplaceItselfWhileShowing) {
    std::vector<Box> shown;
    set_error_box_handler([&](const std::string &caption, const std::string &text) {
        shown.emplace_back(caption, text);
        // Runs while the outer handler is still executing. "a" finishes there; "b" reaches the
        // replacement and is recorded as "late".
        set_error_box_handler([&](const std::string &c, const std::string &) { shown.emplace_back(c, "late"); });
    });
    show_error_box("a", "1");
    show_error_box("b", "2");
    set_error_box_handler({});
    EXPECT_EQ(shown, (std::vector<Box>{{"a", "1"}, {"b", "late"}}));
}

} // namespace
