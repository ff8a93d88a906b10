// The calendar: a ring of planned processes through suc_in_sqs/pred_in_sqs,
// ascending by evtime, FIFO among equal times. The "Calendar" record holds
// the first process in suc_in_sqs and the last in pred_in_sqs.
//
// Beside the ring runs a skip index: SQS_INDEX_LEVELS sparser lists of
// planned processes in ring order. Level i is a null-terminated doubly linked
// list through sqs_index[i], whose first and last the Calendar record's own
// sqs_index[i] holds. A process may be on the lowest `sqs_height` levels
// (drawn once, at inic_process, with chance 1/4 per further level); while it
// is on them, `sqs_linked` equals its height, otherwise 0. Each level is a
// subsequence of the ring (and of the level below), so a search may drop
// from a level to the one below, and finally to the ring, at the process it
// stopped at.
//
// The index is built lazily. Appending behind the last (the common case)
// leaves the process off the index, so a calendar whose processes only ever
// go to the end (constant delays) never pays for it. A search of the index
// walks the ring from where the index left it, and puts every process it
// walks over that is off the index on it. An insertion elsewhere thus costs
// O(log n) expected for n planned processes, plus one step for each process
// it is the first to walk over since that one was appended (at most one such
// step per append). A removal costs O(1) expected (the levels it is on).
//
// A time that is not a number (only `rank` by hand can bring one) counts as
// later than every number and equal to every other such time, so that the
// order stays total (the index needs one) and the ring stays sorted: such a
// time always goes behind the last, and for a number t the processes not
// later than t are exactly those with `evtime <= t`.
//
// Insert and remove without the pointer checks, for the kernel's own use on
// processes it knows to be sound (kernel/*.cpp only). Inline, but for the
// search of the index: they are on the path of every step.
#pragma once

#include <cmath>

#include "kernel/kernel_state.h"

// Processes that an insertion visits back from the tail before it searches
// the index: when the new time lies close to the end (and in a small
// calendar) that finds the place sooner.
constexpr int SQS_TAIL_VISITS = 8;

// Height of the next process created: k further levels with chance 4^-k
// (capped), from a fixed sequence, so that every run builds the same index.
inline uint8_t sqs_draw_height() {
    uint64_t z = ++dorval.heights_drawn * 0x9e3779b97f4a7c15u; // splitmix64
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    int height = 0;
    while (height < SQS_INDEX_LEVELS && (z & 3u) == 0) {
        ++height;
        z >>= 2;
    }
    return static_cast<uint8_t>(height);
}

// Links p into the ring between `after` and its successor.
inline void ring_link_after(Process *after, Process *p) {
    Process *const before = after->suc_in_sqs;
    p->pred_in_sqs = after;
    p->suc_in_sqs = before;
    after->suc_in_sqs = p;
    before->pred_in_sqs = p;
}

// The rarer parts, out of line (calendar.cpp) so that the common path stays
// short and needs no room on the stack: inserting p (t = its time, a number
// earlier than the last's) through the index, and taking p off the index.
void calendar_insert_by_index(Process *p, double t);
void sqs_index_unlink(Process *p);

// p must not be in the calendar (and so off the index).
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
    if (last->evtime <= t || std::isnan(t)) {
        ring_link_after(last, p);
        cal->pred_in_sqs = p;
        return;
    }
    // From here on t is a number earlier than the last's time. p goes behind
    // the last process whose time is not later than t: behind every equal
    // time (FIFO). (In a ring shorter than the walk back, the walk may come
    // round to the last again, which is later than t and so never taken.)
    Process *after = last->pred_in_sqs;
    for (int visits = 1; visits < SQS_TAIL_VISITS && !(after->evtime <= t); ++visits) after = after->pred_in_sqs;
    if (after->evtime <= t) {
        ring_link_after(after, p);
        return;
    }
    calendar_insert_by_index(p, t);
}

// p must be in the calendar. Its sqs_index fields keep stale values; nothing
// reads them until it is on the index again.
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
    if (p->sqs_linked != 0) sqs_index_unlink(p);
}
