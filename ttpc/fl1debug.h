// Trace log "#ttpc.log" and the assertion check of the model modules.
//
// Every record starts with "%10.4f: %s: " (simulated time, name of the
// current process or "NULL"); the caller supplies the text and line end.
// The log is opened for appending on first use and stays open until
// `debug_close`.
#pragma once

void debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug_close();

// Writes the failure record to the trace log, closes it, then reports
// "Assertion failed: <condition>, file <module>, line <line>" on stderr and
// aborts. `condition` is the source text as written, with its parentheses.
[[noreturn]] void assertion_failed(const char *condition, const char *module, int line);

// ttpc_assert(module, cond): `module` is the source path without extension
// ("ttpc/fp1cni"); the record shows the condition as "(cond)".
#define ttpc_assert(module, cond) \
    ((cond) ? (void)0 : assertion_failed("(" #cond ")", (module), __LINE__))
