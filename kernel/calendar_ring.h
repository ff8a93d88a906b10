// The calendar: a ring of planned processes through suc_in_sqs/pred_in_sqs,
// ascending by evtime, FIFO among equal times. The "Calendar" record holds
// the first process in suc_in_sqs and the last in pred_in_sqs.
//
// Insert and remove without the pointer checks, for the kernel's own use on
// processes it knows to be sound (kernel/*.cpp only). Inline: they are on
// the path of every step.
#pragma once

#include "kernel/kernel_state.h"

// p must not be in the calendar.
inline void calendar_insert(Process *p) {
    Process *const cal = dorval.calendar;
    Process *const first = cal->suc_in_sqs;
    if (first == nullptr) {
        p->suc_in_sqs = p->pred_in_sqs = p;
        cal->suc_in_sqs = cal->pred_in_sqs = p;
        return;
    }
    const double t = p->evtime;
    Process *const last = cal->pred_in_sqs;
    // `after` becomes p's predecessor: the last process whose time is not
    // later than p's, so p goes behind every equal time (FIFO). Walking back
    // from the tail stops at the same place as walking forward from the head
    // to the first later time, since the ring is sorted; the common case
    // (not earlier than the last) stops at once.
    Process *after = last;
    while (after->evtime > t) {
        if (after == first) {
            // Earlier than everything: p becomes the first.
            p->suc_in_sqs = first;
            p->pred_in_sqs = last;
            first->pred_in_sqs = p;
            last->suc_in_sqs = p;
            cal->suc_in_sqs = p;
            return;
        }
        after = after->pred_in_sqs;
    }
    Process *const before = after->suc_in_sqs;
    p->pred_in_sqs = after;
    p->suc_in_sqs = before;
    after->suc_in_sqs = p;
    before->pred_in_sqs = p;
    if (after == last) cal->pred_in_sqs = p;
}

// p must be in the calendar.
inline void calendar_remove(Process *p) {
    Process *const cal = dorval.calendar;
    if (p->suc_in_sqs == p) {
        cal->suc_in_sqs = cal->pred_in_sqs = nullptr;
    } else {
        p->pred_in_sqs->suc_in_sqs = p->suc_in_sqs;
        p->suc_in_sqs->pred_in_sqs = p->pred_in_sqs;
        if (cal->suc_in_sqs == p) cal->suc_in_sqs = p->suc_in_sqs;
        if (cal->pred_in_sqs == p) cal->pred_in_sqs = p->pred_in_sqs;
    }
    p->suc_in_sqs = p->pred_in_sqs = nullptr;
}
