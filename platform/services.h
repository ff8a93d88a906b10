// Small services of the desktop platform.
#pragma once

#include <cstdint>

// Blocks the calling thread for `ms` wall-clock milliseconds (0: returns).
void sleep_ms(uint32_t ms);

// Deletes the file at `path`; false when it could not be deleted (for
// example because it does not exist).
bool delete_file(const char *path);
