/*
 * Turns a finished emulation run into text, JSON and a progress line. collect_result comes first,
 * with the thread suspended, and copies the cluster's final state into a BatchResult; the
 * formatters then work from that record and do not touch the thread. result_text and
 * result_document render the same record side by side, both adding measurements only when
 * `measured` is set and scenario data only when a scenario is present. JSON is built as an ordered
 * document and then written by layout, which decides the line breaks. Times that never happened
 * travel as non-finite doubles and become "-" in text and null in JSON. progress_line stands apart
 * and needs only the numbers passed to it.
 */
#include "batch/report.h"

#include <cmath>
#include <cstdio>

#include "app/cluster.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

std::string fixed2(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Microseconds in fixed notation to the nanosecond ("100000.150", never
// "1e+05"): every time of the run is a sum of drifting macroticks, whose
// last digits say nothing; the JSON holds the exact values.
std::string microseconds(double value)
{
    // Without this test printf would write "nan" or "inf" here. time_text does its own test first,
    // so its callers see "-" and not this word.
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Gives one reintegration class as a percentage of all counted reintegrations, without a percent
// sign: 3 out of 8 gives "37.50".
std::string reintegration_share(const EmulationSnapshot &s, int counter)
{
    const uint32_t count = s.evaluation_counters[COUNTER_REINT];
    // With no reintegrations the division would be 0.0 / 0.0, a NaN; the dash matches the one
    // result_text shows for the count itself.
    if (count == 0) return "-";
    return fixed2(double(s.evaluation_counters[counter]) / double(count) * 100.0);
}

// The script's command list leads; effect_times and notes are matched to it by index and may be
// shorter, so each index is checked before use.
nlohmann::ordered_json scenario_document(const ScenarioRun &run)
{
    using nlohmann::ordered_json;
    ordered_json commands = ordered_json::array();
    for (size_t i = 0; i < run.script.commands.size(); ++i) {
        const ScenarioCommand &c = run.script.commands[i];
        ordered_json command;
        command["line"] = c.line;
        command["command"] = c.text;
        command["time_us"] = c.time;
        const double took = i < run.effect_times.size() ? run.effect_times[i] : SCENARIO_NOT_RUN;
        // NaN marks a command that did not take effect. result_text skips the same NaNs when it
        // counts the commands that ran, so text and JSON agree.
        command["took_effect_us"] = std::isnan(took) ? ordered_json(nullptr) : ordered_json(took);
        // A missing note and an empty note are treated alike: both are written as null.
        const bool noted = i < run.notes.size() && !run.notes[i].empty();
        command["note"] = noted ? ordered_json(run.notes[i]) : ordered_json(nullptr);
        commands.push_back(std::move(command));
    }
    return commands;
}

} // namespace

std::string state_name(uint32_t state)
{
    // Only blanks at the end are removed. The empty() test in the loop must come first, because
    // back() on an empty string is undefined.
    std::string name = controller_state_name(state);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

namespace {

uint32_t host_restarts(const BatchResult &r, uint32_t node)
{
    // A node beyond the end of the vector counts as 0 restarts instead of being read out of range.
    return node < r.host_restarts.size() ? r.host_restarts[node] : 0;
}

bool reached_application(const BatchResult &r, uint32_t node)
{
    // A node without an entry counts as not having reached APPLICATION, so never_in_application
    // would list it.
    return node < r.reached_application.size() && r.reached_application[node] != 0;
}

// The names of the nodes that were never in APPLICATION during the run.
std::vector<std::string> never_in_application(const BatchResult &r)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < r.node_count; ++i)
        if (!reached_application(r, i)) names.emplace_back(controller_name(i));
    return names;
}

} // namespace

// From ClusterRecord on, this reads the live cluster directly, so the caller must have suspended
// the thread. wall_seconds, measured and measurements are not touched here and have to be filled
// in separately.
void collect_result(TTolvaneThread *thread, const BatchOptions &o, BatchResult *r)
{
    // The snapshot has to be copied before the stop reason is worked out below, which compares its
    // `now` with the run time.
    thread->CopySnapshot(&r->snapshot);
    r->node_count = node_count();
    r->data_size = data_size();
    // The thread is suspended: the cluster may be read now.
    Cluster &cluster = thread->ClusterRecord();
    // assign overwrites old contents as well as setting the size, so a reused BatchResult starts
    // again from an n by n table of zeros.
    r->membership.assign(r->node_count, std::vector<uint8_t>(r->node_count, 0));
    r->host_restarts.assign(r->node_count, 0);
    r->reached_application.assign(r->node_count, 0);
    for (uint32_t i = 0; i < r->node_count; ++i) {
        r->host_restarts[i] = cluster.hosts[i].os->restarts;
        // The entry count is reduced to a flag. A node that was in APPLICATION once and later left
        // it still counts as having reached it, whatever its final state is.
        r->reached_application[i] = cluster.controllers[i]->application_entries != 0 ? 1 : 0;
        // Row i is node i's own view, taken from its own controller, so the rows of two nodes may
        // differ.
        const uint32_t *cstate = cni_cstate(&cluster.controllers[i]->cni);
        for (uint32_t j = 0; j < r->node_count; ++j) r->membership[i][j] = uint8_t(cstate_get_membership(cstate, int(j)));
    }
    // A limit of 0 means that no fall limit applies; without this test every run would count as
    // having reached it.
    const bool limit_reached = o.limit != 0 && cluster.fault_results.fall_count >= uint32_t(o.limit);
    // time_s is in seconds and `now` in microseconds, hence the 1e6. With a limit of 5 and a time
    // of 10 s, the fifth fall at 4000000 us gives "limit"; if the run got as far as 10000000 us,
    // it gives "time".
    r->stopped_by = limit_reached && r->snapshot.now < o.time_s * 1e6 ? "limit" : "time";
    // Tested last so that a scenario's stop overrides both other reasons.
    if (thread->ScenarioStopped()) r->stopped_by = "scenario";
    // The scenario run is copied, so the result keeps its own commands and times. Without a
    // scenario the optional is left as it was, which is empty in a fresh result.
    if (thread->Scenario() != nullptr) r->scenario = *thread->Scenario();
}

std::string result_text(const BatchResult &r)
{
    const EmulationSnapshot &s = r.snapshot;
    char line[160];
    std::string text;
    std::snprintf(line, sizeof line, "Simulation Time: %s us (%llu kernel steps, %.3f s wall, stopped by %s)\n",
                  microseconds(s.now).c_str(), static_cast<unsigned long long>(s.steps), r.wall_seconds, r.stopped_by);
    text += line;
    const uint32_t count = s.evaluation_counters[COUNTER_REINT];
    // The values are turned into strings first so that counts, percentages and dashes can share
    // one print loop. The order here is the order of the printed rows.
    const std::pair<const char *, std::string> rows[] = {
        {"Fall:", std::to_string(s.evaluation_counters[COUNTER_FALL])},
        {"Did not fall:", std::to_string(s.evaluation_counters[COUNTER_NO_FALL])},
        {"Succesfull %:", fixed2(s.fault_effect_ratio * 100.0)},
        {"Injections:", std::to_string(s.evaluation_counters[COUNTER_INJECTIONS])},
        {"(0 .. n/2>", reintegration_share(s, COUNTER_REINT_HALF)},
        {"(n/2 + 1 .. n>", reintegration_share(s, COUNTER_REINT_ROUND)},
        {"more than n", reintegration_share(s, COUNTER_REINT_LATE)},
        {"count", count == 0 ? std::string("-") : std::to_string(count)},
        {"FP", std::to_string(s.further_counters[COUNTER_FP])},
        {"CF", std::to_string(s.further_counters[COUNTER_CF])},
    };
    for (const auto &[caption, value] : rows) {
        // The caption is an argument and not part of the format, so the percent sign in one of the
        // captions is printed as it stands.
        std::snprintf(line, sizeof line, "%-16s%s\n", caption, value.c_str());
        text += line;
    }
    for (uint32_t i = 0; i < r.node_count; ++i) {
        std::string members;
        // One character per position: flags 1, 1, 0, 1 become "1101".
        for (const uint8_t flag : r.membership[i]) members += flag ? '1' : '0';
        std::snprintf(line, sizeof line, "%s  %-11s  bus guardian %-6s  membership %s  restarts %u\n",
                      controller_name(i), state_name(s.node_states[i]).c_str(),
                      bus_guardian_state_label(s.bus_guardian_states[i]), members.c_str(), host_restarts(r, i));
        text += line;
    }
    const std::vector<std::string> never = never_in_application(r);
    // The line is left out altogether when all nodes reached APPLICATION.
    if (!never.empty()) {
        text += "Never reached APPLICATION:";
        for (size_t k = 0; k < never.size(); ++k) {
            text += k == 0 ? " " : ", ";
            text += never[k];
        }
        text += "\n";
    }
    if (r.measured) text += measurement_text(r);
    if (r.scenario) {
        size_t ran = 0;
        // Counts the times that are not NaN. The total printed beside it comes from the script, so
        // three commands with one NaN among their times give "2 of 3".
        for (const double t : r.scenario->effect_times) ran += std::isnan(t) ? 0 : 1;
        text += "Scenario " + r.scenario->script.file + ": " + std::to_string(ran) + " of " +
                std::to_string(r.scenario->script.commands.size()) + " commands took effect\n";
    }
    return text;
}

namespace {

// Microseconds as JSON: null for never.
nlohmann::ordered_json time_value(double us)
{
    // Also used for the ratio of non-target falls, where a non-finite value is written as null
    // too.
    return std::isfinite(us) ? nlohmann::ordered_json(us) : nlohmann::ordered_json(nullptr);
}

std::string time_text(double us) { return std::isfinite(us) ? microseconds(us) + " us" : std::string("-"); }

// Without samples the figures are null and not 0, since 0 could be taken for a measured length.
// The count and an empty histogram object are still written, so the members are the same in both
// cases.
nlohmann::ordered_json slot_document(const SlotSummary &s)
{
    using nlohmann::ordered_json;
    ordered_json doc;
    doc["count"] = s.count;
    const bool any = s.count > 0;
    doc["median_slots"] = any ? ordered_json(s.median) : ordered_json(nullptr);
    doc["p95_slots"] = any ? ordered_json(s.p95) : ordered_json(nullptr);
    doc["max_slots"] = any ? ordered_json(s.max) : ordered_json(nullptr);
    ordered_json histogram = ordered_json::object();
    // JSON keys must be strings, so the number of slots is converted; the value is how often that
    // length occurred.
    for (const auto &[slots, count] : s.histogram) histogram[std::to_string(slots)] = count;
    doc["histogram"] = std::move(histogram);
    return doc;
}

std::string slot_text(const SlotSummary &s)
{
    if (s.count == 0) return "none";
    std::string text = std::to_string(s.count) + " (median " + std::to_string(s.median) + ", 95 % " +
                       std::to_string(s.p95) + ", max " + std::to_string(s.max) + " slots;";
    // Each entry is written as slots:count, so two reintegrations of 4 slots and one of 6 end the
    // text with " 4:2 6:1)".
    for (const auto &[slots, count] : s.histogram) text += " " + std::to_string(slots) + ":" + std::to_string(count);
    return text + ")";
}

// Merges the nodes' histograms before summarising, because medians cannot be combined afterwards.
// With lengths 2, 2, 2 on one node and 9 on another, the median of all four is 2, while the mean
// of the two medians would be 5.5.
SlotSummary all_reintegrations(const Measurements &m)
{
    SlotHistogram all;
    for (const NodeMeasurements &node : m.nodes) histogram_merge(&all, node.reintegration);
    return summarise_slots(all);
}

// Indexed by the same number as Measurements::channels; the loops that use it run over exactly
// these two entries.
const char *const CHANNEL_NAMES[] = {"CH1", "CH2"};

} // namespace

std::string measurement_text(const BatchResult &r)
{
    const Measurements &m = r.measurements;
    char line[256];
    std::string text = "Measurements\n";
    const auto row = [&](const char *caption, const std::string &value) {
        std::snprintf(line, sizeof line, "  %-24s%s\n", caption, value.c_str());
        text += line;
    };
    row("start-up time", time_text(m.startup_us));
    // Without samples the precision, its time and its two nodes hold no measurement, so none of
    // them is printed.
    if (m.precision_samples == 0) {
        row("clock precision", "- (never two synchronised nodes)");
    } else {
        std::snprintf(line, sizeof line, "%s us at %s (%s ahead of %s, %llu samples)", microseconds(m.precision_us).c_str(),
                      time_text(m.precision_time_us).c_str(), controller_name(m.precision_nodes[0]),
                      controller_name(m.precision_nodes[1]), static_cast<unsigned long long>(m.precision_samples));
        // `line` is converted to a temporary std::string before row prints into that same buffer.
        // If row took a plain char pointer instead, snprintf would read and write overlapping
        // memory, which is undefined.
        row("clock precision", line);
    }
    // The time decides whether there was a correction at all: it is finite only once one has been
    // recorded.
    if (std::isfinite(m.largest_correction_us)) {
        std::snprintf(line, sizeof line, "%d microticks at %s (%s)", m.largest_correction,
                      time_text(m.largest_correction_us).c_str(), controller_name(m.largest_correction_node));
        row("largest correction", line);
    } else {
        row("largest correction", "0");
    }
    // The fall count comes from the snapshot and not from the measurements, here and in
    // measurement_document, so both give the same ratio.
    const double per_fall = non_target_falls_per_fall(m, r.snapshot.evaluation_counters[COUNTER_FALL]);
    row("non-target falls / Fall", std::isfinite(per_fall) ? fixed2(per_fall) : std::string("-"));
    row("reintegrations", slot_text(all_reintegrations(m)));
    for (uint32_t i = 0; i < m.nodes.size(); ++i) {
        const NodeMeasurements &node = m.nodes[i];
        std::snprintf(line, sizeof line, "  %s  start-up %s  restarts %u  falls %u  reintegrations %s\n",
                      controller_name(i), time_text(node.first_application_us).c_str(), node.host_restarts, node.falls,
                      slot_text(summarise_slots(node.reintegration)).c_str());
        text += line;
    }
    for (int c = 0; c < 2; ++c) {
        const ChannelMeasurements &ch = m.channels[c];
        // The casts make the arguments match %llu whatever integer type the counters have; a
        // mismatch in a variadic call is undefined.
        std::snprintf(line, sizeof line,
                      "  %s  frames sent %llu  correct %llu  CRC errors %llu  invalid %llu  no frame %llu  "
                      "collisions %llu\n",
                      CHANNEL_NAMES[c], static_cast<unsigned long long>(ch.frames_sent),
                      static_cast<unsigned long long>(ch.correct), static_cast<unsigned long long>(ch.crc_errors),
                      static_cast<unsigned long long>(ch.invalid), static_cast<unsigned long long>(ch.no_frame),
                      static_cast<unsigned long long>(ch.collisions));
        text += line;
    }
    return text;
}

// Holds the same figures as measurement_text, but the times are unrounded and the nodes behind the
// worst precision and the largest correction are given by index instead of by name.
nlohmann::ordered_json measurement_document(const BatchResult &r)
{
    using nlohmann::ordered_json;
    const Measurements &m = r.measurements;
    ordered_json doc;
    doc["startup_time_us"] = time_value(m.startup_us);
    // ordered_json keeps its members in a vector, so adding another member to `doc` may move this
    // one. Finish writing through `clock` before the next doc[...]; the same holds for
    // `correction` below.
    ordered_json &clock = doc["clock_precision"];
    clock["samples"] = m.precision_samples;
    const bool sampled = m.precision_samples > 0;
    clock["precision_us"] = sampled ? ordered_json(m.precision_us) : ordered_json(nullptr);
    // Passing NAN makes time_value write null when there are no samples, whatever the time field
    // holds.
    clock["worst_time_us"] = time_value(sampled ? m.precision_time_us : NAN);
    clock["worst_nodes"] = sampled ? ordered_json::array({m.precision_nodes[0], m.precision_nodes[1]})
                                   : ordered_json(nullptr);
    ordered_json &correction = doc["largest_correction"];
    const bool corrected = std::isfinite(m.largest_correction_us);
    // The number is written even when no correction was recorded; the null time and node tell that
    // case apart.
    correction["microticks"] = m.largest_correction;
    correction["time_us"] = time_value(m.largest_correction_us);
    correction["node"] = corrected ? ordered_json(m.largest_correction_node) : ordered_json(nullptr);
    doc["target_falls"] = m.target_falls;
    doc["non_target_falls"] = m.non_target_falls;
    doc["non_target_falls_per_fall"] =
        time_value(non_target_falls_per_fall(m, r.snapshot.evaluation_counters[COUNTER_FALL]));
    doc["reintegration"] = slot_document(all_reintegrations(m));
    ordered_json nodes = ordered_json::array();
    for (uint32_t i = 0; i < m.nodes.size(); ++i) {
        const NodeMeasurements &node = m.nodes[i];
        ordered_json entry;
        entry["name"] = controller_name(i);
        entry["startup_time_us"] = time_value(node.first_application_us);
        entry["host_restarts"] = node.host_restarts;
        entry["falls"] = node.falls;
        entry["reintegration"] = slot_document(summarise_slots(node.reintegration));
        nodes.push_back(std::move(entry));
    }
    doc["nodes"] = std::move(nodes);
    ordered_json channels = ordered_json::array();
    for (int c = 0; c < 2; ++c) {
        const ChannelMeasurements &ch = m.channels[c];
        ordered_json entry;
        entry["name"] = CHANNEL_NAMES[c];
        entry["frames_sent"] = ch.frames_sent;
        entry["correct"] = ch.correct;
        entry["crc_errors"] = ch.crc_errors;
        entry["invalid"] = ch.invalid;
        entry["no_frame"] = ch.no_frame;
        entry["collisions"] = ch.collisions;
        channels.push_back(std::move(entry));
    }
    doc["channels"] = std::move(channels);
    return doc;
}

// Members appear in the output in the order they are added here, so moving a statement changes the
// file's layout.
nlohmann::ordered_json result_document(const BatchResult &r, const BatchOptions &o)
{
    using nlohmann::ordered_json;
    const EmulationSnapshot &s = r.snapshot;
    ordered_json doc;
    doc["sim_time_us"] = s.now;
    doc["node_count"] = r.node_count;
    doc["data_size"] = r.data_size;
    doc["steps"] = s.steps;
    doc["wall_seconds"] = r.wall_seconds;
    doc["stopped_by"] = r.stopped_by;
    doc["seed"] = o.seed;
    ordered_json nodes = ordered_json::array();
    for (uint32_t i = 0; i < r.node_count; ++i) {
        ordered_json node;
        node["name"] = controller_name(i);
        node["state"] = s.node_states[i];
        node["state_name"] = state_name(s.node_states[i]);
        node["bus_guardian"] = s.bus_guardian_states[i];
        node["bus_guardian_name"] = bus_guardian_state_label(s.bus_guardian_states[i]);
        // The flags become an array of the numbers 0 and 1, which layout keeps on one line.
        node["membership"] = r.membership[i];
        node["host_restarts"] = host_restarts(r, i);
        node["reached_application"] = reached_application(r, i);
        nodes.push_back(std::move(node));
    }
    doc["nodes"] = std::move(nodes);
    doc["never_reached_application"] = never_in_application(r);
    // This reference is valid only until the next member is added to `doc`, so all results must be
    // written before the measurements. `settings` below has to be complete before the scenario for
    // the same reason.
    ordered_json &results = doc["results"];
    results["injections"] = s.evaluation_counters[COUNTER_INJECTIONS];
    results["fall_count"] = s.evaluation_counters[COUNTER_FALL];
    results["no_fall_count"] = s.evaluation_counters[COUNTER_NO_FALL];
    // The window's two decimals, as a number.
    results["success_percent"] = std::round(s.fault_effect_ratio * 100.0 * 100.0) / 100.0;
    results["reint_half"] = s.evaluation_counters[COUNTER_REINT_HALF];
    results["reint_round"] = s.evaluation_counters[COUNTER_REINT_ROUND];
    results["reint_late"] = s.evaluation_counters[COUNTER_REINT_LATE];
    results["reint_count"] = s.evaluation_counters[COUNTER_REINT];
    results["fp_count"] = s.further_counters[COUNTER_FP];
    results["cf_count"] = s.further_counters[COUNTER_CF];
    if (r.measured) doc["measurements"] = measurement_document(r);
    ordered_json &settings = doc["settings"];
    settings["time"] = o.time_s;
    settings["faults"] = o.faults ? "on" : "off";
    settings["target"] = o.target;
    settings["areas"] = areas_text(o.areas);
    settings["period"] = o.period_rounds;
    settings["deviance"] = o.deviance_rounds;
    settings["burst_length"] = o.burst_length_slots;
    // Records what capped_burst_size returns, not the option as it was given.
    settings["burst_size"] = capped_burst_size(o.burst_size, 1);
    settings["effect"] = effect_text(o.effect);
    settings["limit"] = o.limit;
    settings["seed"] = o.seed;
    settings["json"] = o.json.empty() ? ordered_json(nullptr) : ordered_json(o.json);
    settings["measurements"] = o.measurements;
    settings["vcd"] = o.vcd.empty() ? ordered_json(nullptr) : ordered_json(o.vcd);
    settings["vcd_from"] = o.vcd_from_s;
    // A negative end is written as null; 0 is kept as a real time.
    settings["vcd_to"] = o.vcd_to_s >= 0.0 ? ordered_json(o.vcd_to_s) : ordered_json(nullptr);
    settings["progress"] = o.progress;
    settings["scenario"] = o.scenario.empty() ? ordered_json(nullptr) : ordered_json(o.scenario);
    if (r.scenario) doc["scenario"] = scenario_document(*r.scenario);
    char hash[32];
    // Written as a string of 16 hex digits because many JSON readers hold numbers as doubles,
    // which are exact only up to 2^53. The value 255 gives "00000000000000ff".
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(s.fingerprint));
    doc["fingerprint"] = hash;
    return doc;
}

