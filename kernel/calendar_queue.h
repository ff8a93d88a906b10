// The calendar's queue (kernel/*.cpp only).
//
// Planned processes are ordered by (time, planning number): every planning
// takes the next planning number, so equal times keep the order in which
// they were planned (first in, first out) and the order is total. A time
// that is not a number (only `rank` by hand can bring one) counts as later
// than every number and equal to every other such time; -0 equals +0.
//
// Two queues hold them, and every planned process has exactly one entry in
// one of them; `sqs_slot` says where, so a process planned again or taken out
// moves or leaves where it stands.
// - The wheel: SQS_WHEEL_BUCKETS buckets of SQS_BUCKET_WIDTH time units
//   each, from the bucket `wheel_base` on (a window of about 8 ms); bucket k
//   holds the entries whose time t has floor(t / width) = k, as a list. The
//   window's first bucket keeps its list in ascending order; a later bucket
//   that receives an entry before its last is marked in the `unsorted`
//   bitmap and sorted once when it becomes the first (with many processes
//   in random order that is one sort instead of a walk of half the bucket
//   per planning). A planning or a step there costs O(1) (a new entry is
//   normally the last of its bucket; since its planning number is the
//   newest, the time keys alone decide where it goes) and the first bucket
//   is normally the window's first, else found in a bitmap. The list nodes
//   (order, process, links) lie in one array by the processes' creation
//   numbers (`sqs_id`), not in the records.
// - The heap: a 4-ary min-heap of entries (order, process) in two arrays,
//   whose four children of a node share one cache line, for every entry the
//   wheel cannot take: beyond its window or before its base, and times that
//   are negative, not finite or not a number. O(log n).
// Since floor(t / width) grows with t, the wheel's buckets in turn hold its
// entries in order; the first planned process is the earlier of the wheel's
// first and the heap's top. Both have room for every process created, so no
// planning allocates.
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

// The wheel's shape: 2048 buckets of 4 time units (microseconds).
constexpr uint32_t SQS_WHEEL_BUCKETS = 2048;
constexpr double SQS_BUCKET_WIDTH = 4.0;
constexpr double SQS_PER_BUCKET = 1.0 / SQS_BUCKET_WIDTH; // exact: the width is a power of two
constexpr uint32_t SQS_NONE = UINT32_MAX;                 // no node
constexpr uint32_t SQS_IN_WHEEL = uint32_t{1} << 31;      // sqs_slot: in the wheel's bucket (the low bits)

struct SqsNode {
    SqsOrder order;
    Process *proc;
    uint32_t next, prev; // neighbours in the bucket's list (sqs_id), SQS_NONE at its ends
};

struct SqsSortEntry {
    SqsOrder order;
    uint32_t id;
};

struct SqsBucket {
    uint32_t first, last; // sqs_id, SQS_NONE when empty
};

