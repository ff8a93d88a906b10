// The coroutine switch of the kernel (kernel/*.cpp only; nothing else sees it).
//
// One coroutine per process, each on a stack of its own that is mapped when
// the coroutine is created: the usable bytes rounded up to whole pages, with
// one inaccessible guard page below, so a stack overflow faults at once
// instead of running into other memory.
//
// The scheduler (the caller of `coro_switch_in`, i.e. `sim_step`) and the
// running coroutine are the only two parties: a coroutine never switches to
// another coroutine directly. Switching is Boost.Context's fcontext (a
// register save and a stack-pointer swap; no allocation, no system call).
// Built with AddressSanitizer, every switch is announced to it so that it
// follows the stack changes.
#pragma once

#include "kernel/dorval.h"

// Maps the stack and prepares `context` so that the first `coro_switch_in`
// calls `entry` on the new stack. `entry` must never return (it ends with
// `coro_switch_out(true)`). Writes "Not enough memory\n" to stderr and exits
// with status 1 when the stack cannot be mapped.
void coro_create(ProcessContext *context, uint64_t stack_bytes, void (*entry)());

// Scheduler side: runs the coroutine of `context` until it switches out.
void coro_switch_in(ProcessContext *context);

// Coroutine side: back to the scheduler. Returns when the coroutine is
// switched in again; with `for_good` set it is never switched in again and
// the call does not return.
void coro_switch_out(bool for_good);

// Unmaps the stack. Only for a coroutine that is not running.
void coro_destroy(ProcessContext *context);