namespace {

// Objects down to the second level take one member per line (so a line-wise
// reader finds `"key": value,`); everything deeper, and every array of
// plain values, stays on one line.
void layout(const nlohmann::ordered_json &value, int depth, std::string *out)
{
    // Depth 0 is the document and depth 1 its direct members. "measurements" is therefore spread
    // over lines, while its own "nodes" array, at depth 2, stays on one line.
    const bool spread = value.is_object() && depth < 2 && !value.empty();
    // Only the first element is looked at, which assumes that an array holds one kind of value.
    // The top-level "nodes" array gets one line per node, while a list of names stays on a single
    // line.
    const bool spread_array = value.is_array() && depth < 2 && !value.empty() &&
                              (value.front().is_object() || value.front().is_array());
    // Plain values end the recursion here. The replace handler makes dump substitute invalid
    // UTF-8, for instance in a command's text or a path, where the default would throw.
    if (!value.is_structured()) {
        // A NaN or an infinity has no JSON form.
        if (value.is_number_float() && !std::isfinite(value.get<double>())) *out += "null";
        else *out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    const char open = value.is_object() ? '{' : '[';
    const char close = value.is_object() ? '}' : ']';
    // Two blanks per level: members of the document are indented by 2, members of its objects by
    // 4.
    const std::string inner((depth + 1) * 2, ' ');
    *out += open;
    bool first = true;
    // Writes one element with whatever must come before it: a comma unless it is the first, then a
    // new line or a blank. `key` is null for array elements. An empty container never gets here
    // and comes out as "{}" or "[]".
    const auto member = [&](const std::string *key, const nlohmann::ordered_json &item) {
        if (!first) *out += ',';
        if (spread || spread_array) *out += "\n" + inner;
        else if (!first) *out += ' ';
        first = false;
        // The key goes through dump so that it is quoted and escaped like any other JSON string.
        if (key != nullptr) *out += nlohmann::ordered_json(*key).dump() + ": ";
        layout(item, depth + 1, out);
    };
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) member(&key, item);
    } else {
        for (const auto &item : value) member(nullptr, item);
    }
    // The closing bracket gets its own line, at the container's own indentation, only if the
    // members were spread; otherwise it follows the last one directly.
    if ((spread || spread_array)) *out += "\n" + std::string(depth * 2, ' ');
    *out += close;
}

} // namespace

