// The checked calendar operations, and the calendar's queue.
#include "kernel/calendar_queue.h"

#include <cstdlib>
#include <cstring>

CalendarQueues sqs = {};

namespace {

// Three spare slots before node 0 put the four children of every node
// (4i+1 .. 4i+4) on one 64-byte line.
constexpr uint32_t HEAP_LEAD = 3;

void free_queue() {
    if (sqs.heap_order != nullptr) std::free(sqs.heap_order - HEAP_LEAD);
    std::free(sqs.heap_proc);
}

} // namespace

void sqs_reserve(uint64_t processes) {
    if (processes <= sqs.capacity) return;
    if (processes > (uint64_t{1} << 31)) kernel_out_of_memory();
    const uint32_t capacity = static_cast<uint32_t>(std::bit_ceil(processes + 15));
    auto *heap_order = static_cast<SqsOrder *>(line_alloc((capacity + HEAP_LEAD) * sizeof(SqsOrder))) + HEAP_LEAD;
    auto *heap_proc = static_cast<Process **>(line_alloc(capacity * sizeof(Process *)));
    if (sqs.heap_size != 0) {
        std::memcpy(heap_order, sqs.heap_order, sqs.heap_size * sizeof(SqsOrder));
        std::memcpy(heap_proc, sqs.heap_proc, sqs.heap_size * sizeof(Process *));
    }
    free_queue();
    sqs.heap_order = heap_order;
    sqs.heap_proc = heap_proc;
    sqs.capacity = capacity;
}

void sqs_clear() {
    sqs_settle();
    for (uint32_t i = 0; i < sqs.heap_size; ++i) {
        Process *const p = sqs.heap_proc[i];
        p->sqs_seq = 0;
        p->suc_in_sqs = p->pred_in_sqs = nullptr;
    }
    sqs.heap_size = 0;
}

void sqs_release() {
    free_queue();
    sqs = CalendarQueues{};
}

void rank(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_RANK, p)) return;
    if (v == V_TERMINATED) return;
    if (v == V_SOUND_IN) {
        raise_error(E_RANK_PLANNED, dorval.current, p);
        return;
    }
    calendar_insert(p);
}

void sqs_out(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_SQS_OUT, p)) return;
    if (v == V_SOUND_IN) calendar_remove(p);
}
