// The Dorval kernel: a process-oriented discrete-event simulation core.
//
// Objects: dynamic memory objects ('M'), links ('L'), heads ('H') and
// processes ('P') share one header with a validity mark (`self`) and an entry
// in the registry ring of live objects, so that every pointer handed to the
// kernel can be classified (NULL, wrong value, defective, sound) and the whole
// simulation can be torn down in one pass (`sim_cleanup`, creation order).
//
// Processes: coroutines in simulated time (double, microseconds). The
// calendar orders planned processes by `evtime`; equal times keep insertion
// order (first in, first out), so a run repeats exactly. Planning at or after
// the last planned time costs O(1); any other planning O(log n) for n planned
// processes; taking a process out O(1) (amortised; kernel/calendar_queue.h).
//
// Every process runs on a stack of its own (with a guard page below it). A
// body starts at its first activation, resumes right after the suspension
// that stopped it, never returns (one that does is ended as by
// `end_process`), and fetches its record again with `current_process` after
// every suspension. Bodies leave the floating-point rounding mode alone (the
// switch does not carry it).
//
// Errors: numbered codes 0..130 with one message each (`kernel_error_text`).
// A kernel error raised during a step ends the step at once (`sim_step`
// returns false); outside a step it is only recorded. The process that
// raised it stays where it was (ACTIVE, normally still at the head of the
// calendar) and at its next activation continues right after the call that
// raised, which has had no effect.
//
// Single-threaded: one global kernel state, no locks. `sim_init` comes before
// every other operation of a kernel lifetime, `sim_cleanup` ends it; neither
// may be called from a process body.
#pragma once

#include <cstdint>

struct DynMem;
struct Link;
struct Head;
struct Process;

using Destructor = void (*)(DynMem *object);
using ProcessBody = void (*)(Process *process);

// Kind characters stored in `DynMem::type`.
constexpr char KIND_DYN_MEM = 'M';
constexpr char KIND_LINK = 'L';
constexpr char KIND_HEAD = 'H';
constexpr char KIND_PROCESS = 'P';

// Common header of every kernel object.
struct DynMem {
    const char *name;      // not owned; set by the creator, must outlive the object; null = unnamed
    char type;             // kind character
    DynMem *self;          // points to the object once initialised ("wrong value" otherwise)
    DynMem *registry;      // the "Heap" record while registered, else null
    DynMem *reg_next;      // next in the registry ring, null when not registered
    DynMem *reg_prev;      // previous in the registry ring, null when not registered
    Destructor destructor; // called just before the memory is freed; may be null
};

struct Link : DynMem {
    Link *suc;  // next link in the list    } all null when in no list,
    Link *pred; // previous link in the list} all set when in one
    Head *head; // head whose list holds it }
};

struct Head : Link {
    Link *p_first; // first link, null when empty
    Link *p_last;  // last link, null when empty
    uint32_t lq;   // number of links in the list
};

// Saved execution context of a process; owned by the kernel (kernel/coro.h).
struct ProcessContext {
    void *stack_base;    // mapping that holds the guard page and the stack
    uint64_t stack_size; // usable bytes above the guard page
    void (*entry)();     // what the coroutine runs first
    void *fiber;         // saved stack position to resume at (at first: the start of the body)
};

enum ProcessState : uint8_t {
    NEW_PASSIVE = 0, // initialised, never run, not in the calendar
    NEW_PLANNED = 1, // never run, in the calendar; activation calls `body`
    PLANNED = 2,     // has run, suspended, in the calendar
    ACTIVE = 3,      // running now
    PASSIVE = 4,     // has run, suspended, not in the calendar
    TERMINATED = 5,  // finished; never runs again
};

// Process record. The creator allocates the whole record (this part followed
// by its own owner data) with `kernel_alloc` and hands it to `inic_process`;
// `dispose_process` (or `sim_cleanup`) frees it. The kernel never touches the
// owner data. Derived owner records must be trivially destructible.
//
// Layout: records start on a cache line (kernel_alloc), and the fields that
// every step reads or writes (from context.fiber on, 128 bytes in) share the
// record's third line with the first 8 bytes of owner data.
struct Process : Link {
    ProcessBody body;       // never null
    Process *suc_in_sqs;    // both set (to the "Calendar" record) while planned,
    Process *pred_in_sqs;   // both null otherwise
    ProcessContext context; // kernel-private
    double evtime;          // time at which the process is (or was last) planned; set it only while not planned
    uint64_t sqs_seq;       // kernel-private: planning number of its calendar entry, 0 when not planned
    uint32_t sqs_slot;      // kernel-private: where its calendar entry stands while planned
    uint32_t sqs_id;        // kernel-private: its creation number, the index of its calendar node
    uint8_t state;          // ProcessState
    // A cache for whoever follows the run step by step (the fingerprint of
    // the activations reads it after every step): `name_hash` is its hash of
    // the name `hashed_name` pointed to, 0 when there is none yet. The
    // kernel only clears both.
    const char *hashed_name;
    uint64_t name_hash;
};

// Error record.
struct KernelError {
    uint8_t code;     // index into the kernel error table
    Process *process; // current process when raised, or null
    DynMem *object;   // object concerned, or null
};

constexpr int KERNEL_ERROR_COUNT = 131;

// ---- memory -------------------------------------------------------------
// Zero-filled storage from the free store for a kernel object record of
// `size` bytes; `sim_cleanup` and the disposal operations give it back.
// Writes "Not enough memory\n" to stderr and exits with status 1 on failure.
void *kernel_alloc(uint64_t size);

template <class T> T *kernel_new() { return static_cast<T *>(kernel_alloc(sizeof(T))); }

// ---- Part of the kernel that runs the calendar ---------------------------
void sim_init();
bool sim_step();
double sim_time();
Process *current_process();

// Initialises a caller-allocated record as a NEW_PASSIVE process and
// registers it. Null record -> null; null body -> error 45, null.
Process *inic_process(Process *record, ProcessBody body);
// Plans p at its `evtime` as it stands; one that is not a number goes behind
// every number (and behind earlier such times).
void rank(Process *p);
void sqs_out(Process *p);
uint8_t state(Process *p);
void cancel(Process *p);
void reactivate_delay(Process *p, double del_t);

// Suspensions: only from the body of the current process (called anywhere
// else they end the program with a message on stderr: there is no step to
// go back to). `hold` and `reactivate_delay` refuse a delay below 0 or not
// a number (errors 41, 113).
void hold(double del_t);
void passivate();
[[noreturn]] void end_process();

// ---- objects and the registry -------------------------------------------
DynMem *inic_dyn_mem(DynMem *record);
Link *inic_link(Link *record);
void mem_in(DynMem *object);
void mem_out(DynMem *object);
void out(Link *link);
void clear(Head *head);
void dispose_dyn_mem(DynMem *object);
void dispose_link(Link *link);
void dispose_head(Head *head);
void dispose_process(Process *process);
void sim_cleanup();

// ---- errors --------------------------------------------------------------
void raise_error(uint8_t code, Process *process, DynMem *object);
void take_error(KernelError *destination);
// Message of a kernel error code (each ends with one blank); "" out of range.
const char *kernel_error_text(int code);

// ---- tuning --------------------------------------------------------------
// Usable stack bytes given to each process created from now on (rounded up to
// whole pages; a guard page is added below). Default 256 KiB.
void sim_set_stack_size(uint64_t bytes);
