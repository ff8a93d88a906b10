// The kernel error table and the error mechanism.
//
// One line per code; the code is the index. The table keeps the rows of list,
// queue, activation and statistics operations that this kernel does not
// have, so that every code keeps its number and its message. Every message
// ends with one blank (the stepping thread shows it as is).
#include "kernel/kernel_state.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Nothing ties a row to its number except its position: the compiler ignores the numbers in the
// comments, so a row inserted or removed in the middle shifts every later message while the E_
// constants in kernel_state.h stay where they are. Rows reached through raise_refusal must stand
// in the order NULL, defective, wrong value: E_CLEAR is 12, so clear() reports 12, 13 or 14. The
// statistics rows 116 to 130 run defective, wrong value, NULL instead, so none of their groups can
// serve as a base there.
const char *const error_table[] = {
    /*   0 */ "Error in first(): input pointer has NULL value ",
    /*   1 */ "Error in first(): pointed input object is defective ",
    /*   2 */ "Error in first(): input pointer has wrong value ",
    /*   3 */ "Error in last(): input pointer has NULL value ",
    /*   4 */ "Error in last(): pointed input object is defective ",
    /*   5 */ "Error in last(): input pointer has wrong value ",
    /*   6 */ "Error in empty(): input pointer has NULL value ",
    /*   7 */ "Error in empty(): pointed input object is defective ",
    /*   8 */ "Error in empty(): input pointer has wrong value ",
    /*   9 */ "Error in cardinal(): input pointer has NULL value ",
    /*  10 */ "Error in cardinal(): pointed input object is defective ",
    /*  11 */ "Error in cardinal(): input pointer has wrong value ",
    /*  12 */ "Error in clear(): input pointer has NULL value ",
    /*  13 */ "Error in clear(): pointed input object is defective ",
    /*  14 */ "Error in clear(): input pointer has wrong value ",
    /*  15 */ "Error in out(): input pointer has NULL value ",
    /*  16 */ "Error in out(): pointed input object is defective ",
    /*  17 */ "Error in out(): input pointer has wrong value ",
    /*  18 */ "Error in into(): input pointer p_link has NULL value ",
    /*  19 */ "Error in into(): pointed input object p_link is defective ",
    /*  20 */ "Error in into(): input pointer p_link has wrong value ",
    /*  21 */ "Error in into(): input pointer p_head has NULL value ",
    /*  22 */ "Error in into(): pointed input object p_head is defective ",
    /*  23 */ "Error in into(): input pointer p_link has wrong value ",
    /*  24 */ "Error in into(): input object is already in a list ",
    /*  25 */ "Error in follow(): input pointer p_what has NULL value ",
    /*  26 */ "Error in follow(): pointed input object p_what is defective ",
    /*  27 */ "Error in follow(): input pointer p_what has wrong value ",
    /*  28 */ "Error in follow(): input pointer p_where has NULL value ",
    /*  29 */ "Error in follow(): pointed input object p_where is defective ",
    /*  30 */ "Error in follow(): input pointer p_where has wrong value ",
    /*  31 */ "Error in follow(): input object p_what is already in a list ",
    /*  32 */ "Error in follow(): input object p_where is not in a list ",
    /*  33 */ "Error in precede(): input pointer p_what has NULL value ",
    /*  34 */ "Error in precede(): pointed input object p_what is defective ",
    /*  35 */ "Error in precede(): input pointer p_what has wrong value ",
    /*  36 */ "Error in precede(): input pointer p_where has NULL value ",
    /*  37 */ "Error in precede(): pointed input object p_where is defective ",
    /*  38 */ "Error in precede(): input pointer p_where has wrong value ",
    /*  39 */ "Error in precede(): input object p_what is already in a list ",
    /*  40 */ "Error in precede(): input object p_where is not in a list ",
    /*  41 */ "Error in hold(): wrong value of parameter 'del_t' ",
    /*  42 */ "Error in wait(): input pointer has NULL value ",
    /*  43 */ "Error in wait(): pointed input object is defective ",
    /*  44 */ "Error in wait(): input pointer has wrong value ",
    /*  45 */ "Error in inic_process(): input pointer to the program has NULL value ",
    /*  46 */ "Error in dispose_dyn_mem(): input pointer has NULL value ",
    /*  47 */ "Error in dispose_dyn_mem(): pointed input object is defective ",
    /*  48 */ "Error in dispose_dyn_mem(): input pointer has wrong value ",
    /*  49 */ "Error in dispose_link(): input pointer has NULL value ",
    /*  50 */ "Error in dispose_link(): pointed input object is defective ",
    /*  51 */ "Error in dispose_link(): input pointer has wrong value ",
    /*  52 */ "Error in dispose_head(): input pointer has NULL value ",
    /*  53 */ "Error in dispose_head(): pointed input object is defective ",
    /*  54 */ "Error in dispose_head(): input pointer has wrong value ",
    /*  55 */ "Error in dispose_process(): input pointer has NULL value ",
    /*  56 */ "Error in dispose_process(): pointed input object is defective ",
    /*  57 */ "Error in dispose_process(): input pointer has wrong value ",
    /*  58 */ "Error in dispose_process(): pointed process is not terminated ",
    /*  59 */ "Error in mem_out(): input pointer has NULL value ",
    /*  60 */ "Error in mem_out(): pointed input object is defective ",
    /*  61 */ "Error in mem_out(): input pointer has wrong value ",
    /*  62 */ "Error in mem_in(): input pointer has NULL value ",
    /*  63 */ "Error in mem_in(): pointed input object is defective ",
    /*  64 */ "Error in mem_in(): input pointer has wrong value ",
    /*  65 */ "Error in rank(): input pointer has NULL value ",
    /*  66 */ "Error in rank(): pointed input object is defective ",
    /*  67 */ "Error in rank(): input pointer has wrong value ",
    /*  68 */ "Error in rank(): process is already planned ",
    /*  69 */ "Error in sqs_out(): input pointer has NULL value ",
    /*  70 */ "Error in sqs_out(): pointed input object is defective ",
    /*  71 */ "Error in sqs_out(): input pointer has wrong value ",
    /*  72 */ "Error in sqs_out(): calendar is empty ",
    /*  73 */ "Error in state(): input pointer has NULL value ",
    /*  74 */ "Error in state(): pointed input object is defective ",
    /*  75 */ "Error in state(): input pointer has wrong value ",
    /*  76 */ "Error in idle(): input pointer has NULL value ",
    /*  77 */ "Error in idle(): pointed input object is defective ",
    /*  78 */ "Error in idle(): input pointer has wrong value ",
    /*  79 */ "Error in idle(): pointed process is terminated ",
    /*  80 */ "Error in evtime(): input pointer has NULL value ",
    /*  81 */ "Error in evtime(): pointed input object is defective ",
    /*  82 */ "Error in evtime(): input pointer has wrong value ",
    /*  83 */ "Error in evtime(): pointed process is terminated ",
    /*  84 */ "Error in cancel(): input pointer has NULL value ",
    /*  85 */ "Error in cancel(): pointed input object is defective ",
    /*  86 */ "Error in cancel(): input pointer has wrong value ",
    /*  87 */ "Error in cancel(): pointed process is not planned ",
    /*  88 */ "Error in cancel(): pointed process must not be ACTIVE ",
    /*  89 */ "Error in cancel(): pointed process is terminated ",
    /*  90 */ "Error in activate_at(): input pointer has NULL value ",
    /*  91 */ "Error in activate_at(): pointed process is defective ",
    /*  92 */ "Error in activate_at(): input pointer has wrong value ",
    /*  93 */ "Error in activate_at(): wrong value of parameter 't' ",
    /*  94 */ "Error in activate_at(): pointed process is already planned ",
    /*  95 */ "Error in activate_at(): pointed process must not be ACTIVE ",
    /*  96 */ "Error in activate_at(): pointed process is terminated ",
    /*  97 */ "Error in activate_delay(): input pointer has NULL value ",
    /*  98 */ "Error in activate_delay(): pointed process is defective ",
    /*  99 */ "Error in activate_delay(): input pointer has wrong value ",
    /* 100 */ "Error in activate_delay(): wrong value of parameter 'del_t' ",
    /* 101 */ "Error in activate_delay(): pointed process is already planned ",
    /* 102 */ "Error in activate_delay(): pointed process must not be ACTIVE ",
    /* 103 */ "Error in activate_delay(): pointed process is terminated ",
    /* 104 */ "Error in reactivate_at(): input pointer has NULL value ",
    /* 105 */ "Error in reactivate_at(): pointed process is defective ",
    /* 106 */ "Error in reactivate_at(): input pointer has wrong value ",
    /* 107 */ "Error in reactivate_at(): input pointer has wrong value ",
    /* 108 */ "Error in reactivate_at(): pointed process must not be ACTIVE ",
    /* 109 */ "Error in reactivate_at(): pointed process is terminated ",
    /* 110 */ "Error in reactivate_delay(): input pointer has NULL value ",
    /* 111 */ "Error in reactivate_delay(): pointed process is defective ",
    /* 112 */ "Error in reactivate_delay(): input pointer has wrong value ",
    /* 113 */ "Error in reactivate_delay(): wrong value of parameter 'del_t' ",
    /* 114 */ "Error in reactivate_delay(): pointed process must not be ACTIVE ",
    /* 115 */ "Error in reactivate_delay(): pointed process is terminated ",
    /* 116 */ "Error in head_statistics_on(): pointed object is defective ",
    /* 117 */ "Error in head_statistics_on(): input pointer has wrong value ",
    /* 118 */ "Error in head_statistics_on(): input pointer has NULL value ",
    /* 119 */ "Error in head_statistics_off(): pointed object is defective ",
    /* 120 */ "Error in head_statistics_off(): input pointer has wrong value ",
    /* 121 */ "Error in head_statistics_off(): input pointer has NULL value ",
    /* 122 */ "Error in inic_head_statistics():pointed object is defective ",
    /* 123 */ "Error in inic_head_statistics(): input pointer has wrong value ",
    /* 124 */ "Error in inc_head_statistics(): input pointer has NULL value ",
    /* 125 */ "Error head_statistics_status(): pointed object is defective ",
    /* 126 */ "Error in head_statistics_status(): input pointer has wrong value ",
    /* 127 */ "Error in head_statistics_status(): input pointer has NULL value ",
    /* 128 */ "Error in head_statistics(): pointed object is defective ",
    /* 129 */ "Error in head_statistics(): input pointer has wrong value ",
    /* 130 */ "Error in head_statistics(): input pointer has NULL value ",
};