std::string json_text(const nlohmann::ordered_json &document)
{
    std::string text;
    layout(document, 0, &text);
    return text + "\n";
}

std::string result_json(const BatchResult &r, const BatchOptions &o) { return json_text(result_document(r, o)); }

std::string progress_line(double now_us, double end_us, double steps_per_second, double sim_per_wall)
{
    constexpr int WIDTH = 30;
    // Clamped to 0..1 so that a run slightly past its end cannot overfill the bar. An end of zero
    // or less counts as finished, which also avoids dividing by it.
    const double share = end_us > 0.0 ? std::fmin(1.0, std::fmax(0.0, now_us / end_us)) : 1.0;
    // Rounds down, so the bar is full only at the very end: a share of 0.99 gives 29.7 and thus 29
    // marks.
    const int filled = int(share * WIDTH);
    // Two places more than WIDTH for the brackets. The marks go into positions 1 to 30, so even a
    // full bar leaves both brackets in place.
    std::string bar(size_t(WIDTH + 2), '.');
    bar.front() = '[';
    bar.back() = ']';
    for (int i = 1; i <= filled; ++i)
        bar[size_t(i)] = '#';
    std::string eta = "?";
    // sim_per_wall is simulated time per wall time, so dividing the remaining simulated time by it
    // gives wall time. With 5 s of 10 s done and a ratio of 1.25, 5000000 / 1.25 / 1e6 gives "4
    // s". The fmax keeps the estimate from going negative once the end is passed.
    if (sim_per_wall > 0.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f s", std::fmax(0.0, (end_us - now_us) / sim_per_wall / 1e6));
        eta = text;
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s %5.1f%%  %.2f / %.2f s  %.3g steps/s  ETA %s", bar.c_str(), share * 100.0,
                  now_us / 1e6, end_us / 1e6, steps_per_second, eta.c_str());
    return line;
}
