// The checked calendar operations, and the calendar's queue.
#include "kernel/calendar_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Holds the one calendar state and the less frequent work behind the header's inline operations:
// growing the arrays, placing an entry before a bucket's last, sorting a bucket, and moves that
// are not plainly wheel to wheel. Storage must be reserved before a process is planned, because
// planning writes straight into the arrays. `rank` and `sqs_out` check the process first and only
// then change the queues.
CalendarQueues sqs = {};

namespace {

// Three spare slots before node 0 put the four children of every node
// (4i+1 .. 4i+4) on one 64-byte line.
constexpr uint32_t HEAP_LEAD = 3;

// heap_order points HEAP_LEAD slots into its block, so the block's start must be restored before
// freeing, and null must be tested first. The pointers are left stale; callers overwrite them at
// once.
void free_queue() {
    if (sqs.heap_order != nullptr) std::free(sqs.heap_order - HEAP_LEAD);
    std::free(sqs.heap_proc);
    std::free(sqs.nodes);
    std::free(sqs.buckets);
    std::free(sqs.occupied);
    std::free(sqs.unsorted);
    std::free(sqs.scratch);
}

} // namespace

void sqs_reserve(uint64_t processes) {
    if (processes <= sqs.capacity) return;
    if (processes > (uint64_t{1} << 31)) kernel_out_of_memory();
    // Capacities are powers of two with some slack: 1 process gives 16, and the 17th gives 32, so
    // growth is rare.
    const uint32_t capacity = static_cast<uint32_t>(std::bit_ceil(processes + 15));
    auto *heap_order = static_cast<SqsOrder *>(line_alloc((capacity + HEAP_LEAD) * sizeof(SqsOrder))) + HEAP_LEAD;
    auto *heap_proc = static_cast<Process **>(line_alloc(capacity * sizeof(Process *)));
    auto *nodes = static_cast<SqsNode *>(line_alloc(capacity * sizeof(SqsNode)));
    auto *scratch = static_cast<SqsSortEntry *>(line_alloc(capacity * sizeof(SqsSortEntry)));
    if (sqs.heap_size != 0) {
        std::memcpy(heap_order, sqs.heap_order, sqs.heap_size * sizeof(SqsOrder));
        std::memcpy(heap_proc, sqs.heap_proc, sqs.heap_size * sizeof(Process *));
    }
    // Nodes are indexed by sqs_id, so used ones may lie anywhere and the whole array is copied.
    // Their links are indices, not pointers, and stay valid in the new array.
    if (sqs.capacity != 0) std::memcpy(nodes, sqs.nodes, sqs.capacity * sizeof(SqsNode));
    SqsBucket *buckets = sqs.buckets;
    uint64_t *occupied = sqs.occupied;
    uint64_t *unsorted = sqs.unsorted;
    // The buckets and bitmaps have a fixed size and are carried over; clearing the pointers keeps
    // free_queue from releasing them.
    sqs.buckets = nullptr;
    sqs.occupied = nullptr;
    sqs.unsorted = nullptr;
    if (buckets == nullptr) {
        buckets = static_cast<SqsBucket *>(line_alloc(SQS_WHEEL_BUCKETS * sizeof(SqsBucket)));
        // Zeroed buckets would not do, since 0 is a valid node number.
        for (uint32_t b = 0; b < SQS_WHEEL_BUCKETS; ++b) buckets[b] = SqsBucket{SQS_NONE, SQS_NONE};
        occupied = static_cast<uint64_t *>(line_alloc(SQS_WHEEL_BUCKETS / 8));
        std::memset(occupied, 0, SQS_WHEEL_BUCKETS / 8);
        unsorted = static_cast<uint64_t *>(line_alloc(SQS_WHEEL_BUCKETS / 8));
        std::memset(unsorted, 0, SQS_WHEEL_BUCKETS / 8);
    }
    free_queue();
    sqs.heap_order = heap_order;
    sqs.heap_proc = heap_proc;
    sqs.nodes = nodes;
    sqs.buckets = buckets;
    sqs.occupied = occupied;
    sqs.unsorted = unsorted;
    sqs.scratch = scratch;
    sqs.capacity = capacity;
}

