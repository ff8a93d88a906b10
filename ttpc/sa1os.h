// The host operating system of one node: a kernel process ("HOST%02d") that
// drives its controller only through the CNI and the CNI access hooks.
//
// It switches the controller on, waits until it is ready and integrated,
// answers the life-sign challenge once per TDMA round, runs the task table
// at fixed offsets of the cluster cycle (woken by timer interrupt 1) and
// restarts the node after every detected fault: error state, controller_on
// 0, `restart_delay`, then the whole start-up again.
//
// Times: task offsets, `slot_start`, `cycle_length` and `round_length` are
// the MEDL's slot durations (macroticks) summed, used directly as simulated
// time units. `next_task_time` is a 16-bit controller time (the read-time
// hook) and is written into `timer_1_time` in that form.
//
// Lifecycle: `create_host_os` makes the process NEW_PASSIVE; the assembly
// attaches the controller and the application's initialisation task, then
// wakes the process with delay 0. The kernel frees the record.
#pragma once

#include <cstdint>

#include "kernel/dorval.h"

struct Controller;

using HostOperation = void (*)(void *argument);

constexpr uint32_t HOST_TASK_CAPACITY = 10;
constexpr uint32_t HOST_TASK_NAME_LENGTH = 63; // characters, without the terminator
constexpr uint32_t HOST_SLOT_CAPACITY = 512;   // MAX_TRANSMISSION_CYCLE_LENGTH
constexpr uint32_t HOST_MODE_MASK_ALL = 0xFFFFFFFFu;
constexpr double HOST_RESTART_DELAY = 250.0;   // time units spent in the error state
constexpr double HOST_RESET_HOLD = 20.0;       // wait after switching the controller on

// Host states (`HostOs::state`).
enum HostState : int8_t {
    HOST_OFF = 0,          // waits one pass, then resets
    HOST_RESET = 1,        // reset, controller on, wait HOST_RESET_HOLD
    HOST_AWAIT_READY = 2,  // controller initialised? then the initialisation task
    HOST_AWAIT_SYNC = 3,   // life-sign answers until the controller has integrated
    HOST_STARTED = 4,      // start-up hook and the first scheduling
    HOST_FIRST_MODE = 5,   // cluster mode 1: the mode-change goal applies
    HOST_RUNNING = 6,      // any other mode
    HOST_ERROR = 7,        // restart hook (or controller_on 0), then HOST_OFF
};

struct HostTask {
    char name[HOST_TASK_NAME_LENGTH + 1]; // for identification only; always terminated
    uint32_t offset;                      // start, in time units from the start of the cluster cycle
    uint32_t mode_mask;                   // bit m - 1: runs in mode m (mode 0: bit 31)
    HostOperation operation;              // null: a task without code (running it is an error)
    void *argument;                       // handed to `operation`
};

struct HostHook {
    uint32_t enabled; // non-zero: called; never enabled without an operation
    HostOperation operation;
    void *argument;
};

struct HostOs : Process {
    Controller *controller;             // its CNI and MEDL; null until attach_controller
    HostTask init_task;                 // run once per start-up (HOST_AWAIT_READY)
    HostTask tasks[HOST_TASK_CAPACITY]; // periodic tasks, ordered by offset
    uint32_t task_count;                // used entries of `tasks` (0..10)
    HostHook restart_hook;              // called when the error state is entered
    HostHook startup_hook;              // called when a start-up has completed
    uint32_t slot_start[HOST_SLOT_CAPACITY]; // start of each MEDL position within the cycle
    int8_t state;                       // HostState
    uint32_t pending_interrupts;        // host interrupts since the last service
    double restart_delay;               // time spent in the error state (250.0 at every reset)
    double last_activity;               // time of the last task activity (timeout watch)
    uint32_t add_lifesign_tasks;        // 0 or 1: life-sign tasks are added in HOST_AWAIT_READY
    uint32_t required_members;          // mode-change goal: membership count to reach
    uint32_t mode_request;              // mode-change goal: request to write (0: no goal)
    uint32_t interrupt_reporting;       // last flag given to set_interrupt_reporting
    uint32_t current_task;              // index of the next task due
    uint32_t next_task_time;            // 16-bit controller time at which `current_task` is due
    uint32_t retries;                   // remaining waits in HOST_AWAIT_SYNC
    uint32_t cycle_length;              // sum of the slot durations of the cluster cycle
    uint32_t round_length;              // length of the first TDMA round
    uint32_t slot_count;                // MEDL positions in the cluster cycle
    uint32_t round_count;               // TDMA rounds (positions with eor) in the cycle
    uint32_t lifesign_phase;            // offset in a round from which the life-sign task time derives
    uint32_t switched_off;              // 0; 1 between host_switch_off and host_switch_on
    uint32_t restarts;                  // passes through the error state, for reports (the host never reads it)
};

