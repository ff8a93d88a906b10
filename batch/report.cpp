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

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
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

std::string result_json(const BatchResult &r, const BatchOptions &o)
{
    const EmulationSnapshot &s = r.snapshot;
    std::string j = "{\n";
    j += "  \"sim_time_us\": " + exact(s.now) + ",\n";
    j += "  \"node_count\": " + std::to_string(r.node_count) + ",\n";
    j += "  \"data_size\": " + std::to_string(r.data_size) + ",\n";
    j += "  \"steps\": " + std::to_string(s.steps) + ",\n";
    j += "  \"wall_seconds\": " + exact(r.wall_seconds) + ",\n";
    j += "  \"stopped_by\": " + json_string(r.stopped_by) + ",\n";
    j += "  \"nodes\": [";
    for (uint32_t i = 0; i < r.node_count; ++i) {
        j += i == 0 ? "\n" : ",\n";
        j += "    {\"name\": " + json_string(controller_name(i)) + ", \"state\": " + std::to_string(s.node_states[i]) +
             ", \"state_name\": " + json_string(state_name(s.node_states[i])) +
             ", \"bus_guardian\": " + std::to_string(s.bus_guardian_states[i]) +
             ", \"bus_guardian_name\": " + json_string(bus_guardian_state_label(s.bus_guardian_states[i])) +
             ", \"membership\": [";
        for (size_t k = 0; k < r.membership[i].size(); ++k)
            j += (k == 0 ? "" : ", ") + std::to_string(r.membership[i][k]);
        j += "]}";
    }
    j += r.node_count == 0 ? "],\n" : "\n  ],\n";
    const auto counter = [&](const char *name, uint32_t value, bool last = false) {
        j += "    \"" + std::string(name) + "\": " + std::to_string(value) + (last ? "\n" : ",\n");
    };
    j += "  \"results\": {\n";
    counter("injections", s.evaluation_counters[COUNTER_INJECTIONS]);
    counter("fall_count", s.evaluation_counters[COUNTER_FALL]);
    counter("no_fall_count", s.evaluation_counters[COUNTER_NO_FALL]);
    j += "    \"success_percent\": " + fixed2(s.fault_effect_ratio * 100.0) + ",\n";
    counter("reint_half", s.evaluation_counters[COUNTER_REINT_HALF]);
    counter("reint_round", s.evaluation_counters[COUNTER_REINT_ROUND]);
    counter("reint_late", s.evaluation_counters[COUNTER_REINT_LATE]);
    counter("reint_count", s.evaluation_counters[COUNTER_REINT]);
    counter("fp_count", s.further_counters[COUNTER_FP]);
    counter("cf_count", s.further_counters[COUNTER_CF], true);
    j += "  },\n";
    j += "  \"settings\": {\n";
    j += "    \"time\": " + exact(o.time_s) + ",\n";
    j += "    \"faults\": " + json_string(o.faults ? "on" : "off") + ",\n";
    j += "    \"target\": " + std::to_string(o.target) + ",\n";
    j += "    \"areas\": " + json_string(areas_text(o.areas)) + ",\n";
    j += "    \"period\": " + exact(o.period_rounds) + ",\n";
    j += "    \"deviance\": " + exact(o.deviance_rounds) + ",\n";
    j += "    \"burst_length\": " + exact(o.burst_length_slots) + ",\n";
    j += "    \"burst_size\": " + std::to_string(capped_burst_size(o.burst_size, 1)) + ",\n";
    j += "    \"effect\": " + json_string(effect_text(o.effect)) + ",\n";
    j += "    \"limit\": " + std::to_string(o.limit) + ",\n";
    j += "    \"json\": " + (o.json.empty() ? std::string("null") : json_string(o.json)) + ",\n";
    j += "    \"progress\": " + std::string(o.progress ? "true" : "false") + "\n";
    j += "  },\n";
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(s.fingerprint));
    j += "  \"fingerprint\": " + json_string(hash) + "\n";
    j += "}\n";
    return j;
}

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
