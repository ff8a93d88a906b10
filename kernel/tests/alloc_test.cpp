// The step and the suspensions allocate nothing: every malloc, calloc and
// realloc of this program (operator new included, which goes through
// malloc) is counted while a hold loop runs.
//
// AddressSanitizer owns malloc in its builds; there the count is skipped.
#include <gtest/gtest.h>

#include <cstddef>

#include "kernel/dorval.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {
bool counting = false;
long allocations = 0;
} // namespace

#ifndef UNDER_ASAN
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);

void *malloc(size_t size) {
    if (counting) ++allocations;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    if (counting) ++allocations;
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    if (counting) ++allocations;
    return __libc_realloc(p, size);
}
}
#endif

namespace {

struct Holder : Process {
    uint32_t lcg;
};

void holding_body(Process *) {
    for (;;) {
        auto *me = static_cast<Holder *>(current_process());
        me->lcg = me->lcg * 1664525u + 1013904223u;
        hold(static_cast<double>(me->lcg >> 22));
    }
}

void sleeper_body(Process *) {
    for (;;) passivate();
}

void waker_body(Process *) {
    for (;;) {
        auto *me = static_cast<Holder *>(current_process());
        reactivate_delay(static_cast<Process *>(static_cast<DynMem *>(me->reg_prev)), 0.5);
        hold(1.0);
    }
}

TEST(Allocation, HoldLoopAllocatesNothing) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "malloc belongs to AddressSanitizer in this build";
#endif
    sim_init();
    for (uint32_t i = 0; i < 50; ++i) {
        auto *p = kernel_new<Holder>();
        inic_process(p, holding_body);
        p->lcg = i;
        reactivate_delay(p, 0);
    }
    // a passive process and, created right after it, one that keeps waking it
    inic_process(kernel_new<Holder>(), sleeper_body);
    Process *waker = inic_process(kernel_new<Holder>(), waker_body);
    reactivate_delay(waker, 0);
    counting = true;
    int steps = 0;
    while (steps < 100000 && sim_step()) ++steps;
    counting = false;
    EXPECT_EQ(steps, 100000);
    EXPECT_EQ(allocations, 0);
    sim_cleanup();
}

} // namespace
