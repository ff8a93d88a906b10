// What tolvane-batch prints at the end of a run: the window's result
// captions, one line per node, and the JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/recorders/measurements.h"
#include "app/va1emthr.h"
#include "batch/settings.h"

// The final state of a run: the snapshot of its last step, and what the
// stopped cluster gives.
struct BatchResult {
    EmulationSnapshot snapshot;
    uint32_t node_count = 0;
    uint32_t data_size = 0;
    // membership[i][j]: node i's C-state membership flag of position j, for
    // j < node_count.
    std::vector<std::vector<uint8_t>> membership;
    // host_restarts[i]: how often node i's host restarted it (passes through
    // its error state); reached_application[i]: node i was in APPLICATION at
    // some time of the run.
    std::vector<uint32_t> host_restarts;
    std::vector<uint8_t> reached_application;
    double wall_seconds = 0.0;
    const char *stopped_by = "time"; // "time", "limit" or "scenario"
    bool measured = false;           // --measurements: `measurements` holds the run's figures
    Measurements measurements;
    // The scenario's commands with the times they took effect; empty
    // without --scenario.
    std::optional<ScenarioRun> scenario;
};

// Fills `r` from the stopped `thread` (suspended, so its cluster may be
// read): the snapshot, the configuration, every node's membership, host
// restarts and whether it reached APPLICATION, why the run stopped (the
// fall limit of `o` reached before its time: "limit"; a scenario's stop:
// "scenario"; else "time") and the scenario's commands.
void collect_result(TTolvaneThread *thread, const BatchOptions &o, BatchResult *r);

// The state name without its padding ("APPLICATION", "FREEZE"); "Unknown!"
// for a value that is no state.
std::string state_name(uint32_t state);

// Text block: a header line, the ten captions with their values as the
// window shows them ("-" where it shows "-"), one line per node; then,
// when measured, the measurements (measurement_text).
std::string result_text(const BatchResult &result);

// The JSON object of a run: sim_time_us, node_count, data_size, steps,
// wall_seconds, stopped_by, seed, nodes, results, measurements (only when
// measured: measurement_document), settings, with a scenario its commands
// (`scenario`: one object per command with line, command, time_us,
// took_effect_us, null when it never ran, and note, null unless the command
// found nothing to do), fingerprint. Members keep the order in which they
// are added.
nlohmann::ordered_json result_document(const BatchResult &result, const BatchOptions &options);

// The measurements as text ("Measurements" and one line per figure) and
// as a JSON object; times in microseconds, null (text "-") for never.
std::string measurement_text(const BatchResult &result);
nlohmann::ordered_json measurement_document(const BatchResult &result);

// A document as text with a final line end: the top level and its objects
// one member per line, deeper values on one line.
std::string json_text(const nlohmann::ordered_json &document);

// json_text(result_document(result, options)).
std::string result_json(const BatchResult &result, const BatchOptions &options);

// "[#####.....]  50.0%  5.00 / 10.00 s  1.23e+06 steps/s  ETA 4 s", without
// line end; ETA "?" while the speed is unknown.
std::string progress_line(double now_us, double end_us, double steps_per_second, double sim_per_wall);
