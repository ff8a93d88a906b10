// The step and the suspensions allocate nothing: every malloc, calloc,
// realloc and aligned_alloc of this program (operator new included, which
// goes through malloc) is counted while a hold loop runs. And where records
// lie: on whole cache lines.
//
// AddressSanitizer owns malloc in its builds; there the count is skipped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
void *__libc_memalign(size_t alignment, size_t size);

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
void *aligned_alloc(size_t alignment, size_t size) {
    if (counting) ++allocations;
    return __libc_memalign(alignment, size);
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

// A record starts on a cache line, zero-filled, and a process record's
// fields that every step touches share the line after the first two with
// the owner's first words.
TEST(Allocation, RecordsStartOnACacheLine) {
    sim_init();
    for (uint64_t size : {1u, 24u, 64u, 100u, 1000u}) {
        auto *bytes = static_cast<unsigned char *>(kernel_alloc(size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 64, 0u) << size;
        for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << size;
        std::free(bytes);
    }
    auto *h = kernel_new<Holder>();
    const auto line_of = [h](const void *field) {
        return (static_cast<const char *>(field) - reinterpret_cast<const char *>(h)) / 64;
    };
    for (const void *field : {static_cast<const void *>(&h->context.fiber), static_cast<const void *>(&h->evtime),
                              static_cast<const void *>(&h->sqs_seq), static_cast<const void *>(&h->state),
                              static_cast<const void *>(&h->name_hash),
                              static_cast<const void *>(&h->lcg)})
        EXPECT_EQ(line_of(field), 2);
    std::free(h);
    sim_cleanup();
}

} // namespace
