// Trace log "#ttpc.log" and the assertion failure of the model modules.
//
// The log is opened lazily for appending and kept open between records; an
// assertion closes it so that its record is on disk before the program
// aborts. It is never truncated: records of earlier runs stay in front.
//
// No lock: model code, the only writer, runs on one thread at a time (the
// stepping thread, or the constructing thread before the stepping thread
// has started).
//
// The record prefix names the current process; an unnamed process (null
// `name`) is written as "NULL" too, like no process at all, because a null
// text must never reach the formatter.
//
// The standard assertion failure is written out here rather than taken from
// <cassert>: a build with NDEBUG would otherwise lose every check, and the
// failure must look the same in every build.

#include "ttpc/fl1debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel/dorval.h"

namespace {

const char *const LOG_FILE_NAME = "#ttpc.log";
const char *const THIS_MODULE = "ttpc/fl1debug";

FILE *log_file = NULL;

// What the run-time library's assertion reports, then an abnormal end.
[[noreturn]] void standard_assertion_failure(const char *condition, const char *module, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, module, line);
    std::fflush(stderr);
    std::abort();
}

// The process whose body is running (or that ran last, between steps);
// "NULL" before the first step.
const char *current_process_name() {
    Process *process = current_process();
    if (process == NULL || process->name == NULL)
        return "NULL";
    return process->name;
}

} // namespace

// The next debug_printf opens the log again, appending.
void debug_close() {
    if (log_file != NULL) {
        std::fclose(log_file);
        log_file = NULL;
    }
}

// Record first, then close (which flushes it to disk), then the standard
// failure: the abort must not lose the record in a stdio buffer that was
// never written out.
void assertion_failed(const char *condition, const char *module, int line) {
    debug_printf("Assertion failed in \"%s\", line %d: %s\n", module, line, condition);
    debug_close();
    standard_assertion_failure(condition, module, line);
}

// The log's own check is reported as "file ttpc/fl1debug, line 75", so it
// stands on line 75; the static_assert beside it stops the build if an edit
// above moves it.
void debug_printf(const char *format, ...) {
    if (log_file == NULL)
        log_file = std::fopen(LOG_FILE_NAME, "at");
    if (log_file == NULL) { standard_assertion_failure("log_file != NULL", THIS_MODULE, __LINE__); static_assert(__LINE__ == 75); }

    std::fprintf(log_file, "%10.4f: %s: ", sim_time(), current_process_name());
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(log_file, format, arguments);
    va_end(arguments);
}
