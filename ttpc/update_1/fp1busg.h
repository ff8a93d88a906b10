// The bus guardian: an independent window timer per node that lets the node
// transmit only inside a window it opens after the controller arms it.
//
// One arming: BG_ARMED -(transmit request)-> BG_START_TIMING -(slot
// offset)-> BG_ENABLED (window open) -(slot duration)-> BG_DISABLED
// -(remaining round)-> BG_ARMED, where the next request is expected within
// the arm phase. Every violation fails the guardian with its code: the
// window closes, the state becomes BG_NODE_FAILURE and the controller
// freezes with bus_guardian_error (guardian_violation).
//
// Ownership: create_guardian allocates the record and its process record;
// the process's destructor frees the record. A guardian on its own times
// every duration x as d(x) = x x (1 + drift) microseconds (drift 0.0, a test
// may change it); a controller's guardian counts its durations in macroticks
// of that controller's local clock instead (its `delay` operation), and
// follows the clock's correction steps and drift jumps
// (guardian_clock_moved, guardian_clock_stretched), so that its windows stay
// where the controller's own schedule puts its frames.
#pragma once

#include <cstdint>

#include "kernel/dorval.h"
#include "ttpc/medl.h"

struct Controller;

enum BusGuardianState : uint8_t {
    BG_INIT = 0,         // reset
    BG_CONFIG = 1,       // no parameter set loaded
    BG_ARMED = 2,        // waiting for the transmit request, for at most the arm phase
    BG_START_TIMING = 3, // request received; waiting the slot offset
    BG_ENABLED = 4,      // window open for the slot duration
    BG_DISABLED = 5,     // window closed for the remaining round
    BG_NODE_FAILURE = 6, // failed; silences the node
};
constexpr int BUS_GUARDIAN_STATE_COUNT = 7;

// What the window shows for a state: its label and colour (0..255 each).
struct BgColour {
    uint8_t red, green, blue;
};
// "Init", "Conf", "Arm", "St.Tim", "Enab.", "Dis.", "N.Fail"; "" for a value
// above 6.
const char *bus_guardian_state_label(uint32_t state);
// 192,192,192 / 192,192,192 / 64,192,255 / 255,255,0 / 0,255,0 / 255,176,0 /
// 255,0,0; 192,192,192 for a value above 6.
BgColour bus_guardian_state_colour(uint32_t state);

// Error codes (`error_code`).
enum BusGuardianError : uint8_t {
    BG_ERROR_NONE = 0,
    BG_ERROR_NOT_ARMED = 3,     // the request is raised while the state is not BG_ARMED
    BG_ERROR_NO_REQUEST = 4,    // the arm phase ends without a request
    BG_ERROR_NO_CHANNEL = 5,    // the request is raised while the channel mask is 0
    BG_ERROR_WINDOW = 6,        // dropped outside BG_ENABLED, or still raised at the close
};

struct BusGuardian;
// Raise (1) or drop (0) the transmit request; 0 success, 1 error.
using GuardianRequestOperation = int (*)(BusGuardian *guardian, int value);
// A guardian duration (a MEDL value) as a delay in simulated microseconds.
using GuardianDelayOperation = double (*)(const BusGuardian *guardian, uint32_t duration);

struct BusGuardian {
    Controller *controller;         // the guarded controller (null: failures reach no one)
    BusGuardianState state;
    uint32_t arm_phase;             // 16 bits, microseconds
    uint32_t slot_offset;           // 16 bits, microseconds
    uint32_t slot_duration;         // 16 bits, microseconds
    uint32_t remaining_round;       // 16 bits, microseconds
    uint32_t transmit_request;      // 1 bit
    uint32_t configuring;           // 1 bit: 1 while a parameter set is being loaded
    uint32_t channel_mask;          // 2 bits: bit c enables channel c; every load sets 3
    uint32_t open_mask;             // channels of the current window
    uint32_t error_code;            // 3 bits, BusGuardianError
    uint32_t error_state;           // 4 bits: the state in which it failed
    uint32_t window_open;           // 1 bit: transmission permitted now
    bool failed;
    GuardianRequestOperation request; // guardian_request
    Process *process;               // the bus guardian process
    double drift;                   // scales every guardian delay by (1 + drift)
    GuardianDelayOperation delay;   // guardian_delay, or the controller's clock
    bool timed_hold;                // the process holds for a duration (not woken by a request)
};

struct BusGuardianProcess : Process {
    BusGuardian *guardian;
    char name_text[48]; // the process's `name`
};

// Allocates a guardian with its process (named `name`; at most 47
// characters kept), NEW_PASSIVE, reset, drift 0.0, request and
// guardian_delay installed, no controller. The caller attaches the
// controller and starts the process.
BusGuardian *create_guardian(const char *name);

// State BG_INIT; the four durations, request, channel mask, open mask,
// error code, error state, window open and failed 0; configuring 1.
void reset_guardian(BusGuardian *guardian);
// Setting configuring to 1 while it is 0 clears the window open bit;
// setting it to 0 while it is 1 sets the state to BG_ARMED; setting it to
// its current value does nothing.
void set_configuring(BusGuardian *guardian, uint32_t value);
// Reset, the four durations := the set's values masked to 16 bits, channel
// mask 3, configuring 0 (state BG_ARMED). Does not wake the process.
void load_guardian_params(BusGuardian *guardian, const BusGuardianParams *set);

// value 1 raises, 0 drops (any non-zero value counts as 1).
//  - equal to the current request: nothing changes, the result is value
//    (raising twice reports an error without failing the guardian);
//  - raise: channel mask 0 fails with 5, a state other than BG_ARMED with 3;
//  - drop: a state other than BG_ENABLED fails with 6;
//  - a failure gives 1, else 0; a successful raise in BG_ARMED wakes the
//    guardian process with delay 0, so that the arm phase ends at once.
int guardian_request(BusGuardian *guardian, int value);

// error state := state, error code := code, request 0, window closed,
// failed, state BG_NODE_FAILURE; then guardian_violation of the controller.
void guardian_fail(BusGuardian *guardian, int code);

// True when the window is open and bit `channel` (0 or 1) of the open mask
// is set.
bool may_transmit(const BusGuardian *guardian, uint32_t channel);

// d(x) = x x (1 + drift) microseconds.
double guardian_delay(const BusGuardian *guardian, uint32_t duration);

// The clock that times the guardian has stepped ahead by `shift_us`
// microseconds of simulated time (behind when negative): a duration the
// process is waiting out ends that much earlier (at once when it would lie
// behind now). A wake by a request is left as it is.
void guardian_clock_moved(BusGuardian *guardian, double shift_us);
// The clock that times the guardian now runs slower by `stretch` (a drift
// jump): the rest of a duration the process is waiting out takes `stretch`
// times as long.
void guardian_clock_stretched(BusGuardian *guardian, double stretch);

// The guardian of one guardian process.
BusGuardian *process_guardian(Process *process);
// The bus guardian process body: a loop over the state (see the header
// comment); a wait of a state that the state has left meanwhile continues
// with the loop.
void guardian_body(Process *process);
