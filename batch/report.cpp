#include "batch/report.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ttpc/fp1ctrl.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

std::string fixed2(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Shortest text that reads back as the same double, so equal runs print
// equal numbers.
std::string exact(double value)
{
    if (!std::isfinite(value)) return "null";
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "null";
}

std::string reintegration_share(const EmulationSnapshot &s, int counter)
{
    const uint32_t count = s.evaluation_counters[COUNTER_REINT];
    if (count == 0) return "-";
    return fixed2(double(s.evaluation_counters[counter]) / double(count) * 100.0);
}

} // namespace

std::string state_name(uint32_t state)
{
    std::string name = controller_state_name(state);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

std::string result_text(const BatchResult &r)
{
    const EmulationSnapshot &s = r.snapshot;
    char line[160];
    std::string text;
    std::snprintf(line, sizeof line, "Simulation Time: %s us (%llu kernel steps, %.3f s wall, stopped by %s)\n",
                  exact(s.now).c_str(), static_cast<unsigned long long>(s.steps), r.wall_seconds, r.stopped_by);
    text += line;
    const uint32_t count = s.evaluation_counters[COUNTER_REINT];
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
        std::snprintf(line, sizeof line, "%-16s%s\n", caption, value.c_str());
        text += line;
    }
    for (uint32_t i = 0; i < r.node_count; ++i) {
        std::string members;
        for (const uint8_t flag : r.membership[i]) members += flag ? '1' : '0';
        std::snprintf(line, sizeof line, "%s  %-11s  bus guardian %-6s  membership %s\n", controller_name(i),
                      state_name(s.node_states[i]).c_str(), bus_guardian_state_label(s.bus_guardian_states[i]),
                      members.c_str());
        text += line;
    }
    return text;
}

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
        node["membership"] = r.membership[i];
        nodes.push_back(std::move(node));
    }
    doc["nodes"] = std::move(nodes);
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
    ordered_json &settings = doc["settings"];
    settings["time"] = o.time_s;
    settings["faults"] = o.faults ? "on" : "off";
    settings["target"] = o.target;
    settings["areas"] = areas_text(o.areas);
    settings["period"] = o.period_rounds;
    settings["deviance"] = o.deviance_rounds;
    settings["burst_length"] = o.burst_length_slots;
    settings["burst_size"] = capped_burst_size(o.burst_size, 1);
    settings["effect"] = effect_text(o.effect);
    settings["limit"] = o.limit;
    settings["seed"] = o.seed;
    settings["json"] = o.json.empty() ? ordered_json(nullptr) : ordered_json(o.json);
    settings["progress"] = o.progress;
    char hash[32];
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
    const bool spread = value.is_object() && depth < 2 && !value.empty();
    const bool spread_array = value.is_array() && depth < 2 && !value.empty() &&
                              (value.front().is_object() || value.front().is_array());
    if (!value.is_structured()) {
        // A NaN or an infinity has no JSON form.
        if (value.is_number_float() && !std::isfinite(value.get<double>())) *out += "null";
        else *out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    const char open = value.is_object() ? '{' : '[';
    const char close = value.is_object() ? '}' : ']';
    const std::string inner((depth + 1) * 2, ' ');
    *out += open;
    bool first = true;
    const auto member = [&](const std::string *key, const nlohmann::ordered_json &item) {
        if (!first) *out += ',';
        if (spread || spread_array) *out += "\n" + inner;
        else if (!first) *out += ' ';
        first = false;
        if (key != nullptr) *out += nlohmann::ordered_json(*key).dump() + ": ";
        layout(item, depth + 1, out);
    };
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) member(&key, item);
    } else {
        for (const auto &item : value) member(nullptr, item);
    }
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
    const double share = end_us > 0.0 ? std::fmin(1.0, std::fmax(0.0, now_us / end_us)) : 1.0;
    const int filled = int(share * WIDTH);
    std::string bar(size_t(WIDTH + 2), '.');
    bar.front() = '[';
    bar.back() = ']';
    bar.replace(1, size_t(filled), size_t(filled), '#');
    std::string eta = "?";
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
