// The simulated TTP/C communication controller: its record, protocol states
// and transition table, creation and INIT processing, the common error and
// interrupt steps, the status update section, the time and life-sign checks
// and the controller's reaction to host writes of `controller_on` and
// `await_command`.
//
// Related headers: ttpc/fp1clock.h (local clock, clock synchronisation,
// timers, watchdog), ttpc/update_1/fp1busg.h (bus guardian), ttpc/fp1slot.h
// (the per-slot protocol) and ttpc/fp1proc.h (the controller process body).
//
// Ownership. `create_controller` allocates one Controller (outside the kernel
// heap; it holds the whole MEDL, about 1.1 MB) and the kernel records of its
// processes. The controller process's destructor frees the Controller; the
// bus guardian process's destructor frees the BusGuardian. The timer and
// watchdog processes own nothing. Every process record carries its own name
// text, so no name points into freed memory while the kernel tears down.
//
// Errors of the simulated controller are never messages: a CNI flag, an
// interrupt and a state change. Every CNI word the controller uses as an
// index is read through a masking getter first, so no value that the fault
// injector can put into a CNI word makes it read or write outside a record.
//
// All operations run on the kernel's thread, one process at a time.
#pragma once

#include <cstdint>

#include "kernel/dorval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1frame.h"
#include "ttpc/medl.h"

struct BusGuardian;

// ---- protocol states ---------------------------------------------------------
// The value is also what `protocol_state` (4 bits) holds. 0, 11 and 13..15
// are no states. Scoped, because PASSIVE is also a kernel process state.
enum class ControllerState : uint8_t {
    INIT = 1,        // initialise from the MEDL
    LISTEN = 2,      // wait for a frame to integrate on, or for the listen timeout
    COLDSTART = 3,   // send cold start frames and wait for an answer
    STARTUP = 4,     // synchronised, sending, in mode 1
    APPLICATION = 5, // synchronised, sending, in an application mode
    READY = 6,       // synchronised, not a member, waiting to send in its own slot
    PASSIVE = 7,     // synchronised, does not send
    AWAIT = 8,       // stopped on host request
    SELFTEST = 9,    // stopped on host request
    FREEZE = 10,     // stopped; waits for controller_on
    DOWNLOAD = 12,   // not supported: entering it freezes the controller
};
constexpr int CONTROLLER_STATE_COUNT = 16; // values 0..15 of the 4-bit field

// The 11-character, blank-padded name of a state value ("INIT       ",
// "APPLICATION"); "Unknown!" for 0, 11 and 13 and above.
const char *controller_state_name(uint32_t value);

// state_transition[from][to]: the change from internal state `from` to `to`
// is permitted. 0, 11 and 13..15 may only go to FREEZE; APPLICATION may not
// go to STARTUP.
extern const bool state_transition[CONTROLLER_STATE_COUNT][CONTROLLER_STATE_COUNT];
// The table entry for two values, each masked to 4 bits first.
bool transition_permitted(uint32_t from, uint32_t to);

// ---- acknowledgement states ----------------------------------------------------
enum class AckState : uint8_t {
    OK = 0,
    SEND = 1,
    CHECK1 = 2,
    CHECK2 = 3,
    ERROR = 4,
    DBL_FAILURE = 5,
};
// "OK         ", "SEND       ", "CHECK1     ", "CHECK2     ",
// "ERROR      ", "DBL_FAILURE"; "Unknown!" for any other value.
const char *ack_state_name(uint32_t value);

// ---- the record ------------------------------------------------------------------
// The host's interrupt entry; it receives only its argument and reads
// interrupt_status itself.
using HostInterrupt = void (*)(void *argument);
using ClockUpdateOperation = void (*)(Controller *controller);
using ClockSetOperation = void (*)(Controller *controller, int channel);
using CorrectionReferenceOperation = void (*)(Controller *controller);

constexpr int CONTROLLER_CHANNEL_COUNT = 2;
constexpr int DEVIATION_RING_SIZE = 4;