// Keeps the bound used by kernel_error_text equal to the real number of rows, 131 for the codes 0
// to 130. With a larger constant the lookup would read past the end; with a smaller one the last
// messages would come back empty. It checks only the count: two swapped rows, or one added and
// another dropped, still compile.
static_assert(sizeof(error_table) / sizeof(error_table[0]) == KERNEL_ERROR_COUNT);

} // namespace

// The result points to a string literal, so it stays valid for the whole program and the caller
// must not free it. No kernel state is read, so a code copied out earlier can be looked up without
// holding a lock.
const char *kernel_error_text(int code) {
    // An unknown code gives an empty string rather than null, so the result can be printed or
    // joined without a test. Code 130 still finds its message, while 131 and -1 do not. A uint8_t
    // code can reach 255, so the upper bound matters even for codes taken from a KernelError.
    if (code < 0 || code >= KERNEL_ERROR_COUNT) return "";
    return error_table[code];
}

// Records the error and, outside a step, simply returns, so the calling operation has to leave by
// itself. Inside a step control leaves from here, and other processes may run before the call
// comes back; an operation must therefore not raise while its lists or rings are half changed. The
// `process` argument is only recorded: the switch at the end always uses dorval.current.
void raise_error(uint8_t code, Process *process, DynMem *object) {
    // There is one slot and no queue: a second error raised before take_error replaces the first.
    // The pointers are stored without ownership, so they do not keep the process or the object
    // alive until somebody reads the record.
    dorval.error = KernelError{code, process, object};
    // Must be set before the switch below, because back_to_sim_step passes the negated flag on as
    // the result of the step. Set any later, the failed step would be reported as a successful
    // one.
    dorval.error_flag = true;
    // During a step the raising process goes back to sim_step at once, right
    // where it stands: still ACTIVE, and still at the head of the calendar
    // unless the failing operation had already taken it out (hold with a
    // negative delay). When it is activated again it continues here, and the
    // operation that raised returns without effect.
    if (dorval.in_step) back_to_sim_step(dorval.current, false);
}

