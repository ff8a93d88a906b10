// The calendar's queues (kernel/*.cpp only).
//
// Planned processes are ordered by (time, planning number): every insertion
// takes the next planning number, so equal times keep the order in which
// they were planned (first in, first out) and the order is total. A time
// that is not a number (only `rank` by hand can bring one) counts as later
// than every number and equal to every other such time; -0 equals +0.
//
// Two queues of entries (order, process) hold them, both in arrays:
// - the run: a circular array in ascending order, for insertions not earlier
//   than its last entry (the common case: periodic processes, constant
//   delays), O(1) at both ends;
// - the heap: a 4-ary min-heap for every other insertion, O(log n), whose
//   four children of a node share one cache line.
// The first planned process is the smaller of the run's first entry and the
// heap's top.
//
// Taking a process out costs O(1): it gets planning number 0 and its entry
// stays behind, stale (an entry is live while its number is the process's
// `sqs_seq`). Stale entries are dropped when they come first, and all of
// them at once (O(n)) when a queue is full or a process is freed; every
// queue has room for twice the processes created and 16 more, so that no
// planning allocates and the full sweeps stay rare (O(1) amortised). A
// process planned again at the head (hold) replaces its own entry.
//
// A process that holds only notes itself in `held`: it moves to its new place
// at the next operation on the calendar (normally the next step's), on the
// scheduler's stack, so that a step touches as little as possible of the
// process's own stack (with many processes every line of it is a cache miss).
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
    uint32_t run_first; // index of the run's first entry
    uint32_t run_size;
    uint32_t capacity;  // entries of each queue, a power of two (0 before the first process)
    SqsOrder *run_order;
    Process **run_proc;
    uint32_t stale;     // stale entries in both queues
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

inline bool sqs_live(SqsOrder order, const Process *p) { return p->sqs_seq == static_cast<uint64_t>(order); }

inline uint32_t sqs_run_at(uint32_t k) { return (sqs.run_first + k) & (sqs.capacity - 1); }

// The rarer parts, out of line (calendar.cpp).
void sqs_reserve(uint64_t processes); // room for that many processes created
void sqs_compact();                   // drops every stale entry
void sqs_drop_first_stale();          // drops the first entry, which is stale
void sqs_heap_push(SqsOrder order, Process *p);
void sqs_clear();                     // takes every planned process out, empties both queues
void sqs_release();                   // sqs_clear, and gives the queues' memory back

// a < b ? 1 : 0, as a number (so that choosing a child needs no branch).
inline uint32_t sqs_earlier(SqsOrder a, SqsOrder b) { return static_cast<uint32_t>(a < b); }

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
        o[hole] = o[m];
        proc[hole] = proc[m];
        hole = m;
    }
    o[hole] = order;
    proc[hole] = p;
}

inline void sqs_run_push(SqsOrder order, Process *p) {
    const uint32_t at = sqs_run_at(sqs.run_size++);
    sqs.run_order[at] = order;
    sqs.run_proc[at] = p;
}

inline void sqs_run_pop() {
    sqs.run_first = (sqs.run_first + 1) & (sqs.capacity - 1);
    --sqs.run_size;
}

inline void sqs_heap_pop() {
    const uint32_t last = --sqs.heap_size;
    if (last != 0) sqs_heap_sift_down(0, sqs.heap_order[last], sqs.heap_proc[last]);
}

// Puts a new entry into the run if it is not earlier than the run's last
// entry, into the heap otherwise.
inline void sqs_put(SqsOrder order, Process *p) {
    if (sqs.run_size == 0 || order > sqs.run_order[sqs_run_at(sqs.run_size - 1)]) {
        if (sqs.run_size == sqs.capacity) sqs_compact();
        sqs_run_push(order, p);
    } else {
        if (sqs.heap_size == sqs.capacity) sqs_compact();
        sqs_heap_push(order, p);
    }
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
    for (;;) {
        Process *p;
        SqsOrder order;
        if (sqs.run_size != 0 && (sqs.heap_size == 0 || sqs.run_order[sqs.run_first] < sqs.heap_order[0])) {
            p = sqs.run_proc[sqs.run_first];
            order = sqs.run_order[sqs.run_first];
        } else if (sqs.heap_size != 0) {
            p = sqs.heap_proc[0];
            order = sqs.heap_order[0];
        } else {
            return nullptr;
        }
        if (sqs_live(order, p)) return p;
        sqs_drop_first_stale();
    }
}

// Starts loading the record and the top of the stack of every process that
// may come right after `first` (the first planned process): the next one in
// the run and the heap's top, or the top's four children. With many
// processes those are cache misses, and so they overlap with the steps before
// instead of following them (a process stays near the top for a few steps,
// so it is loaded in time). A guess only: it changes nothing.
inline void sqs_prefetch_stack(const Process *p) {
    const char *const top = static_cast<const char *>(p->context.fiber);
    __builtin_prefetch(top);
    __builtin_prefetch(top + 63);
    // Without an effect of its own GCC counts a function like this one as
    // pure and drops its calls, prefetches and all.
    asm volatile("" ::"r"(top));
}

inline void calendar_prefetch_next(const Process *first) {
    // Where every process's lines stay in the first-level cache it would
    // only cost time.
    if (sqs.processes < SQS_PREFETCH_FROM) return;
    if (sqs.run_size != 0) {
        const bool first_in_run = sqs.run_proc[sqs.run_first] == first;
        if (!first_in_run || sqs.run_size > 1) sqs_prefetch_stack(sqs.run_proc[sqs_run_at(first_in_run ? 1 : 0)]);
    }
    if (sqs.heap_size == 0) return;
    if (sqs.heap_proc[0] != first) return sqs_prefetch_stack(sqs.heap_proc[0]);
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
    sqs_put(sqs_order(p->evtime, seq), p);
}

// p must be in the calendar.
inline void calendar_remove(Process *p) {
    sqs_settle();
    if (p->sqs_seq != 0) ++sqs.stale;
    p->sqs_seq = 0;
    p->suc_in_sqs = p->pred_in_sqs = nullptr;
}

// p, in the calendar, whose evtime has been set again, moves to its new
// place (the process that held). When its entry is the heap's top or the
// run's first (as for the process that ran last), that entry is replaced or
// dropped at once instead of going stale; in the heap it is replaced where
// it stands when the new place is in the heap too.
inline void calendar_move(Process *p) {
    const uint64_t seq = ++sqs.planned;
    const SqsOrder order = sqs_order(p->evtime, seq);
    if (sqs.heap_size != 0 && sqs.heap_proc[0] == p && sqs_live(sqs.heap_order[0], p)) {
        p->sqs_seq = seq;
        if (sqs.run_size != 0 && !(order > sqs.run_order[sqs_run_at(sqs.run_size - 1)]))
            return sqs_heap_sift_down(0, order, p);
        sqs_heap_pop();
    } else if (sqs.run_size != 0 && sqs.run_proc[sqs.run_first] == p && sqs_live(sqs.run_order[sqs.run_first], p)) {
        sqs_run_pop();
        p->sqs_seq = seq;
    } else {
        ++sqs.stale;
        p->sqs_seq = seq;
    }
    sqs_put(order, p);
}