struct Controller {
    Cni cni;                                // the whole CNI; cni.owner is this record
    Frame channel_buffer[CONTROLLER_CHANNEL_COUNT]; // send and receive buffer, index = channel
    uint32_t saved_status_update_counter;   // 16 bits: the value after opening the section
    uint32_t update_counter_copy[CONTROLLER_CHANNEL_COUNT]; // 4 bits each (slot protocol)
    ControllerState internal_state;
    AckState ack_state;
    uint32_t first_successor;               // membership position 0..63 (slot protocol)
    uint32_t own_position;                  // membership position 0..63 of the own sending slot
    int32_t deviation_ring[DEVIATION_RING_SIZE]; // averaged deviations of the last four syf slots
    uint32_t deviation_index;               // 0..3: where the next ring entry goes
    int32_t arrival_deviation[CONTROLLER_CHANNEL_COUNT]; // microticks, per channel
    bool pending_interrupt;                 // a deferred interrupt waits for the delivery point
    bool first_arm;                         // set at integration, cleared at the first own slot
    bool role_parameters;                   // role_list.bus_guardian still has to be loaded
    bool sending;                           // the pre-send check of this slot decided to send
    int32_t pending_correction;             // microticks, not yet applied
    LogicalName node_logical_name;          // copy of role_list.logical_name (INIT)
    BusGuardian *bus_guardian;              // the node's guardian
    Channel *channel[CONTROLLER_CHANNEL_COUNT]; // channel 0 (CH1) and channel 1 (CH2)
    // installed operations
    ReceiveCallback receive_callback;       // handed to channel_attach (slot protocol)
    ClockUpdateOperation clock_update_op;   // clock_update
    ClockSetOperation clock_set_op;         // clock_set
    CorrectionReferenceOperation correction_reference_op; // correction_reference_update
    EndCallback end_callback;               // end_of_transmission: drops the guardian request
    HostInterrupt host_interrupt;           // null: nothing is called
    void *host_interrupt_argument;
    double clock_drift;                     // relative oscillator deviation, 0.0 = ideal
    // time bookkeeping, simulated time (microseconds)
    double expected_action_time;            // the local clock reaches the slot's action time
    double correction_reference_time;       // the pending correction is paced from here
    double last_update_time;                // time of the last clock update
    double fractional_carry;                // microseconds of a macrotick not yet counted
    double cold_start_wait_start;
    double reception_start_time[CONTROLLER_CHANNEL_COUNT]; // set by the receive callback
    bool await_wake;                        // an await_command of 65535 wakes the process
    bool frame_wake;                        // a completely received frame wakes the process
    // the slot cycle pass in progress (ttpc/fp1proc), fixed at its start
    uint32_t pass_action_time;              // 16 bits: T, the C-state global time
    uint32_t pass_slot_duration;            // 16 bits: D, the slot's sru_slot_duration
    uint32_t application_entries;           // changes into APPLICATION, for reports (never read)
    Process *process;                       // the controller process (named like the node)
    Process *timer_process[2];              // "<name>: Timer 1", "<name>: Timer 2"
    Process *watchdog_process;              // "<name>: Watch Dog"
    // Last: the table is over a megabyte, and the state above is read on
    // every step, so it stays together on a few pages.
    MedlTable medl;                         // filled by the cluster assembly after creation
};

// Kernel record of each of a controller's four processes.
constexpr int PROCESS_NAME_CAPACITY = 48; // name text with its terminator
constexpr int NODE_NAME_MAX = 31;         // characters of the node name that are kept
struct ControllerProcess : Process {
    Controller *controller;
    int timer;                            // 1 or 2 for a timer process, else 0
    char name_text[PROCESS_NAME_CAPACITY]; // the process's `name`
};

// The controller of one of its processes (the controller, timer or watchdog
// process). For a body: process_controller(current_process()).
Controller *process_controller(Process *process);

// ---- creation and set-up (cluster assembly) --------------------------------------
// Allocates a controller named `name` (the first NODE_NAME_MAX characters
// are kept) with its processes, all NEW_PASSIVE except the bus guardian
// process ("BG - <name>"), which is planned at once with process_wake(0).
// The CNI and the MEDL are zero, the internal state and protocol_state are
// FREEZE, controller_on is 0, the ack state OK; correction reference and
// last update time are now, every other time 0.0; await-wake armed,
// frame-wake not; receive callback, clock operations and end callback
// installed; no host interrupt routine, no channels, drift 0.0. The
// controller process's body is `controller_body` (ttpc/fp1proc.h); it first
// runs when the host writes 65535 into controller_on.
Controller *create_controller(const char *name);
// Stores the channel as channel `index` (0 or 1, asserted).
void attach_channel(Controller *controller, Channel *channel, int index);
void set_clock_drift(Controller *controller, double drift);
// `routine` may be null (then nothing is called).
void set_host_interrupt(Controller *controller, HostInterrupt routine, void *argument);

// Fills the program-wide slots with the controller's operations: every CNI
// access hook (cni_hooks) and the channels' guardian question
// (channel_may_transmit := guardian_permits). The cluster assembly calls it
// first of all; tests that wake processes through CNI writes call it too.
void install_controller_hooks();

// ---- states -------------------------------------------------------------------------
// If the table permits internal state -> `state`, both the internal state
// and protocol_state become `state`; entering FREEZE then writes 0 into
// controller_on through cni_write_controller_on (which wakes the controller
// process when called from another process). A refused change does nothing.
void set_state(Controller *controller, ControllerState state);
// Run at the start of every loop pass: protocol_state h (4 bits) becomes the
// internal state when the table permits it (a plain assignment, FREEZE does
// not write controller_on); otherwise protocol_state is set back.
void adopt_host_state(Controller *controller);

