// The fault-space scan: every single-bit fault of the target node's CNI
// areas and of the channels' frame CRCs, at every instant of a window, each
// run as one experiment against the fault-free golden run of the same
// cluster.
//
// Experiments start from the golden run's own state at their instant: the
// golden run (the kernel stepped on this thread, no stepping thread) is
// copied by fork() into a child process, which applies the one fault and
// runs on until its state equals the golden run's again at a check instant
// (masked) or until its horizon, when it is classified (Outcome). The
// golden run's digests, restarts and message data that the children
// compare with come from a scout: one more child that runs the golden run
// ahead over the chunk's whole reach first.
//
// An instant t means: after every step before t, before any step at t; a
// fault "at t" is applied there, exactly where a scenario's "at t flip ..."
// acts in a tolvane-batch run (its process was planned before any other for
// time t). The state "at" a check instant is taken the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Outcome classes, by increasing severity (the worst class of a group of
// experiments is the largest value). README "Fault-space scan" gives each
// rule.
enum Outcome : uint8_t {
    OUTCOME_MASKED = 0,
    OUTCOME_LATENT = 1,
    OUTCOME_DETECTED_REINTEGRATED = 2,
    OUTCOME_DETECTED = 3,
    OUTCOME_VALUE_FAILURE = 4,
    OUTCOME_PROPAGATED = 5,
    OUTCOME_CLUSTER_FAILURE = 6,
    OUTCOME_RUN_ERROR = 7, // a kernel error, stalled time or a crash stopped the experiment
    OUTCOME_COUNT = 8,
};
const char *outcome_name(Outcome outcome); // "masked", "latent", "detected-reintegrated", ...

enum ScanArea : uint8_t { AREA_STATUS = 0, AREA_CONTROL = 1, AREA_MESSAGE = 2, AREA_CRC = 3 };
const char *area_name(ScanArea area); // "status", "control", "message", "crc"

enum ScanEffect : uint8_t { EFFECT_CLEAR = 0, EFFECT_SET = 1, EFFECT_FLIP = 2 };

// One bit that a fault may hit.
struct FaultSite {
    ScanArea area;
    uint32_t word;      // CNI word (status, control, message) or channel 0 / 1 (crc)
    uint32_t bit;       // bit in the CNI word, or in the 16-bit CRC
    std::string field;  // "protocol_state", "membership[2]", "msg3.data1", "CH1.crc"
    uint32_t field_bit; // bit within the field (a message byte: 0..7)
};

struct ScanSettings {
    int32_t target = 0;
    bool areas[4] = {true, true, true, true};
    ScanEffect effect = EFFECT_FLIP;
    int64_t from_us = -1;      // first instant; -1: the first whole microsecond after start-up
    int64_t to_us = -1;        // end of the window (excluded); -1: one cluster cycle after from
    int64_t step_us = 1;
    double horizon_rounds = 20.0;
    uint64_t sample = 0;       // 0: every experiment; else this many, drawn with `seed`
    uint64_t seed = 1;
    uint32_t chunk_instants = 40;
    bool prune = true;         // def/use pruning
    uint64_t prune_check = 200; // about this many merged members also run whole, drawn with `seed`
};

// What the golden run tells before any experiment: the window and its grid.
struct ScanPlan {
    uint32_t nodes = 0;
    uint32_t data_size = 0;
    double startup_us = 0.0;   // every node in APPLICATION after the step at this time
    int64_t first_us = 0;      // the first whole microsecond after start-up
    int64_t cycle_us = 0;      // one cluster cycle of the target node's MEDL
    int64_t from_us = 0, to_us = 0, step_us = 1;
    double round_us = 0.0;     // one TDMA round as the evaluation counts it: nodes x 250
    double horizon_us = 0.0;   // horizon_rounds x round_us
    std::vector<FaultSite> sites;
    std::vector<int64_t> instants;       // the window's instants
    // The experiments: (instant index, site index), in instant order then
    // site order; all of them, or the drawn sample.
    std::vector<std::pair<uint32_t, uint32_t>> experiments;
    std::vector<uint32_t> chunk_first;   // per chunk, its first experiment
    uint64_t space = 0;                  // instants x sites
};

// One experiment's (or one class's) result.
struct ScanRow {
    int64_t instant = 0;
    uint32_t site = 0;
    Outcome outcome = OUTCOME_MASKED;
    uint64_t weight = 1;         // experiments it stands for (its class, with itself)
    uint64_t fell = 0;           // bit j: node j fell (its host restarted) within the horizon
    uint64_t value_nodes = 0;    // bit j: node j held message data other than the golden run's
    double stop_us = 0.0;        // where the experiment ended (a check instant), or the access
    uint64_t steps = 0;          // kernel steps the experiment ran (0: decided without running)
    int64_t representative = -1; // instant of the experiment that stands for this one (pruned), else -1
    std::string how;             // "run", "merged" (stands with its representative), "no-change", "check"
};

// Reads the cluster in the current directory and plans the scan; false
// with `error` ("--from 500: ...") when the settings cannot be used.
bool plan_scan(const ScanSettings &settings, ScanPlan *plan, std::string *error);

// Runs chunk `chunk` of the plan in this process (the kernel must not
// exist); the rows in experiment order, pruned members and check rows
// included.
std::vector<ScanRow> run_chunk(const ScanSettings &settings, const ScanPlan &plan, uint32_t chunk);

// The scenario lines that give experiment (instant, site) to tolvane-batch:
// the fault at its instant; "" for a fault a scenario cannot give (set or
// clear of a CRC bit).
std::string scenario_fault_line(const ScanSettings &settings, const ScanPlan &plan, int64_t instant, uint32_t site);
// The end of an experiment's horizon: the first check instant at or after
// instant + horizon.
double horizon_end(const ScanPlan &plan, int64_t instant);

// "1,3" for nodes 1 and 3, "-" for none.
std::string node_list_text(uint64_t nodes);

// Rows as text, one a line, tab-separated (the chunk exchange format).
std::string rows_text(const std::vector<ScanRow> &rows);
bool parse_rows(const std::string &text, std::vector<ScanRow> *rows, std::string *error);
