// tolvane-batch's options and how they reach the emulation thread.
//
// Every option's default is the window's control default, and every value
// goes through the window's conversion (one slot = 250 time units, one TDMA
// round = node_count slots, the burst-size cap), applied in the window's
// order, so that a batch run is the window's run with those settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"

class TTolvaneThread;

constexpr double SLOT_TIME_UNITS = 250.0;
constexpr uint32_t BURST_SIZE_CAP = 1000;

struct BatchOptions {
    double time_s = 10.0;           // --time: simulated seconds
    bool faults = true;             // --faults on|off: "Enable Fault Injection"
    int32_t target = 0;             // --target: "Target Node"
    bool target_given = false;
    TargetAreas areas{true, true, true, false}; // --areas
    double period_rounds = 4.0;     // --period: "Stream Period [rounds]"
    double deviance_rounds = 0.5;   // --deviance: "Stream Deviance [rounds]"
    double burst_length_slots = 1.0; // --burst-length: "Burst Length [slots]"
    int32_t burst_size = 100;       // --burst-size: "Burst size [bits]", before the cap
    uint8_t effect = 2;             // --effect: 0 clear, 1 set, 2 flip
    int32_t limit = 100000;         // --limit: "Effective faults limit", 0 = none
    uint32_t seed = FAULT_INJECTOR_SEED; // --seed: the fault injector's stream, 1 .. 2^32 - 1
    std::string json;               // --json FILE, "-" = stdout; empty: none
    std::string scenario;           // --scenario FILE; empty: none
    bool progress = false;          // --progress / --no-progress
    std::string vcd;                // --vcd FILE: waveform timeline; empty: none
    double vcd_from_s = 0.0;        // --vcd-from: window start, simulated seconds
    double vcd_to_s = -1.0;         // --vcd-to: window end; negative: the end of the run
    bool vcd_window_given = false;  // --vcd-from or --vcd-to seen
    bool measurements = false;      // --measurements: the protocol's figures in the output
    std::string observe;            // --observe FILE: the observation log (app/state_digest.h); empty: none
    bool progress_given = false;
};

enum ParseOutcome { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_ERROR };

// Parses argv[1..argc-1] ("--name value" or "--name=value"). On
// PARSE_ERROR `error` holds a one-line reason without line end.
ParseOutcome parse_options(int argc, const char *const *argv, BatchOptions *options, std::string *error);

// Every option's name without its dashes ("time", ..., "measurements",
// "help"): an argument "--NAME" with another name is refused as unknown.
std::vector<std::string_view> option_names();

// One line (without line end) for every option value that the window's
// rules turn into another one: a burst size above the cap or negative, a
// negative period, deviance or burst length; each says what is used.
std::vector<std::string> option_notes(const BatchOptions &options);

// The usage text (several lines, ending with a line end).
const char *usage_text();

// "status,control,message" style, in that order; "none" when empty.
std::string areas_text(TargetAreas areas);
// "clear", "set", "flip".
const char *effect_text(uint8_t effect);

// ---- the window's conversions --------------------------------------------------
double rounds_to_time_units(double rounds, uint32_t node_count); // rounds x n x 250
double slots_to_time_units(double slots);                        // slots x 250
// The burst-size rule: v x b taken as unsigned 32 bits above 1000 gives
// 1000 / b (so a negative entry gives 1000).
uint32_t capped_burst_size(int32_t value, uint32_t bits_per_injection);

// The four masks and the six-entry target table; they must outlive the run
// (the injector holds the table by reference).
struct FaultTargets {
    FaultMask status_mask, control_mask, message_mask, register_mask;
    TargetEntry table[TARGET_TABLE_SIZE];
};

// Builds the masks for node_count / data_size and fills the table's masks.
void build_fault_targets(FaultTargets *targets, uint32_t node_count, uint32_t data_size);

// Binds the table to the target node of `thread`'s cluster and applies every
// setting in the window's start-up order (target weights and
// SetFaultTargets, effect, the burst-size cap, stream period, stream
// deviance, enable, burst size, burst length), sets target_node, FStepLength
// 0, the fault injector's seed and the stop condition (time and fall limit).
// Before the thread first runs.
void apply_options(TTolvaneThread *thread, FaultTargets *targets, const BatchOptions &options,
                   uint32_t node_count);
