// The calendar's queue (kernel/*.cpp only).
//
// Planned processes are ordered by (time, planning number): every planning
// takes the next planning number, so equal times keep the order in which
// they were planned (first in, first out) and the order is total. A time
// that is not a number (only `rank` by hand can bring one) counts as later
// than every number and equal to every other such time; -0 equals +0.
//
// One queue holds them: a 4-ary min-heap of entries (order, process) in two
// arrays, whose four children of a node share one cache line. Every planned
// process has exactly one entry, and knows where it stands (`sqs_slot`), so
// a process planned again or taken out moves or leaves where it stands,
// O(log n), and the heap never holds more than the processes planned. The
// first planned process is the heap's top. The queue has room for every
// process created, so no planning allocates.
//
// A process that holds only notes itself in `held`: it moves to its new place
// at the next operation on the calendar (normally the next step's), on the
// scheduler's stack, so that a step touches as little as possible of the
// process's own stack (with many processes every line of it is a cache miss).
//
// The entry of every planned process holds the time key of its `evtime`,
// except for the process in `held`, whose `evtime` hold has already set: its
// entry still holds the time it ran at until it moves (the heap's order
// stands meanwhile, and nothing reads the heap before it moves). Outside the kernel
// `evtime` is set only while a process is not planned (`rank` plans it then).
//
// A process is in the calendar while `sqs_seq` is not 0; its ring fields
// `suc_in_sqs` and `pred_in_sqs` then both name the Calendar record (which
// is what the pointer checks look at), and both are null otherwise.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernel/kernel_state.h"

using SqsOrder = unsigned __int128; // time key in the upper half, planning number in the lower

// Processes from which on the step warms the caches for the next step.
constexpr uint64_t SQS_PREFETCH_FROM = 128;

struct CalendarQueues {
    SqsOrder *heap_order; // heap node i at heap_order[i] / heap_proc[i]
    Process **heap_proc;
    uint32_t heap_size;
    uint32_t capacity;  // entries of the heap (0 before the first process)
    Process *held;      // the process that held at the end of the last step, not yet moved
    uint64_t planned;   // planning number handed out last
    uint64_t processes; // processes created in this kernel lifetime
};

extern CalendarQueues sqs;

