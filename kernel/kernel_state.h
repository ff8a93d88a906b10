// The kernel's one global state and the pointer checks shared by its
// operations (kernel/*.cpp only).
#pragma once

#include "kernel/coro.h"
#include "kernel/dorval.h"

struct KernelState {
    double now;             // current simulated time
    Process *current;       // process activated last; null after sim_init
    Process *calendar;      // the "Calendar" record (the queues themselves: calendar_queue.h)
    DynMem *registry;       // the "Heap" record; its reg_next is the oldest live object
    bool in_step;           // a process body is running
    bool error_flag;        // an error was recorded and not yet taken
    KernelError error;      // the last recorded error
    uint64_t stack_bytes;   // usable stack of processes created from now on
};

extern KernelState dorval;

// Classification of a pointer handed to the kernel. SOUND_IN means
// registered (dynamic memory), in a list (link), non-empty (head) or in the
// calendar (process); SOUND_OUT the opposite.
enum Verdict : uint8_t { V_NULL, V_WRONG, V_DEFECTIVE, V_TERMINATED, V_SOUND_IN, V_SOUND_OUT };

inline Verdict check_dyn_mem(const DynMem *o) {
    if (o == nullptr) return V_NULL;
    if (o->self != o) return V_WRONG;
    const int set = (o->registry != nullptr) + (o->reg_next != nullptr) + (o->reg_prev != nullptr);
    return set == 3 ? V_SOUND_IN : set == 0 ? V_SOUND_OUT : V_DEFECTIVE;
}

inline Verdict check_link(const Link *l) {
    const Verdict v = check_dyn_mem(l);
    if (v < V_SOUND_IN) return v;
    const int set = (l->suc != nullptr) + (l->pred != nullptr) + (l->head != nullptr);
    return set == 3 ? V_SOUND_IN : set == 0 ? V_SOUND_OUT : V_DEFECTIVE;
}

inline Verdict check_head(const Head *h) {
    const Verdict v = check_link(h);
    if (v < V_SOUND_IN) return v;
    const int set = (h->p_first != nullptr) + (h->p_last != nullptr);
    return set == 2 ? V_SOUND_IN : set == 0 ? V_SOUND_OUT : V_DEFECTIVE;
}

inline Verdict check_process(const Process *p) {
    const Verdict v = check_link(p);
    if (v < V_SOUND_IN) return v;
    if (p->state == TERMINATED) return V_TERMINATED;
    const int set = (p->suc_in_sqs != nullptr) + (p->pred_in_sqs != nullptr);
    return set == 2 ? V_SOUND_IN : set == 0 ? V_SOUND_OUT : V_DEFECTIVE;
}

// Raises the error that a NULL, wrong-value or defective verdict leads to and
// returns true; returns false for every other verdict. The codes of one
// operation follow one another in the table: NULL `base`, defective
// `base + 1`, wrong value `base + 2`. With NULL and wrong value no object is
// recorded (it cannot be trusted), with defective the object itself.
bool refuse(Verdict v, uint8_t base, DynMem *object);

// Ends the running step: the running process `c` goes back to sim_step,
// which returns false if an error is flagged. The step's own epilogue runs
// here, on the process's side, so that sim_step's switch is its last call.
inline void back_to_sim_step(Process *c, bool for_good) {
    dorval.in_step = false;
    coro_switch_out(&c->context, for_good, !dorval.error_flag);
}

// Ends the program with a message on stderr: for calls that would otherwise
// jump into a context that does not exist (a suspension outside a process
// body, a teardown from inside one).
[[noreturn]] void kernel_fatal(const char *what);