struct CalendarQueues {
    SqsOrder *heap_order; // heap node i at heap_order[i] / heap_proc[i]
    Process **heap_proc;
    uint32_t heap_size;
    uint32_t capacity;    // entries of the heap and nodes of the wheel (0 before the first process)
    SqsNode *nodes;       // the wheel's list node of the process whose sqs_id is i at nodes[i]
    SqsBucket *buckets;   // SQS_WHEEL_BUCKETS
    uint64_t *occupied;   // one bit per bucket: not empty
    uint64_t *unsorted;   // one bit per bucket: its list may be out of order (never the first bucket's once found)
    SqsSortEntry *scratch; // room for `capacity` entries, for sorting a bucket
    uint64_t wheel_base;  // floor(t / width) of the wheel's first bucket
    uint32_t wheel_size;  // entries in the wheel
    Process *held;        // the process that held at the end of the last step, not yet moved
    uint64_t planned;     // planning number handed out last
    uint64_t processes;   // processes created in this kernel lifetime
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
void sqs_clear();                     // takes every planned process out, empties both queues
void sqs_release();                   // sqs_clear, and gives the queues' memory back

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

// The wheel's bucket number of time t (floor(t / width)) in *number, and
// whether the wheel can take an entry at t: a time from 0 on whose bucket lies
// in the window from wheel_base (any such time when the wheel is empty: the
// window then starts at its bucket). Not for NaN, infinities and negatives.
inline bool sqs_wheel_takes(double t, uint64_t *number) {
    if (!(t >= 0.0 && t < 0x1p60)) return false;
    const uint64_t k = static_cast<uint64_t>(t * SQS_PER_BUCKET);
    *number = k;
    if (sqs.wheel_size == 0) sqs.wheel_base = k;
    return k >= sqs.wheel_base && k - sqs.wheel_base < SQS_WHEEL_BUCKETS;
}

// The time key of an entry.
inline uint64_t sqs_key_of(SqsOrder order) { return static_cast<uint64_t>(order >> 64); }

// The time key of a time that the wheel takes (from 0 on, -0 included: its
// sign bit is the one the key sets anyway).
inline uint64_t sqs_wheel_time_key(double t) { return std::bit_cast<uint64_t>(t) | (uint64_t{1} << 63); }

// Puts node `id` after `last`, the last of `bucket`, as its new last.
inline void sqs_wheel_append(SqsBucket &bucket, uint32_t last, uint32_t id) {
    SqsNode &node = sqs.nodes[id];
    node.prev = last;
    node.next = SQS_NONE;
    sqs.nodes[last].next = id;
    bucket.last = id;
}

// The rest of sqs_wheel_link_node for a node that comes before the entry
// `last`, the last of `bucket` (calendar.cpp): in the window's first bucket
// it goes to its place; in a later one it goes last and the bucket is marked
// unsorted, to be sorted once when it becomes the first (a bucket that holds
// many entries in random order costs one sort instead of a walk per entry).
[[gnu::noinline]] void sqs_wheel_link_inside(SqsBucket *bucket, uint32_t last, uint32_t id, uint64_t key);
// Puts the list of bucket b in order and clears its unsorted bit (calendar.cpp).
[[gnu::noinline]] void sqs_wheel_sort(uint32_t b);

// Puts the node of p, with `order`, into the list of bucket number k, after
// every entry that comes before it (normally it comes last), without
// counting it (the caller does). Its planning number is the newest, so it
// comes before an entry only when its time key is smaller.
[[gnu::always_inline]] inline void sqs_wheel_link_node(uint64_t k, SqsOrder order, Process *p) {
    const uint32_t b = static_cast<uint32_t>(k) & (SQS_WHEEL_BUCKETS - 1);
    SqsNode *const nodes = sqs.nodes;
    SqsBucket &bucket = sqs.buckets[b];
    const uint32_t id = p->sqs_id;
    const uint64_t key = sqs_key_of(order);
    SqsNode &node = nodes[id];
    node.order = order;
    node.proc = p;
    p->sqs_slot = SQS_IN_WHEEL | b;
    uint32_t after = bucket.last;
    if (after == SQS_NONE) {
        node.prev = node.next = SQS_NONE;
        bucket.first = bucket.last = id;
        sqs.occupied[b / 64] |= uint64_t{1} << (b % 64);
        return;
    }
    if (key < sqs_key_of(nodes[after].order)) return sqs_wheel_link_inside(&bucket, after, id, key);
    sqs_wheel_append(bucket, after, id); // the normal case: last
}

// sqs_wheel_link_node, counted.
inline void sqs_wheel_link(uint64_t k, SqsOrder order, Process *p) {
    sqs_wheel_link_node(k, order, p);
    ++sqs.wheel_size;
}

// Takes the node of p (in the wheel) out of its bucket's list, without
// counting it out (the caller does).
[[gnu::always_inline]] inline void sqs_wheel_unlink_node(Process *p) {
    const uint32_t b = p->sqs_slot & ~SQS_IN_WHEEL;
    SqsNode *const nodes = sqs.nodes;
    SqsBucket &bucket = sqs.buckets[b];
    const SqsNode &node = nodes[p->sqs_id];
    if (node.prev == SQS_NONE)
        bucket.first = node.next;
    else
        nodes[node.prev].next = node.next;
    if (node.next == SQS_NONE)
        bucket.last = node.prev;
    else
        nodes[node.next].prev = node.prev;
    if (bucket.first == SQS_NONE) {
        sqs.occupied[b / 64] &= ~(uint64_t{1} << (b % 64));
        sqs.unsorted[b / 64] &= ~(uint64_t{1} << (b % 64));
    }
}

// sqs_wheel_unlink_node, counted.
inline void sqs_wheel_unlink(Process *p) {
    sqs_wheel_unlink_node(p);
    --sqs.wheel_size;
}

// The wheel's first bucket (the wheel must not be empty); moves wheel_base
// up to it (the buckets before it are empty).
inline uint32_t sqs_wheel_first_bucket() {
    constexpr uint32_t words = SQS_WHEEL_BUCKETS / 64;
    const uint32_t start = static_cast<uint32_t>(sqs.wheel_base) & (SQS_WHEEL_BUCKETS - 1);
    uint32_t w = start / 64;
    uint64_t bits = sqs.occupied[w] & (~uint64_t{0} << (start % 64));
    // At most all words once, and the first word's low bits last (the window
    // wraps around the array).
    for (uint32_t seen = 0; bits == 0 && seen < words; ++seen) {
        w = (w + 1) % words;
        bits = sqs.occupied[w];
    }
    const uint32_t b = 64 * w + static_cast<uint32_t>(std::countr_zero(bits));
    sqs.wheel_base += (b - start) & (SQS_WHEEL_BUCKETS - 1);
    return b;
}

// Puts a new entry for p (its sqs_seq already set) into the wheel or the heap.
inline void sqs_put(SqsOrder order, Process *p, double t) {
    uint64_t k;
    if (sqs_wheel_takes(t, &k))
        sqs_wheel_link(k, order, p);
    else
        sqs_heap_sift_up(sqs.heap_size++, order, p);
}

// Takes the entry of p out of its queue.
inline void sqs_take_out(Process *p) {
    if ((p->sqs_slot & SQS_IN_WHEEL) != 0) return sqs_wheel_unlink(p);
    const uint32_t last = --sqs.heap_size;
    if (p->sqs_slot != last) sqs_heap_fill(p->sqs_slot, sqs.heap_order[last], sqs.heap_proc[last]);
}

[[gnu::always_inline]] inline void calendar_move(Process *p);

// Moves the process that held to its new place.
inline void sqs_settle() {
    if (Process *const p = sqs.held) {
        sqs.held = nullptr;
        calendar_move(p);
    }
}

// The first planned process, or null: the earlier of the wheel's first entry
// and the heap's top.
inline Process *calendar_first() {
    sqs_settle();
    if (sqs.wheel_size != 0) {
        // Normally the window's first bucket still holds entries (those
        // planned for the same few microseconds); the bitmap only when not.
        uint32_t b = static_cast<uint32_t>(sqs.wheel_base) & (SQS_WHEEL_BUCKETS - 1);
        if (sqs.buckets[b].first == SQS_NONE) b = sqs_wheel_first_bucket();
        if ((sqs.unsorted[b / 64] >> (b % 64) & 1u) != 0) sqs_wheel_sort(b);
        const uint32_t id = sqs.buckets[b].first;
        const SqsNode &first = sqs.nodes[id];
        if (sqs.heap_size == 0 || first.order < sqs.heap_order[0]) return first.proc;
        return sqs.heap_proc[0];
    }
    return sqs.heap_size != 0 ? sqs.heap_proc[0] : nullptr;
}

// Starts loading the record and the top of the stack of the processes that
// may come soon after the first: the next entries of the wheel's first
// bucket, and the heap's top. With many processes those
// are cache misses, and so they overlap with the steps before instead of
// following them. A guess only: it changes nothing.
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
    if ((first->sqs_slot & SQS_IN_WHEEL) != 0) {
        uint32_t id = sqs.nodes[first->sqs_id].next;
        for (int i = 0; i < 4 && id != SQS_NONE; ++i, id = sqs.nodes[id].next) sqs_prefetch_stack(sqs.nodes[id].proc);
        if (id != SQS_NONE) __builtin_prefetch(&sqs.nodes[id].proc->context.fiber);
    }
    // The heap holds the far plannings: only its top can come next.
    if (sqs.heap_size != 0 && sqs.heap_proc[0] != first) sqs_prefetch_stack(sqs.heap_proc[0]);
}

