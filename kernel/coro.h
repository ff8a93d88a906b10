// The coroutine switch of the kernel (kernel/*.cpp only; nothing else sees it).
//
// One coroutine per process, each on a stack of its own that is mapped when
// the coroutine is created: the usable bytes rounded up to whole pages, with
// one inaccessible guard page below, so a stack overflow faults at once
// instead of running into other memory, and one page above, in which the
// stack starts a coroutine's own number of cache lines below the top (so
// that the stacks' busy lines spread over every cache set).
//
// Two parties only: the scheduler (`sim_step`, which switches in) and the
// running coroutine (which switches out); a coroutine never switches to
// another one. A switch-out hands the scheduler a value: the result of the
// step. Because of that a switch can be the last call of `sim_step` and of
// a suspension, and the compiler may turn both into jumps: a step then
// resumes the coroutine and later returns straight into `sim_step`'s caller
// without executing a single `ret` on the other side's return addresses
// (each such `ret` is a branch misprediction, which costs more than the
// switch itself).
//
// On x86-64 the switch is a dozen instructions of our own (callee-saved
// registers and the stack pointer; like every coroutine here it leaves the
// floating-point control state alone, so process bodies must not change the
// rounding mode). Elsewhere Boost.Context's fcontext does the switch.
// Built with AddressSanitizer, every switch is announced to it so that it
// follows the stack changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/dorval.h"

#if defined(__SANITIZE_ADDRESS__)
#define DORVAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVAL_ASAN 1
#endif
#endif

#if defined(__x86_64__) && !defined(DORVAL_CORO_BOOST)
#define DORVAL_CORO_X86_64 1
#endif

#ifdef DORVAL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// Maps the stack and prepares `context` so that the first `coro_switch_in`
// calls `entry` on the new stack. `entry` must never return (it ends with a
// switch-out for good). Writes "Not enough memory\n" to stderr and exits with
// status 1 when the stack cannot be mapped.
void coro_create(ProcessContext *context, uint64_t stack_bytes, void (*entry)());

// Scheduler side: runs the coroutine of `context` until it switches out;
// returns the value it switched out with.
inline bool coro_switch_in(ProcessContext *context);

// Coroutine side (`self` is the running coroutine): back to the scheduler,
// whose `coro_switch_in` returns `result`. Returns when the coroutine is
// switched in again; with `for_good` set it is never switched in again.
inline void coro_switch_out(ProcessContext *self, bool for_good, bool result);

// Unmaps the stack. Only for a coroutine that is not running.
void coro_destroy(ProcessContext *context);

// ---- inline part ------------------------------------------------------------

namespace coro_detail {

// The scheduler's saved context while a coroutine runs.
extern void *scheduler_context;

// Saves the running context into *save, resumes `to`; the resumed side's own
// switch call returns `value` (a fresh context gets it as its entry's
// argument). Two names for one switch, so that each side's call can be its
// caller's last one.
extern "C" bool dorval_switch_in(void **save, void *to, ProcessContext *value);
extern "C" void dorval_switch_out(void **save, void *to, uint64_t value);

#ifdef DORVAL_ASAN
extern const void *scheduler_stack_bottom;
extern size_t scheduler_stack_size;
const void *stack_bottom(const ProcessContext *context);
#endif

} // namespace coro_detail

inline bool coro_switch_in(ProcessContext *context) {
#ifdef DORVAL_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, coro_detail::stack_bottom(context), context->stack_size);
    const bool result = coro_detail::dorval_switch_in(&coro_detail::scheduler_context, context->fiber, context);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
    return result;
#else
    return coro_detail::dorval_switch_in(&coro_detail::scheduler_context, context->fiber, context);
#endif
}

inline void coro_switch_out(ProcessContext *self, bool for_good, bool result) {
#ifdef DORVAL_ASAN
    void *fake_stack = nullptr;
    // A null save slot tells the sanitizer that this stack is left for good.
    __sanitizer_start_switch_fiber(for_good ? nullptr : &fake_stack, coro_detail::scheduler_stack_bottom,
                                   coro_detail::scheduler_stack_size);
    coro_detail::dorval_switch_out(&self->fiber, coro_detail::scheduler_context, result);
    __sanitizer_finish_switch_fiber(fake_stack, &coro_detail::scheduler_stack_bottom,
                                    &coro_detail::scheduler_stack_size);
#else
    (void)for_good;
    coro_detail::dorval_switch_out(&self->fiber, coro_detail::scheduler_context, result);
#endif
}