void sqs_wheel_link_inside(SqsBucket *bucket, uint32_t last, uint32_t id, uint64_t key) {
    SqsNode *const nodes = sqs.nodes;
    const uint32_t b = static_cast<uint32_t>(bucket - sqs.buckets);
    const uint64_t bit = uint64_t{1} << (b % 64);
    // Walking back by key works only in a sorted list, so a bucket already marked just gets
    // another entry at its end.
    if (b != (static_cast<uint32_t>(sqs.wheel_base) & (SQS_WHEEL_BUCKETS - 1)) || (sqs.unsorted[b / 64] & bit) != 0) {
        sqs_wheel_append(*bucket, last, id);
        sqs.unsorted[b / 64] |= bit;
        return;
    }
    uint32_t after = last;
    // The caller has found `key` smaller than that of `last`, so the walk starts one before it.
    // The strict comparison keeps equal times in planning order: with keys 10, 20, 20, 30 a new 20
    // goes after both others.
    do after = nodes[after].prev;
    while (after != SQS_NONE && key < sqs_key_of(nodes[after].order));
    SqsNode &node = nodes[id];
    node.prev = after;
    if (after == SQS_NONE) {
        node.next = bucket->first;
        bucket->first = id;
    } else {
        node.next = nodes[after].next;
        nodes[after].next = id;
    }
    nodes[node.next].prev = id; // some entry comes after it (`last` at least)
}

// The bucket must not be empty, as entries[0] is read at the end. Only links change; each node
// stays at its index, so the processes' sqs_id and sqs_slot remain valid.
void sqs_wheel_sort(uint32_t b) {
    sqs.unsorted[b / 64] &= ~(uint64_t{1} << (b % 64));
    SqsNode *const nodes = sqs.nodes;
    SqsBucket &bucket = sqs.buckets[b];
    // The entries' orders beside their node numbers, sorted where they lie
    // together (the nodes themselves are scattered over the array). The
    // orders differ (every entry has its own planning number), so the order
    // is the one there is.
    SqsSortEntry *const entries = sqs.scratch;
    uint32_t n = 0;
    for (uint32_t id = bucket.first; id != SQS_NONE; id = nodes[id].next) entries[n++] = SqsSortEntry{nodes[id].order, id};
    std::sort(entries, entries + n, [](const SqsSortEntry &a, const SqsSortEntry &c) { return a.order < c.order; });
    uint32_t before = SQS_NONE;
    for (uint32_t i = 0; i < n; ++i) {
        SqsNode &node = nodes[entries[i].id];
        node.prev = before;
        node.next = i + 1 < n ? entries[i + 1].id : SQS_NONE;
        before = entries[i].id;
    }
    bucket.first = entries[0].id;
    bucket.last = entries[n - 1].id;
}

void sqs_move_elsewhere(Process *p, uint64_t seq, double t) {
    const SqsOrder order = sqs_order(t, seq);
    if ((p->sqs_slot & SQS_IN_WHEEL) != 0) {
        // Unlinking reads the old bucket from sqs_slot, which sqs_put then overwrites, so this
        // order is required.
        sqs_wheel_unlink(p);
        return sqs_put(order, p, t);
    }
    uint64_t k;
    // A heap entry that the wheel cannot take is replaced where it stands. With wheel_base 100 and
    // other entries in the wheel, time 8591 (bucket 2147) moves to the wheel, while 8592 (bucket
    // 2148) stays in the heap.
    if (!sqs_wheel_takes(t, &k)) return sqs_heap_fill(p->sqs_slot, order, p);
    sqs_take_out(p);
    sqs_wheel_link(k, order, p);
}

void sqs_clear() {
    // This also empties `held`, so no later operation tries to move a process that was taken out
    // here.
    sqs_settle();
    const auto take_out = [](Process *p) {
        p->sqs_seq = 0;
        p->suc_in_sqs = p->pred_in_sqs = nullptr;
    };
    for (uint32_t i = 0; i < sqs.heap_size; ++i) take_out(sqs.heap_proc[i]);
    sqs.heap_size = 0;
    // Besides saving the scan, this covers the state before the first reservation, when `buckets`
    // is null.
    if (sqs.wheel_size == 0) return;
    for (uint32_t b = 0; b < SQS_WHEEL_BUCKETS; ++b) {
        for (uint32_t id = sqs.buckets[b].first; id != SQS_NONE; id = sqs.nodes[id].next) take_out(sqs.nodes[id].proc);
        sqs.buckets[b] = SqsBucket{SQS_NONE, SQS_NONE};
    }
    std::memset(sqs.occupied, 0, SQS_WHEEL_BUCKETS / 8);
    std::memset(sqs.unsorted, 0, SQS_WHEEL_BUCKETS / 8);
    sqs.wheel_size = 0;
}

void sqs_release() {
    free_queue();
    // Capacity 0 and null buckets make the next sqs_reserve build an empty wheel again.
    sqs = CalendarQueues{};
}

void rank(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_RANK, p)) return;
    if (v == V_TERMINATED) return;
    // A second insertion would leave two entries for one process, while sqs_slot can name only
    // one.
    if (v == V_SOUND_IN) {
        raise_error(E_RANK_PLANNED, dorval.current, p);
        return;
    }
    calendar_insert(p);
}

void sqs_out(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_SQS_OUT, p)) return;
    // A process that is not planned has no entry to remove, so the call then changes nothing in
    // the queues.
    if (v == V_SOUND_IN) calendar_remove(p);
}
