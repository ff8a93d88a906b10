// Processes: the step, the suspensions and the operations one process
// applies to another.
//
// Rules this kernel keeps beyond the plain state table:
// - A kernel error raised while a body runs sends that process back to
//   sim_step at once (see raise_error); it stays where it was, ACTIVE, and
//   sim_step resumes an ACTIVE process at the head just like a PLANNED one,
//   right after the call that raised.
// - A body that returns is ended as if it had called end_process.
// - The suspensions take the current process out of the calendar wherever it
//   is (normally at the head), so a body that took itself out with sqs_out
//   cannot make them unlink some other process.
// - A delay that is not a number is refused like a negative one, so that
//   the calendar stays sorted and time never decreases.
#include "kernel/calendar_queue.h"
#include "kernel/kernel_state.h"

#include <cstdlib>

KernelState dorval = {0.0, nullptr, nullptr, nullptr, false, false, KernelError{0, nullptr, nullptr},
                      256 * 1024};

namespace {

bool valid_delay(double del_t) { return del_t >= 0.0; } // false for NaN too

// calendar_insert, out of line: for the rare branches of the suspensions,
// whose normal path then needs no registers of its own.
[[gnu::noinline]] void insert_out_of_line(Process *p) { calendar_insert(p); }

// hold's answer to a delay below 0 or not a number, out of line for the same
// reason: out of the calendar and still ACTIVE, only a wake brings the
// process back, and it then continues after the hold.
[[gnu::noinline]] void refuse_hold(Process *c) {
    if (c->sqs_seq != 0) calendar_remove(c);
    raise_error(E_HOLD_DELAY, c, c);
}

// The first code of every process, on its own stack.
void process_entry() {
    Process *p = dorval.current;
    p->body(p);
    end_process();
}

} // namespace

void sim_init() {
    if (dorval.in_step) kernel_fatal("sim_init() called from a process body");
    if (dorval.registry != nullptr) sim_cleanup();
    // Cleared after the teardown: a disposal refused there must not fail the
    // first step of the new lifetime.
    dorval.error_flag = false;
    dorval.in_step = false;

    DynMem *heap = kernel_new<DynMem>();
    heap->name = "Heap";
    heap->type = KIND_DYN_MEM;
    heap->self = heap;
    dorval.registry = heap;

    Process *cal = kernel_new<Process>();
    cal->name = "Calendar";
    cal->type = KIND_PROCESS;
    cal->self = cal;
    cal->state = TERMINATED;
    cal->evtime = 0.0;
    dorval.calendar = cal;

    dorval.now = 0.0;
    dorval.current = nullptr;
    sqs_release();
}

bool sim_step() {
    if (dorval.in_step) kernel_fatal("sim_step() called from a process body");
    Process *const cal = dorval.calendar;
    if (cal == nullptr) kernel_fatal("sim_step() called before sim_init()");
    dorval.in_step = true;
    Process *const p = calendar_first();
    dorval.current = p;
    if (p == nullptr) {
        dorval.in_step = false;
        raise_error(E_CALENDAR_EMPTY, nullptr, nullptr);
        return false;
    }
    dorval.now = p->evtime;
    // NEW_PLANNED: the fresh context starts the body; PLANNED (or ACTIVE,
    // after an error in its last step): it resumes where it left off. The
    // process ends the step itself (back_to_sim_step) and hands back the
    // result.
    p->state = ACTIVE;
    calendar_prefetch_next(p);
    return coro_switch_in(&p->context);
}

double sim_time() { return dorval.now; }

Process *current_process() { return dorval.current; }

void sim_set_stack_size(uint64_t bytes) { dorval.stack_bytes = bytes; }

Process *inic_process(Process *record, ProcessBody body) {
    if (body == nullptr) {
        raise_error(E_INIC_PROCESS_BODY, dorval.current, nullptr);
        return nullptr;
    }
    if (record == nullptr) return nullptr;
    inic_link(record);
    record->type = KIND_PROCESS;
    record->body = body;
    record->suc_in_sqs = record->pred_in_sqs = nullptr;
    record->state = NEW_PASSIVE;
    record->evtime = 0.0;
    record->sqs_seq = 0;
    record->hashed_name = nullptr;
    record->name_hash = 0;
    record->sqs_id = static_cast<uint32_t>(sqs.processes);
    sqs_reserve(++sqs.processes);
    coro_create(&record->context, dorval.stack_bytes, process_entry);
    return record;
}

uint8_t state(Process *p) {
    if (refuse(check_process(p), E_STATE, p)) return TERMINATED;
    return p->state;
}

void cancel(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_CANCEL, p)) return;
    if (v == V_TERMINATED) return raise_error(E_CANCEL_TERMINATED, dorval.current, p);
    if (p == dorval.current) return raise_error(E_CANCEL_ACTIVE, dorval.current, p);
    if (v != V_SOUND_IN) return raise_error(E_CANCEL_NOT_PLANNED, dorval.current, p);
    calendar_remove(p);
    p->state = p->state == NEW_PLANNED ? NEW_PASSIVE : PASSIVE;
}

void reactivate_delay(Process *p, double del_t) {
    const Verdict v = check_process(p);
    if (refuse(v, E_REACTIVATE, p)) return;
    if (v == V_TERMINATED) return raise_error(E_REACTIVATE_TERMINATED, dorval.current, p);
    if (p == dorval.current) return raise_error(E_REACTIVATE_ACTIVE, dorval.current, p);
    if (!valid_delay(del_t)) return raise_error(E_REACTIVATE_DELAY, dorval.current, p);
    if (v == V_SOUND_IN) {
        calendar_replan(p, dorval.now + del_t);
    } else {
        p->evtime = dorval.now + del_t;
        calendar_insert(p);
    }
    p->state = (p->state == NEW_PASSIVE || p->state == NEW_PLANNED) ? NEW_PLANNED : PLANNED;
}

void hold(double del_t) {
    if (!dorval.in_step) kernel_fatal("hold() called outside a process body");
    Process *const c = dorval.current;
    if (!valid_delay(del_t)) return refuse_hold(c);
    c->evtime += del_t;
    // Normally still first in the calendar; it moves to its new place at the
    // next operation on the calendar.
    if (c->sqs_seq != 0)
        sqs.held = c;
    else
        insert_out_of_line(c);
    c->state = PLANNED;
    back_to_sim_step(c, false);
}

void passivate() {
    if (!dorval.in_step) kernel_fatal("passivate() called outside a process body");
    Process *const c = dorval.current;
    c->state = PASSIVE;
    if (c->sqs_seq != 0) calendar_remove(c);
    back_to_sim_step(c, false);
}

void end_process() {
    if (!dorval.in_step) kernel_fatal("end_process() called outside a process body");
    Process *const c = dorval.current;
    c->state = TERMINATED;
    if (c->sqs_seq != 0) calendar_remove(c);
    back_to_sim_step(c, true);
    std::abort(); // a TERMINATED process is never switched in again
}
