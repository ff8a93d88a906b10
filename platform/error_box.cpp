#include "platform/error_box.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex handler_mutex;
ErrorBoxHandler installed_handler; // empty: headless default

void headless_box(const std::string &caption, const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace

void show_error_box(const std::string &caption, const std::string &text) {
    ErrorBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        handler = installed_handler;
    }
    // Called outside the lock: a box may stay open for as long as the user
    // likes, and other threads must still be able to show or replace.
    if (handler)
        handler(caption, text);
    else
        headless_box(caption, text);
}

ErrorBoxHandler set_error_box_handler(ErrorBoxHandler handler) {
    std::lock_guard<std::mutex> lock(handler_mutex);
    return std::exchange(installed_handler, std::move(handler));
}