// Allocates and initialises the host as a NEW_PASSIVE process named `name`
// (not copied: it must outlive the process). Every field takes its initial
// value; `last_activity` is the creation time.
HostOs *create_host_os(const char *name);

// Stores the controller and installs host_interrupt (argument: the host) as
// its host interrupt routine.
void attach_controller(HostOs *host, Controller *controller);

// The initialisation task "initialization" with offset 0; kept across resets.
void set_init_task(HostOs *host, HostOperation operation, void *argument);

// Inserts a task before the first one with a greater offset (equal offsets
// keep the order of adding) and returns its index; -1 when 10 tasks exist.
// Names longer than 63 characters are cut.
int add_task(HostOs *host, const char *name, uint32_t offset, uint32_t mode_mask,
             HostOperation operation, void *argument);

// `flag` must be 0 or 1 (assertion of "ttpc/sa1os" otherwise).
void set_lifesign_tasks(HostOs *host, uint32_t flag);

void set_restart_hook(HostOs *host, HostOperation operation, void *argument);
void set_startup_hook(HostOs *host, HostOperation operation, void *argument);
void enable_restart_hook(HostOs *host, uint32_t flag);
void enable_startup_hook(HostOs *host, uint32_t flag);

// In HOST_FIRST_MODE: once at least `required_members` membership flags are
// set and no deferred change is pending, `request` is written as a deferred
// mode-change request (immediate flag 0). The CNI holds a 2-bit mode
// number, so a request above 3 is a broken invariant when it is written.
void set_mode_change_goal(HostOs *host, uint32_t required_members, uint32_t request);

// A changed flag of 1 enables interrupt sources 0, 1, 2, 3, 6 and 7, a
// changed flag of 0 disables them; an unchanged flag does nothing.
void set_interrupt_reporting(HostOs *host, uint32_t flag);

// The node number: role_list.logical_name.slot_position of the MEDL.
uint32_t node_number(const HostOs *host);
// The C-state's mode.
uint32_t current_mode(const HostOs *host);

// Writes `count` data bytes into the message at word address `address` of
// the message area: data byte first_byte + i takes bytes[i]. The caller
// keeps the message inside the message area (asserted).
void write_message(HostOs *host, uint32_t address, uint32_t first_byte, const uint8_t *bytes,
                   uint32_t count);
// Writes 8 ("valid") into the message's status nibble.
void mark_message_valid(HostOs *host, uint32_t address);

// The controller's entry into the host (`argument` is the host): counts the
// interrupt and wakes the host at once. The next pass services it.
void host_interrupt(void *argument);

// ---- the host switched off and on from outside (a scenario) ---------------
// host_switch_off: the host switches its controller off (0 into
// controller_on through the write hook: the controller freezes at its next
// on-check) and stops itself in HOST_OFF: its process leaves the calendar
// and the controller's interrupts no longer reach it, so nothing restarts
// the node.
// No restart hook is called (it is no fall). Call it from another process.
// false, and nothing done, when the host is switched off already.
bool host_switch_off(HostOs *host);
// host_switch_on: a switched-off host starts again at the current time from
// HOST_OFF, as after its restart delay: its next pass resets it, switches
// the controller on and runs the whole start-up. false, and nothing done,
// when the host is not switched off.
bool host_switch_on(HostOs *host);

// ---- parts of the body, exposed for tests ---------------------------------
// Cycle timing from the MEDL (slot_start, slot_count, round_count,
// round_length, cycle_length, lifesign_phase). The walk stops after the first
// position with eot, and after position 511 without one.
void host_cycle_timing(HostOs *host);
// Adds one "lifesign update" task per round (all modes).
void host_add_lifesign_tasks(HostOs *host);
// The waits of state 3 (each an average slot) before the host gives up on
// the integration: 2 x slot_count, or more when that would end before the
// controller's own start-up is over: its listen timeout (startup_timeout
// plus two rounds), its cold start and the wait for the answer (a round and
// startup_timeout more), and one slot.
uint32_t host_integration_waits(const HostOs *host);
// Time from cycle position a to task offset b: b - a when a < b, otherwise
// b + cycle_length - a (a full cycle when they are equal).
uint32_t host_task_distance(const HostOs *host, uint32_t a, uint32_t b);
