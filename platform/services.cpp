/*
 * Thin wrappers over the standard library's thread sleep and file removal.
 */
#include "platform/services.h"

#include <chrono>
#include <cstdio>
#include <thread>

void sleep_ms(uint32_t ms) {
    if (ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool delete_file(const char *path) { return std::remove(path) == 0; }
