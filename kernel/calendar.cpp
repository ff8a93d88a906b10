// The checked calendar operations, and the calendar's skip index.
#include "kernel/calendar_ring.h"

namespace {

// Puts q on each of its levels behind update[i] (null: at the front), where
// q belongs when update[i] is the last process on level i before q in ring
// order; q then takes that place in `update`.
void sqs_index_link(Process *cal, Process *q, Process **update) {
    for (int i = 0; i < q->sqs_height; ++i) {
        Process *const prev = update[i];
        Process *const next = (prev != nullptr ? prev : cal)->sqs_index[i].next;
        q->sqs_index[i].prev = prev;
        q->sqs_index[i].next = next;
        (prev != nullptr ? prev : cal)->sqs_index[i].next = q;
        (next != nullptr ? next : cal)->sqs_index[i].prev = q;
        update[i] = q;
    }
    q->sqs_linked = q->sqs_height;
}

} // namespace

void calendar_insert_by_index(Process *p, double t) {
    Process *const cal = dorval.calendar;
    Process *const first = cal->suc_in_sqs;
    // update[i]: the last process on level i not later than t (null: none);
    // each level's search goes on from the place the level above stopped at.
    Process *update[SQS_INDEX_LEVELS];
    Process *after = nullptr;
    for (int i = SQS_INDEX_LEVELS - 1; i >= 0; --i) {
        for (Process *n = (after != nullptr ? after : cal)->sqs_index[i].next; n != nullptr && n->evtime <= t;
             n = n->sqs_index[i].next)
            after = n;
        update[i] = after;
    }
    if (after == nullptr && !(first->evtime <= t)) {
        // Earlier than everything: p becomes the first.
        ring_link_after(cal->pred_in_sqs, p);
        cal->suc_in_sqs = p;
    } else {
        // The walk starts at the first when no level had a place for p; it
        // ends before the last, which is later than p. Whatever it walks
        // over that is off the index goes on it.
        if (after == nullptr) {
            after = first;
            sqs_index_link(cal, first, update);
        }
        for (Process *n = after->suc_in_sqs; n->evtime <= t; n = n->suc_in_sqs) {
            if (n->sqs_linked != n->sqs_height) sqs_index_link(cal, n, update);
            after = n;
        }
        ring_link_after(after, p);
    }
    sqs_index_link(cal, p, update);
}

void sqs_index_unlink(Process *p) {
    Process *const cal = dorval.calendar;
    for (int i = 0; i < p->sqs_linked; ++i) {
        Process *const prev = p->sqs_index[i].prev;
        Process *const next = p->sqs_index[i].next;
        (prev != nullptr ? prev : cal)->sqs_index[i].next = next;
        (next != nullptr ? next : cal)->sqs_index[i].prev = prev;
    }
    p->sqs_linked = 0;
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
