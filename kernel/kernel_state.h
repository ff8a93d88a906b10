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

// The codes the kernel raises, by the row of the error table (errors.cpp)
// that holds their message. An operation whose pointer check can refuse has
// its first code here; `refuse` adds 1 for a defective object and 2 for a
// wrong value.
enum KernelErrorCode : uint8_t {
    E_CLEAR = 12,
    E_OUT = 15,
    E_HOLD_DELAY = 41,
    E_INIC_PROCESS_BODY = 45,
    E_DISPOSE_DYN_MEM = 46,
    E_DISPOSE_LINK = 49,
    E_DISPOSE_HEAD = 52,
    E_DISPOSE_PROCESS = 55,
    E_DISPOSE_PROCESS_LIVE = 58,
    E_MEM_OUT = 59,
    E_MEM_IN = 62,
    E_RANK = 65,
    E_RANK_PLANNED = 68,
    E_SQS_OUT = 69,
    E_CALENDAR_EMPTY = 72,
    E_STATE = 73,
    E_CANCEL = 84,
    E_CANCEL_NOT_PLANNED = 87,
    E_CANCEL_ACTIVE = 88,
    E_CANCEL_TERMINATED = 89,
    E_REACTIVATE = 110,
    E_REACTIVATE_DELAY = 113,
    E_REACTIVATE_ACTIVE = 114,
    E_REACTIVATE_TERMINATED = 115,
};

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
// Sound and terminated verdicts are decided inline (every planning checks
// its process); the errors out of line.
void raise_refusal(Verdict v, uint8_t base, DynMem *object);
inline bool refuse(Verdict v, uint8_t base, DynMem *object) {
    if (v >= V_TERMINATED) return false;
    raise_refusal(v, base, object);
    return true;
}

// Ends the running step: the running process `c` goes back to sim_step,
// which returns false if an error is flagged. The step's own epilogue runs
// here, on the process's side, so that sim_step's switch is its last call.
inline void back_to_sim_step(Process *c, bool for_good) {
    dorval.in_step = false;
    coro_switch_out(&c->context, for_good, !dorval.error_flag);
}

// Memory on whole 64-byte lines (`bytes` rounded up), not filled; the one
// place where the kernel asks for memory. Ends the program through
// kernel_out_of_memory when there is none.
void *line_alloc(uint64_t bytes);
// Writes "Not enough memory\n" to stderr and exits with status 1.
[[noreturn]] void kernel_out_of_memory();

// Ends the program with a message on stderr: for calls that would otherwise
// jump into a context that does not exist (a suspension outside a process
// body, a teardown from inside one).
[[noreturn]] void kernel_fatal(const char *what);