// Monotone map of a time onto unsigned integers (NaN last, -0 as +0).
inline uint64_t sqs_time_key(double t) {
    if (std::isnan(t)) return UINT64_MAX;
    const uint64_t bits = std::bit_cast<uint64_t>(t + 0.0);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

inline SqsOrder sqs_order(double t, uint64_t seq) { return (static_cast<SqsOrder>(sqs_time_key(t)) << 64) | seq; }

// The rarer parts, out of line (calendar.cpp).
void sqs_reserve(uint64_t processes); // room for that many processes created
void sqs_clear();                     // takes every planned process out, empties the heap
void sqs_release();                   // sqs_clear, and gives the heap's memory back

// a < b ? 1 : 0, as a number (so that choosing a child needs no branch).
inline uint32_t sqs_earlier(SqsOrder a, SqsOrder b) { return static_cast<uint32_t>(a < b); }

// Puts (order, p) at heap node `at`.
inline void sqs_place(uint32_t at, SqsOrder order, Process *p) {
    sqs.heap_order[at] = order;
    sqs.heap_proc[at] = p;
    p->sqs_slot = at;
}

// Fills the hole at node `hole` with (order, p), moving smaller children up.
inline void sqs_heap_sift_down(uint32_t hole, SqsOrder order, Process *p) {
    SqsOrder *const o = sqs.heap_order;
    Process **const proc = sqs.heap_proc;
    const uint32_t n = sqs.heap_size;
    for (;;) {
        const uint32_t c = 4 * hole + 1;
        uint32_t m;
        if (c + 3 < n) {
            const uint32_t a = c + sqs_earlier(o[c + 1], o[c]);
            const uint32_t b = c + 2 + sqs_earlier(o[c + 3], o[c + 2]);
            m = sqs_earlier(o[b], o[a]) != 0 ? b : a;
        } else {
            if (c >= n) break;
            m = c;
            for (uint32_t k = c + 1; k < n; ++k) m = sqs_earlier(o[k], o[m]) != 0 ? k : m;
        }
        if (!(o[m] < order)) break;
        sqs_place(hole, o[m], proc[m]);
        hole = m;
    }
    sqs_place(hole, order, p);
}

// Fills the hole at node `hole` with (order, p), moving larger parents down.
inline void sqs_heap_sift_up(uint32_t hole, SqsOrder order, Process *p) {
    SqsOrder *const o = sqs.heap_order;
    Process **const proc = sqs.heap_proc;
    while (hole > 0) {
        const uint32_t parent = (hole - 1) / 4;
        if (!(order < o[parent])) break;
        sqs_place(hole, o[parent], proc[parent]);
        hole = parent;
    }
    sqs_place(hole, order, p);
}

// Puts (order, p) into the hole at node `hole`, up or down as it belongs.
inline void sqs_heap_fill(uint32_t hole, SqsOrder order, Process *p) {
    if (hole > 0 && order < sqs.heap_order[(hole - 1) / 4])
        sqs_heap_sift_up(hole, order, p);
    else
        sqs_heap_sift_down(hole, order, p);
}

inline void calendar_move(Process *p);

// Moves the process that held to its new place.
inline void sqs_settle() {
    if (Process *const p = sqs.held) {
        sqs.held = nullptr;
        calendar_move(p);
    }
}

// The first planned process, or null.
inline Process *calendar_first() {
    sqs_settle();
    return sqs.heap_size != 0 ? sqs.heap_proc[0] : nullptr;
}

// Starts loading the record and the top of the stack of every process that
// may come right after `first` (the first planned process, the heap's top):
// the top's four children. With many processes those are cache misses, and
// so they overlap with the steps before instead of following them (a process
// stays near the top for a few steps, so it is loaded in time). A guess only:
// it changes nothing.
inline void sqs_prefetch_stack(const Process *p) {
    const char *const top = static_cast<const char *>(p->context.fiber);
    __builtin_prefetch(top);
    __builtin_prefetch(top + 63);
    // Without an effect of its own GCC counts a function like this one as
    // pure and drops its calls, prefetches and all.
    asm volatile("" ::"r"(top));
}

inline void calendar_prefetch_next() {
    // Where every process's lines stay in the first-level cache it would
    // only cost time.
    if (sqs.processes < SQS_PREFETCH_FROM) return;
    const uint32_t end = sqs.heap_size < 5 ? sqs.heap_size : 5;
    for (uint32_t i = 1; i < end; ++i) sqs_prefetch_stack(sqs.heap_proc[i]);
    // Their children come a few steps later: their records for now.
    const uint32_t far = sqs.heap_size < 21 ? sqs.heap_size : 21;
    for (uint32_t i = 5; i < far; ++i) __builtin_prefetch(&sqs.heap_proc[i]->context.fiber);
}

// p must not be in the calendar; it goes in at its evtime.
inline void calendar_insert(Process *p) {
    sqs_settle();
    const uint64_t seq = ++sqs.planned;
    p->sqs_seq = seq;
    p->suc_in_sqs = p->pred_in_sqs = dorval.calendar;
    sqs_heap_sift_up(sqs.heap_size++, sqs_order(p->evtime, seq), p);
}

// p must be in the calendar.
inline void calendar_remove(Process *p) {
    sqs_settle();
    if (p->sqs_seq != 0) {
        const uint32_t last = --sqs.heap_size;
        if (p->sqs_slot != last) sqs_heap_fill(p->sqs_slot, sqs.heap_order[last], sqs.heap_proc[last]);
    }
    p->sqs_seq = 0;
    p->suc_in_sqs = p->pred_in_sqs = nullptr;
}

// p, in the calendar, whose evtime has been set again, moves to its new
// place with a new planning number: down when it comes later than before
// (as for a hold), up when earlier.
inline void calendar_move(Process *p) {
    const uint64_t seq = ++sqs.planned;
    p->sqs_seq = seq;
    sqs_heap_fill(p->sqs_slot, sqs_order(p->evtime, seq), p);
}

// p, in the calendar, planned again at `t`; the same as taking it out and
// putting it in at `t`.
inline void calendar_replan(Process *p, double t) {
    sqs_settle();
    p->evtime = t;
    calendar_move(p);
}
