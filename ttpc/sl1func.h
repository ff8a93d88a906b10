// Thin wrappers through which the model plans and stops processes.
// Each asserts that its argument is not null ("(process != NULL)").
#pragma once

#include "kernel/dorval.h"

bool process_is_planned(Process *process);    // NEW_PLANNED or PLANNED
bool process_is_current(Process *process);
bool process_is_terminated(Process *process);
// 1 when `process` is the current one (nothing done); else cancels it if it
// is planned and returns 0.
int process_stop(Process *process);
// 1 when `process` is the current one, 2 when it is TERMINATED (nothing done
// in either case); else reactivate_delay(process, delay) and 0.
int process_wake(Process *process, double delay);
