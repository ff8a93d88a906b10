// The checked calendar operations, and the calendar's queues.
#include "kernel/calendar_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

CalendarQueues sqs = {};

namespace {

// Three spare slots before node 0 put the four children of every node
// (4i+1 .. 4i+4) on one 64-byte line.
constexpr uint32_t HEAP_LEAD = 3;
constexpr uint64_t LINE = 64;

void *line_alloc(uint64_t bytes) {
    void *memory = std::aligned_alloc(LINE, (bytes + LINE - 1) / LINE * LINE);
    if (memory == nullptr) {
        std::fputs("Not enough memory\n", stderr);
        std::exit(1);
    }
    return memory;
}

void free_queues() {
    if (sqs.heap_order != nullptr) std::free(sqs.heap_order - HEAP_LEAD);
    std::free(sqs.heap_proc);
    std::free(sqs.run_order);
    std::free(sqs.run_proc);
}

} // namespace

void sqs_heap_push(SqsOrder order, Process *p) {
    SqsOrder *const o = sqs.heap_order;
    Process **const proc = sqs.heap_proc;
    uint32_t i = sqs.heap_size++;
    while (i > 0) {
        const uint32_t parent = (i - 1) / 4;
        if (!(order < o[parent])) break;
        o[i] = o[parent];
        proc[i] = proc[parent];
        i = parent;
    }
    o[i] = order;
    proc[i] = p;
}

void sqs_drop_first_stale() {
    if (sqs.run_size != 0 && (sqs.heap_size == 0 || sqs.run_order[sqs.run_first] < sqs.heap_order[0]))
        sqs_run_pop();
    else
        sqs_heap_pop();
    --sqs.stale;
}

void sqs_compact() {
    sqs_settle();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sqs.heap_size; ++i) {
        if (!sqs_live(sqs.heap_order[i], sqs.heap_proc[i])) continue;
        sqs.heap_order[kept] = sqs.heap_order[i];
        sqs.heap_proc[kept++] = sqs.heap_proc[i];
    }
    sqs.heap_size = kept;
    // Floyd's construction: every inner node from the last one up.
    for (uint32_t i = kept / 4 + 1; i-- > 0;)
        if (4 * i + 1 < kept) sqs_heap_sift_down(i, sqs.heap_order[i], sqs.heap_proc[i]);
    kept = 0;
    for (uint32_t k = 0; k < sqs.run_size; ++k) {
        const uint32_t from = sqs_run_at(k);
        if (!sqs_live(sqs.run_order[from], sqs.run_proc[from])) continue;
        const uint32_t to = sqs_run_at(kept++);
        sqs.run_order[to] = sqs.run_order[from];
        sqs.run_proc[to] = sqs.run_proc[from];
    }
    sqs.run_size = kept;
    sqs.stale = 0;
}

void sqs_reserve(uint64_t processes) {
    const uint64_t needed = 2 * processes + 16;
    if (needed <= sqs.capacity) return;
    if (needed > (uint64_t{1} << 31)) {
        std::fputs("Not enough memory\n", stderr);
        std::exit(1);
    }
    const uint32_t capacity = static_cast<uint32_t>(std::bit_ceil(needed));
    auto *heap_order = static_cast<SqsOrder *>(line_alloc((capacity + HEAP_LEAD) * sizeof(SqsOrder))) + HEAP_LEAD;
    auto *heap_proc = static_cast<Process **>(line_alloc(capacity * sizeof(Process *)));
    auto *run_order = static_cast<SqsOrder *>(line_alloc(capacity * sizeof(SqsOrder)));
    auto *run_proc = static_cast<Process **>(line_alloc(capacity * sizeof(Process *)));
    if (sqs.heap_size != 0) {
        std::memcpy(heap_order, sqs.heap_order, sqs.heap_size * sizeof(SqsOrder));
        std::memcpy(heap_proc, sqs.heap_proc, sqs.heap_size * sizeof(Process *));
    }
    for (uint32_t k = 0; k < sqs.run_size; ++k) {
        run_order[k] = sqs.run_order[sqs_run_at(k)];
        run_proc[k] = sqs.run_proc[sqs_run_at(k)];
    }
    free_queues();
    sqs.heap_order = heap_order;
    sqs.heap_proc = heap_proc;
    sqs.run_order = run_order;
    sqs.run_proc = run_proc;
    sqs.run_first = 0;
    sqs.capacity = capacity;
}

void sqs_clear() {
    sqs_settle();
    for (uint32_t i = 0; i < sqs.heap_size; ++i) {
        Process *const p = sqs.heap_proc[i];
        if (sqs_live(sqs.heap_order[i], p)) calendar_remove(p);
    }
    for (uint32_t k = 0; k < sqs.run_size; ++k) {
        Process *const p = sqs.run_proc[sqs_run_at(k)];
        if (sqs_live(sqs.run_order[sqs_run_at(k)], p)) calendar_remove(p);
    }
    sqs.heap_size = sqs.run_size = sqs.run_first = 0;
    sqs.stale = 0;
}

void sqs_release() {
    free_queues();
    sqs = CalendarQueues{};
}

void rank(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, 65, p)) return;
    if (v == V_TERMINATED) return;
    if (v == V_SOUND_IN) {
        raise_error(68, dorval.current, p);
        return;
    }
    calendar_insert(p);
}

void sqs_out(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, 69, p)) return;
    if (v == V_SOUND_IN) calendar_remove(p);
}