// p must not be in the calendar; it goes in at its evtime.
inline void calendar_insert(Process *p) {
    sqs_settle();
    const uint64_t seq = ++sqs.planned;
    p->sqs_seq = seq;
    p->suc_in_sqs = p->pred_in_sqs = dorval.calendar;
    sqs_put(sqs_order(p->evtime, seq), p, p->evtime);
}

// p must be in the calendar.
inline void calendar_remove(Process *p) {
    sqs_settle();
    if (p->sqs_seq != 0) sqs_take_out(p);
    p->sqs_seq = 0;
    p->suc_in_sqs = p->pred_in_sqs = nullptr;
}

// calendar_move for every case but the normal one (calendar.cpp).
[[gnu::noinline]] void sqs_move_elsewhere(Process *p, uint64_t seq, double t);

// p, in the calendar, whose evtime has been set again, moves to its new
// place with a new planning number; within the heap it moves where it stands
// (down when it comes later than before, as for a hold, up when earlier).
[[gnu::always_inline]] inline void calendar_move(Process *p) {
    const uint64_t seq = ++sqs.planned;
    p->sqs_seq = seq;
    const double t = p->evtime;
    // The normal case, from the wheel into the wheel, inline and as
    // sqs_wheel_unlink and sqs_put would do it: the wheel's count stays, and
    // when p is its only entry the window starts at p's new bucket.
    if ((p->sqs_slot & SQS_IN_WHEEL) != 0 && t >= 0.0 && t < 0x1p60) {
        const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(t * SQS_PER_BUCKET)); // below 2^58
        if (sqs.wheel_size == 1) sqs.wheel_base = k;
        if (k - sqs.wheel_base < SQS_WHEEL_BUCKETS) { // k below the base wraps round to a large number
            sqs_wheel_unlink_node(p);
            return sqs_wheel_link_node(k, (static_cast<SqsOrder>(sqs_wheel_time_key(t)) << 64) | seq, p);
        }
    }
    sqs_move_elsewhere(p, seq, t);
}

// p, in the calendar, planned again at `t`; the same as taking it out and
// putting it in at `t`.
inline void calendar_replan(Process *p, double t) {
    sqs_settle();
    p->evtime = t;
    calendar_move(p);
}