// Acknowledges the last error. The flag is not tested here, so a caller that needs to know whether
// an error is pending has to look before the call.
void take_error(KernelError *destination) {
    // A null destination is allowed and drops the error unread. Otherwise the record is copied
    // whole, so a later raise_error cannot change what the caller holds.
    if (destination != nullptr) *destination = dorval.error;
    // Only the flag falls; the record itself stays in dorval.error. A second call without a new
    // error in between would hand out the same code and pointers again.
    dorval.error_flag = false;
}

// Turns a failed pointer check into the matching row of the operation's three. If dispose_link
// gets a pointer whose `self` field does not point back to it, check_dyn_mem answers V_WRONG, and
// base 49 becomes code 51. The process recorded is the one activated last, which is null right
// after sim_init.
void raise_refusal(Verdict v, uint8_t base, DynMem *object) {
    // The cases are spelled out because the enum and the table are ordered differently: V_WRONG is
    // 1 but adds 2, V_DEFECTIVE is 2 but adds 1. Computing base + v would swap the two messages.
    switch (v) {
    case V_NULL: raise_error(base, dorval.current, nullptr); return;
    // The `self` test has passed by now, so the object can be recorded; only its pointer fields
    // disagree, for example a link with `suc` set and `head` null. The sum is an int, hence the
    // cast; the highest base among the constants, 110, gives at most 112 and fits.
    case V_DEFECTIVE: raise_error(static_cast<uint8_t>(base + 1), dorval.current, object); return;
    case V_WRONG: raise_error(static_cast<uint8_t>(base + 2), dorval.current, nullptr); return;
    // Sound and terminated verdicts raise nothing. `refuse` filters them out before calling, so
    // only a direct call gets here. Operations for which a terminated process is an error raise a
    // code of their own, since dispose_process needs exactly that verdict to go on.
    default: return;
    }
}

// For misuse after which the kernel cannot continue, such as sim_cleanup called from a process
// body or an object registered before sim_init. Unlike raise_error it never returns, so callers
// need no path behind it.
void kernel_fatal(const char *what) {
    // The newline is added here, so `what` is passed without one. Standard error is not fully
    // buffered, so the message does not depend on a flush that abort need not perform.
    std::fprintf(stderr, "Dorval kernel: %s\n", what);
    // Ends the program without running exit handlers or destructors, so no cleanup code gets to
    // touch the kernel in its present state. kernel_out_of_memory differs: it leaves through
    // exit(1), which does run them.
    std::abort();
}