// INIT processing: resets the CNI (cni_reset: controller_on keeps its
// value), sets all 64 silent_slot flags, clears the channel buffers and the
// private protocol state (ack state OK, internal state INIT), copies
// role_list.logical_name into the node logical name and own_logical_name,
// takes the own position from the first slot entry with that name,
// ready_indicator := 10 and set_state(LISTEN).
// Returns 0. A MEDL without such a slot entry (one that check_medl refuses
// with MEDL_NO_OWN_SLOT) cannot run: the search stops after the 512
// entries, own position stays 0, medl_error := 1 and the protocol error
// step freezes the controller; the result is then 1.
int init_processing(Controller *controller);
// MEDL position (0..511) of the first slot control entry whose logical_name
// equals the node logical name; -1 when there is none.
int own_slot_position(const Controller *controller);

// MEDL mode index of the C-state mode: the 5-bit field can hold 31, for
// which the MEDL has no tables (modes 0..30); 31 is taken as mode 0, so
// every table lookup by mode stays inside the MEDL.
int mode_index(const Controller *controller);
// The slot control entry at the C-state MEDL position (9 bits, 0..511) and
// the mode address entry at mode_index and that position.
const SlotControlEntry *current_slot_entry(const Controller *controller);
const ModeAddressEntry *current_address_entry(const Controller *controller);

// ---- errors and interrupts -----------------------------------------------------------
// Run after a flag of the group has been set to 1.
// Protocol: raise source 1, set_state(FREEZE).
// Host: raise source 2, host_life_sign := 0, set_state(PASSIVE).
// Controller: raise source 0, set_state(FREEZE).
void protocol_error_step(Controller *controller);
void host_error_step(Controller *controller);
void controller_error_step(Controller *controller);

// bus_guardian_error := 1 and the protocol error step. The channels'
// blocked callback and the bus guardian's failure call it.
void guardian_violation(Controller *controller);

// Raising source i (0..9, asserted; CniInterrupt) sets interrupt_status[i].
// If interrupt_enable[i] is 1: an immediate source (0, 1, 2, 8, 9) calls
// the host interrupt routine at once; a deferred source (3..7) sets the
// pending interrupt flag. An enable flag of 0 sets only the status flag.
void raise_interrupt(Controller *controller, int source);
// The slot cycle's delivery point: if the pending flag is set, clear it and
// call the host interrupt routine once.
void deliver_pending_interrupt(Controller *controller);

// ---- consistency and life-sign checks --------------------------------------------------
// Each returns 0 when the check passes and 1 when it failed; a failure has
// set consistency_error := 1 and consistency_error_cause, and run the
// controller error step (FREEZE).
// Open: the status_update_counter must be even (cause 0); it is then
// incremented and the new value saved.
int open_status_update(Controller *controller);
// Close: the counter must equal the saved value (cause 0); it is then
// incremented.
int close_status_update(Controller *controller);
// clock_now must equal the C-state global time (cause 1).
int time_check(Controller *controller);
// True when host_life_sign equals the 16-bit complement of
// controller_life_sign. Either way host_life_sign := 0 and
// controller_life_sign := global time AND 0x7fff (a new challenge).
bool host_life_sign_check(Controller *controller);

// ---- host writes (CNI access hook actions) ----------------------------------------------
// Installed in cni_hooks; called by the cni_write_* operations only after the
// stored value changed, with the new value.
// controller_on: process_wake of the controller process with delay 0 (the
// cni write then sets protocol_state to FREEZE for 65535).
void controller_on_written(Controller *controller, uint32_t value);
// await_command: for 65535 with the await-wake armed, process_wake(0).
void await_command_written(Controller *controller, uint32_t value);

// ---- implemented by the slot protocol (ttpc/fp1slot.cpp) --------------------------------
// The receive callback that create_controller installs as receive_callback
// and that the slot protocol hands to channel_attach: copies the frame into
// channel_buffer[channel_index]; at the start of a reception marks it
// corrupted (1), records reception_start_time and the arrival deviation
// against expected_action_time (us_to_microticks_truncated); at the end wakes
// the controller process when the frame-wake is armed and the frame is
// complete (2).
void receive_frame(Controller *receiver, uint32_t channel_index, int phase, const Frame *frame);

// ---- guardian glue -------------------------------------------------------------------------
// End-of-transmission callback: drops the guardian's transmit request.
void end_of_transmission(Controller *sender);
// The channels' guardian question: may_transmit of the sender's guardian
// (true when the sender has no guardian).
bool guardian_permits(Controller *sender, uint32_t channel_index);
