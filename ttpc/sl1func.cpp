// Thin wrappers through which the model plans, stops and asks about
// processes. They decide on the current process before anything else, so
// applying them to the process that is running (or that ran last, between
// steps) does nothing.
//
// The null check is one assertion shared by all five wrappers. Its record in
// the trace log names this module and the line of that assertion: line 26,
// the same for every wrapper, so that records from different runs compare
// equal. The tests check the line; keep the assertion there when editing.
#include "ttpc/sl1func.h"

#include <cstddef>

#include "ttpc/fl1debug.h"

namespace {

inline bool planned_state(uint8_t s) { return s == NEW_PLANNED || s == PLANNED; }

// A null process is a broken invariant of the calling model code, not a
// kernel error: the kernel would only record it (outside a step) and carry
// on, while the caller goes on believing that it planned or stopped
// something. The assertion writes the trace log record, with the time and
// the running process, and ends the program.
void check_process(Process *process) {
    ttpc_assert("ttpc/sl1func", process != NULL);
}

} // namespace

bool process_is_planned(Process *process) {
    check_process(process);
    return planned_state(state(process));
}

bool process_is_current(Process *process) {
    check_process(process);
    return process == current_process();
}

bool process_is_terminated(Process *process) {
    check_process(process);
    return state(process) == TERMINATED;
}

int process_stop(Process *process) {
    check_process(process);
    if (process == current_process()) return 1;
    if (planned_state(state(process))) cancel(process);
    return 0;
}

int process_wake(Process *process, double delay) {
    check_process(process);
    if (process == current_process()) return 1;
    if (state(process) == TERMINATED) return 2;
    reactivate_delay(process, delay);
    return 0;
}
