// The waveform timeline and the measurements of tolvane-batch, end to end:
// the VCD goes through GTKWave's own converter (vcd2fst, and back with
// fst2vcd), its values are compared with the run's JSON, and each
// measurement is checked against a computation of its own from the VCD of
// the same run, or by hand for a cluster whose clocks run free.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/tests/scenario.h"
#include "app/recorders/tests/vcd_reader.h"

namespace {

using nlohmann::json;

constexpr const char *DEMO_DRIFTS = "0.00005\n-0.00003\n0.00001\n-0.00004\n";
constexpr int64_t SLOT_NS = 250000;

std::string node_name(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "CONT%02d", i);
    return name;
}

VcdFile read_file(const Scenario &s, const std::string &name)
{
    VcdFile file;
    std::string error;
    EXPECT_TRUE(read_vcd(s.read(name), &file, &error)) << name << ": " << error;
    return file;
}

const VcdTrace &trace(const VcdFile &f, const std::string &name)
{
    static const VcdTrace none;
    const auto it = f.signals.find(name);
    EXPECT_NE(it, f.signals.end()) << "no signal " << name;
    return it == f.signals.end() ? none : it->second;
}

// Per signal: the last change at each time, without repeats of a value
// (reals as the doubles they denote: converters print them in other digits).
std::map<std::string, std::vector<VcdChange>> settled(const VcdFile &f)
{
    std::map<std::string, std::vector<VcdChange>> out;
    for (const auto &[name, t] : f.signals) {
        std::vector<VcdChange> &list = out[name];
        for (VcdChange c : t.changes) {
            if (t.kind == "real") {
                char exact[40];
                std::snprintf(exact, sizeof exact, "%.17g", std::strtod(c.bits.c_str(), nullptr));
                c.bits = exact;
            }
            if (!list.empty() && list.back().time == c.time) list.pop_back();
            if (t.kind != "event" && !list.empty() && list.back().bits == c.bits) continue;
            list.push_back(c);
        }
    }
    return out;
}

// Times (ns) at which `t` changes from a value outside `into` to one in it;
// the value the file starts with is no change.
std::vector<int64_t> entries(const VcdTrace &t, const std::set<int64_t> &into)
{
    std::vector<int64_t> times;
    for (size_t k = 1; k < t.changes.size(); ++k) {
        const int64_t before = vcd_value_at(t, t.changes[k].time - 1);
        const int64_t after = vcd_value_at(t, t.changes[k].time);
        if (into.count(after) != 0 && into.count(before) == 0 &&
            (k + 1 == t.changes.size() || t.changes[k + 1].time != t.changes[k].time))
            times.push_back(t.changes[k].time);
    }
    return times;
}

json run_json(const Scenario &s, const std::string &name) { return json::parse(s.read(name)); }

// ---- the file itself --------------------------------------------------------------------
TEST(Recording, WaveformPassesGtkwaveAndMatchesTheRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome plain = s.batch({"--time", "1", "--json", "plain.json"});
    const Outcome o = s.batch({"--time", "1", "--json", "run.json", "--measurements", "--vcd", "run.vcd"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(o.status, 0) << o.err;

    // Recording follows the run; it does not change it.
    const json r = run_json(s, "run.json");
    const json p = run_json(s, "plain.json");
    EXPECT_EQ(r["fingerprint"], p["fingerprint"]);
    EXPECT_EQ(r["steps"], p["steps"]);
    EXPECT_EQ(r["results"], p["results"]);

    // GTKWave's converter takes it without a word, and gives back the same
    // changes.
    const Outcome convert = s.run("/usr/bin/vcd2fst", {"run.vcd", "run.fst"});
    EXPECT_EQ(convert.status, 0) << convert.err;
    EXPECT_EQ(convert.err, "");
    const Outcome back = s.run("/usr/bin/fst2vcd", {"-o", "back.vcd", "run.fst"});
    ASSERT_EQ(back.status, 0) << back.err;
    const VcdFile f = read_file(s, "run.vcd");
    const VcdFile g = read_file(s, "back.vcd");
    EXPECT_EQ(f.timescale, "1ns");
    EXPECT_EQ(settled(f), settled(g));

    // The last state in the file is the state the run ended with.
    const int64_t end = std::llround(r["sim_time_us"].get<double>() * 1000.0);
    EXPECT_EQ(f.last_time, end);
    for (int i = 0; i < 4; ++i) {
        const std::string node = node_name(i);
        const json &n = r["nodes"][i];
        EXPECT_EQ(vcd_value_at(trace(f, node + ".protocol_state"), end), n["state"].get<int64_t>()) << node;
        EXPECT_EQ(vcd_value_at(trace(f, node + ".bus_guardian"), end), n["bus_guardian"].get<int64_t>()) << node;
        int64_t members = 0;
        for (const json &flag : n["membership"]) members = members * 2 + flag.get<int64_t>();
        EXPECT_EQ(vcd_value_at(trace(f, node + ".membership"), end), members) << node;
    }
    // Every injection of the run is in the file (the last burst may be under way).
    const size_t injections = trace(f, "FI.injection").changes.size();
    const size_t per_burst = r["settings"]["burst_size"].get<size_t>();
    const size_t bursts = r["results"]["injections"].get<size_t>();
    EXPECT_GE(injections, bursts * per_burst * 3 / 4 / 4); // a quarter of the draws pick no CNI entry
    EXPECT_LE(injections, (bursts + 1) * per_burst);
}

// The GTKWave view (cmake/TolvaneGtkwave.cmake) shows every signal of a
// waveform under the name GTKWave gives it, names none that a run of these
// nodes lacks, and every translate filter it names is there, with a name
// for each value.
TEST(Recording, TheGtkwaveViewShowsEverySignalWithItsFilters)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    ASSERT_EQ(s.batch({"--time", "0.01", "--vcd", "run.vcd"}).status, 0);
    const VcdFile f = read_file(s, "run.vcd");
    std::set<std::string> in_file;
    for (const auto &[name, t] : f.signals) {
        std::string shown = name;
        if (t.kind == "integer") shown += "[31:0]";
        else if (t.kind == "reg" && t.width > 1)
            shown += name.ends_with(".membership") ? "[0:" + std::to_string(t.width - 1) + "]"
                                                   : "[" + std::to_string(t.width - 1) + ":0]";
        in_file.insert(shown);
    }
    std::ifstream view(TOLVANE_GTKWAVE_VIEW);
    ASSERT_TRUE(view) << TOLVANE_GTKWAVE_VIEW;
    std::set<std::string> in_view;
    std::string line;
    size_t filters = 0;
    while (std::getline(view, line)) {
        if (line.starts_with("^")) {
            const std::string path = line.substr(line.find(' ') + 1);
            std::ifstream filter(path);
            EXPECT_TRUE(filter) << path;
            std::string entry;
            while (std::getline(filter, entry)) {
                if (!entry.empty() && entry[0] != '#') {
                    EXPECT_NE(entry.find(' '), std::string::npos) << path;
                }
            }
            ++filters;
        } else if (line.starts_with("+{")) {
            const std::string name = line.substr(line.find("} ") + 2);
            const bool other_node = name.starts_with("CONT") && std::stoi(name.substr(4, 2)) >= 4;
            const bool other_receiver = name.find("_CONT") != std::string::npos &&
                                        std::stoi(name.substr(name.find("_CONT") + 5, 2)) >= 4;
            const bool other_size = (name.find(".membership[0:") != std::string::npos && !name.ends_with("[0:3]")) ||
                                    name.ends_with(".membership");
            if (!other_node && !other_receiver && !other_size) in_view.insert(name);
        }
    }
    EXPECT_GT(filters, 100u);
    EXPECT_EQ(in_view, in_file);
}

TEST(Recording, WindowHoldsTheStateAtItsStartAndTheChangesInside)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("clkdrift.txt", DEMO_DRIFTS);
    ASSERT_EQ(s.batch({"--time", "0.3", "--vcd", "full.vcd"}).status, 0);
    const Outcome o = s.batch({"--time", "0.3", "--vcd", "part.vcd", "--vcd-from", "0.1", "--vcd-to", "0.2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const VcdFile full = read_file(s, "full.vcd");
    const VcdFile part = read_file(s, "part.vcd");
    EXPECT_EQ(part.dumpvars_time, 100000000);
    EXPECT_EQ(part.first_time, 100000000);
    EXPECT_EQ(part.last_time, 200000000);
    size_t compared = 0;
    for (const auto &[name, t] : part.signals) {
        if (t.kind == "event" || t.kind == "string") continue;
        for (const VcdChange &c : t.changes) {
            EXPECT_EQ(vcd_value_at(t, c.time), vcd_value_at(full.signals.at(name), c.time)) << name << " at " << c.time;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000u);
}

// A waveform that the disk cannot hold: the run fails naming the file and the
// true reason, the old file stays as it was and no temporary file is left.
TEST(Recording, AWaveformThatDoesNotFitLeavesTheOldFile)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("run.vcd", "old\n");
    const std::vector<std::string> before = s.files();
    const Outcome o = s.batch({"--time", "1", "--vcd", "run.vcd"}, {"/dev/null", 200000, 0});
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find("run.vcd: the waveform could not be written: File too large"), std::string::npos) << o.err;
    EXPECT_EQ(s.read("run.vcd"), "old\n");
    EXPECT_EQ(s.files(), before);
}

// ---- the measurements --------------------------------------------------------------------
TEST(Recording, StartUpTimesAndReceptionsOfAFaultFreeRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("clkdrift.txt", DEMO_DRIFTS);
    const Outcome o = s.batch({"--time", "0.2", "--faults", "off", "--measurements", "--vcd", "run.vcd", "--json",
                               "run.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json m = run_json(s, "run.json")["measurements"];
    const VcdFile f = read_file(s, "run.vcd");

    int64_t last = 0;
    for (int i = 0; i < 4; ++i) {
        const std::vector<int64_t> application = entries(trace(f, node_name(i) + ".protocol_state"), {5});
        ASSERT_FALSE(application.empty());
        const double us = m["nodes"][i]["startup_time_us"].get<double>();
        EXPECT_EQ(std::llround(us * 1000.0), application.front()) << node_name(i);
        last = std::max(last, application.front());
    }
    EXPECT_EQ(std::llround(m["startup_time_us"].get<double>() * 1000.0), last);

    // The precision read off the waveform: the largest spread of the clock
    // offsets (nanoseconds) at any moment.
    std::set<int64_t> moments;
    for (int i = 0; i < 4; ++i)
        for (const VcdChange &c : trace(f, node_name(i) + ".clock_offset").changes) moments.insert(c.time);
    double widest = 0.0;
    for (const int64_t t : moments) {
        double low = INFINITY, high = -INFINITY;
        for (int i = 0; i < 4; ++i) {
            const double offset = vcd_real_at(trace(f, node_name(i) + ".clock_offset"), t);
            if (std::isnan(offset)) continue;
            low = std::min(low, offset);
            high = std::max(high, offset);
        }
        if (high > low) widest = std::max(widest, high - low);
    }
    EXPECT_GT(widest, 0.05);
    EXPECT_NEAR(widest, m["clock_precision"]["precision_us"].get<double>(), 0.0011);

    // Without faults every frame reaches every synchronised receiver intact.
    // Between the end of a shorter run of the same cluster and the end of
    // this one (both past the start-up) that gives, per transmission, one
    // correct reception for each other node in a synchronised state at the
    // slot's evaluation (99 macroticks after the frame's start).
    const Outcome shorter = s.batch({"--time", "0.1", "--faults", "off", "--measurements", "--json", "short.json"});
    ASSERT_EQ(shorter.status, 0) << shorter.err;
    const json n = run_json(s, "short.json");
    const int64_t from = std::llround(n["sim_time_us"].get<double>() * 1000.0);
    const int64_t end = f.last_time;
    for (int c = 0; c < 2; ++c) {
        const std::string channel = c == 0 ? "CH1" : "CH2";
        const json &counts = m["channels"][c];
        EXPECT_EQ(counts["crc_errors"], 0);
        EXPECT_EQ(counts["invalid"], 0);
        EXPECT_EQ(counts["collisions"], 0);
        const std::vector<int64_t> starts = entries(trace(f, channel + ".transmitting"), {1});
        EXPECT_EQ(counts["frames_sent"].get<size_t>(), starts.size());
        uint64_t expected = 0;
        for (const int64_t t : starts) {
            const int64_t evaluated = t + 125000;
            if (evaluated <= from || evaluated > end) continue;
            const int64_t sender = vcd_value_at(trace(f, channel + ".sender"), t);
            for (int i = 0; i < 4; ++i) {
                const int64_t state = vcd_value_at(trace(f, node_name(i) + ".protocol_state"), evaluated);
                if (i != sender && state >= 4 && state <= 7) ++expected;
            }
        }
        EXPECT_GT(expected, 1000u);
        EXPECT_EQ(counts["correct"].get<uint64_t>() - n["measurements"]["channels"][c]["correct"].get<uint64_t>(),
                  expected)
            << channel;
        // An event for every verdict, also one that repeats the last.
        size_t verdicts = 0;
        for (int i = 0; i < 4; ++i) verdicts += trace(f, channel + ".verdict_" + node_name(i)).changes.size();
        EXPECT_EQ(verdicts, counts["correct"].get<size_t>() + counts["no_frame"].get<size_t>()) << channel;
    }
}

TEST(Recording, FallsRestartsReintegrationsAndCorrectionsAgreeWithTheWaveform)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("clkdrift.txt", DEMO_DRIFTS);
    const Outcome o = s.batch({"--time", "2", "--areas", "status,control,message,registers", "--measurements",
                               "--vcd", "run.vcd", "--json", "run.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json r = run_json(s, "run.json");
    const json &m = r["measurements"];
    const VcdFile f = read_file(s, "run.vcd");

    uint32_t falls = 0;
    std::vector<uint32_t> all_slots;
    for (int i = 0; i < 4; ++i) {
        const json &node = m["nodes"][i];
        const VcdTrace &host = trace(f, node_name(i) + ".host_state");
        // A restart is a pass of the host through its error state, an event
        // on the waveform (also when the state is 0 again by the step's end).
        std::vector<int64_t> restarts;
        for (const VcdChange &c : trace(f, node_name(i) + ".restart").changes) restarts.push_back(c.time);
        EXPECT_EQ(node["host_restarts"].get<size_t>(), restarts.size()) << node_name(i);
        EXPECT_EQ(node["falls"].get<size_t>(), trace(f, node_name(i) + ".fall").changes.size()) << node_name(i);
        falls += node["falls"].get<uint32_t>();
        if (node["falls"].get<size_t>() != restarts.size()) continue; // some restarts were no falls
        // Reintegration: from the fall that took the node down to the host's
        // next FIRST_MODE or RUNNING (5, 6) entered from a start-up state.
        std::map<int64_t, char> events; // time -> 'f' fall, 'u' up
        for (const int64_t t : restarts) events[t] = 'f';
        for (const int64_t t : entries(host, {5, 6})) events[t] = 'u';
        std::map<std::string, uint32_t> histogram;
        int64_t down = -1;
        for (const auto &[t, what] : events) {
            if (what == 'f' && down < 0) down = t;
            if (what == 'u' && down >= 0) {
                const uint32_t slots = uint32_t((t - down + SLOT_NS - 1) / SLOT_NS);
                ++histogram[std::to_string(slots)];
                all_slots.push_back(slots);
                down = -1;
            }
        }
        std::map<std::string, uint32_t> reported;
        for (const auto &[slots, count] : node["reintegration"]["histogram"].items()) reported[slots] = count;
        EXPECT_EQ(reported, histogram) << node_name(i);
    }
    EXPECT_GT(falls, 0u);
    EXPECT_EQ(m["target_falls"].get<uint32_t>() + m["non_target_falls"].get<uint32_t>(), falls);
    // The fault evaluation counts the same falls of other nodes as "FP".
    EXPECT_EQ(m["non_target_falls"], r["results"]["fp_count"]);
    EXPECT_EQ(m["reintegration"]["count"].get<size_t>(), all_slots.size());

    // The largest correction term is the largest one in the waveform.
    int64_t largest = 0;
    for (int i = 0; i < 4; ++i)
        for (const VcdChange &c : trace(f, node_name(i) + ".clock_correction").changes) {
            const int64_t v = vcd_signed_at(trace(f, node_name(i) + ".clock_correction"), c.time);
            if (std::llabs(v) > std::llabs(largest)) largest = v;
        }
    EXPECT_NE(largest, 0);
    EXPECT_EQ(m["largest_correction"]["microticks"].get<int64_t>(), largest);

    // Every injection names its field: the frame CRC on a channel, the byte
    // of the message area, or the CNI field of the word.
    const VcdTrace &fields = trace(f, "FI.field");
    EXPECT_EQ(fields.changes.size(), trace(f, "FI.injection").changes.size());
    std::set<std::string> names;
    for (const VcdChange &c : fields.changes) {
        const int64_t area = vcd_value_at(trace(f, "FI.area"), c.time);
        const int64_t word = vcd_value_at(trace(f, "FI.word"), c.time);
        const int64_t bit = vcd_value_at(trace(f, "FI.bit"), c.time);
        std::string expected = c.bits; // a CNI field: any name but these two kinds
        if (area >= 3) expected = "crc";
        else if (word >= 223) expected = "message_byte[" + std::to_string(4 * (word - 223) + bit / 8) + "]";
        else if (c.bits == "crc" || c.bits.find("message_byte") == 0) expected = "a CNI field";
        EXPECT_EQ(c.bits, expected) << c.time;
        names.insert(c.bits);
    }
    EXPECT_EQ(names.count("crc"), 1u);
    EXPECT_GT(names.size(), 20u);

    for (int c = 0; c < 2; ++c) {
        const std::string channel = c == 0 ? "CH1" : "CH2";
        EXPECT_EQ(m["channels"][c]["frames_sent"].get<size_t>(), entries(trace(f, channel + ".transmitting"), {1}).size());
        EXPECT_GT(m["channels"][c]["crc_errors"].get<uint64_t>(), 0u) << channel; // the CRC register is hit
    }
}

// Two nodes whose clocks are never corrected (no slot with cs) drift apart
// at the difference of their drifts: the precision at a moment t is
// (d0 - d1) x (t - t0), t0 being the moment the second node set its clock
// from the first one's cold start frame (the start of its reception).
TEST(Recording, PrecisionOfTwoFreeRunningClocksIsTheirDriftApart)
{
    NEED_GENERATOR();
    Scenario s;
    s.put("tolvaneconf.txt", "node_count 2\ndata_size 4\n");
    s.put("clkdrift.txt", "0.00001\n-0.00001\n");
    ASSERT_EQ(s.medlforge({"n2"}).status, 0);
    for (const char *name : {"medl00.txt", "medl01.txt"}) {
        std::string text = s.read(name), out;
        size_t at = 0;
        while ((at = text.find("\tslot_control_entry[", at)) != std::string::npos) {
            const size_t line_end = text.find('\n', at);
            const size_t line_start = text.rfind('\n', at) + 1;
            if (text.compare(line_end - 3, 3, ".cs") == 0) text.replace(line_start, at - line_start, "0");
            at = text.find('\n', at);
        }
        s.put(name, text);
    }
    const Outcome o = s.batch({"--time", "0.2", "--faults", "off", "--measurements", "--vcd", "run.vcd", "--json",
                               "run.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json m = run_json(s, "run.json")["measurements"];
    EXPECT_EQ(m["largest_correction"]["microticks"], 0);
    const VcdFile f = read_file(s, "run.vcd");
    // CONT01 integrates (READY, 6) at the end of the cold start frame; an
    // I-frame of C-state length 3 lasts (72 + 8) x 15625 / 32768 us.
    const std::vector<int64_t> ready = entries(trace(f, "CONT01.protocol_state"), {6});
    ASSERT_FALSE(ready.empty());
    const double t0 = double(ready.front()) / 1000.0 - 80.0 * 15625.0 / 32768.0;
    const double worst = m["clock_precision"]["worst_time_us"].get<double>();
    EXPECT_GT(worst, 200000.0 - 250.0); // the last sample
    EXPECT_NEAR(m["clock_precision"]["precision_us"].get<double>(), 2e-5 * (worst - t0), 1e-4);
    EXPECT_EQ(m["clock_precision"]["worst_nodes"], json::array({0, 1}));
}

// ---- the reproducers of counts that disagreed and a precision off by a wrap ------------
// Every case: the host's own restart count (nodes[].host_restarts), the
// measurements' restarts and falls and the fault evaluation's FP agree, and
// no precision exceeds half the 16-bit wrap of a 1 us macrotick (the
// largest distance two clocks can have the short way round).
struct CountCase {
    const char *name;
    const char *drifts;   // clkdrift.txt; null: all 0
    const char *scenario; // null: none
    std::vector<std::string> args;
    int node;                   // the node the case is about
    int64_t fewer_host_entries; // the waveform shows that many fewer entries into host state 0 than restarts
    int64_t restarts;           // of `node`; -1: any
    int64_t reintegrations;     // of `node`; -1: any
    double precision_at_least;  // us
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

const CountCase count_cases[] = {
    // A guardian failure sends the host through its error state; the FREEZE
    // pass then aborts the frame still on the channel, and the second
    // protocol-error interrupt sends the host through its error state again
    // within one step of its own. Both passes count (restart and fall).
    {"double_pass_seed_111", nullptr, nullptr, {"--time", "3", "--seed", "111"}, 0, 1, 683, -1, 0.0},
    {"double_pass_seed_112", nullptr, nullptr, {"--time", "3", "--seed", "112"}, 0, 1, 683, -1, 0.0},
    // Switched off and on at one moment: no restart, no fall, one
    // reintegration timed from the switch-on.
    {"off_and_on_at_one_moment", nullptr, "at 50 ms off 2\nat 50 ms on 2\n", {"--time", "0.1", "--faults", "off"},
     2, 0, 0, 1, 0.0},
    // CONT00's clock and C-state moved by half a wrap; the others lie on
    // both sides of its antipode. Differences against CONT00 then taken as
    // max - min gave 65535.91 us.
    {"clock_half_a_wrap_away", "0.00001\n0.00004\n-0.00004\n0\n",
     "at 50 ms flip 0 local_time_low 15\nat 50 ms flip 0 global_time 15\n", {"--time", "0.1", "--faults", "off"}, 0,
     0, 1, 1, 32767.0},
};

class RecordingCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(RecordingCounts, AgreeWithTheHostAndTheFaultEvaluation)
{
    NEED_GENERATOR();
    const CountCase &c = GetParam();
    Scenario s;
    s.default_cluster();
    std::vector<std::string> args = c.args;
    if (c.drifts != nullptr) s.put("clkdrift.txt", c.drifts);
    if (c.scenario != nullptr) {
        s.put("plan.txt", c.scenario);
        args.insert(args.end(), {"--scenario", "plan.txt"});
    }
    args.insert(args.end(), {"--measurements", "--vcd", "run.vcd", "--json", "run.json"});
    const Outcome o = s.batch(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const json r = run_json(s, "run.json");
    const json &m = r["measurements"];
    const VcdFile f = read_file(s, "run.vcd");
    uint32_t non_target = 0;
    for (int i = 0; i < 4; ++i) {
        const json &node = m["nodes"][i];
        EXPECT_EQ(node["host_restarts"], r["nodes"][i]["host_restarts"]) << node_name(i);
        EXPECT_EQ(node["falls"], node["host_restarts"]) << node_name(i); // every restart here calls the hook
        if (i != r["settings"]["target"].get<int>()) non_target += node["falls"].get<uint32_t>();
    }
    EXPECT_EQ(m["non_target_falls"].get<uint32_t>(), non_target);
    EXPECT_EQ(m["non_target_falls"], r["results"]["fp_count"]);
    const json &node = m["nodes"][c.node];
    const int64_t restarts = node["host_restarts"].get<int64_t>();
    const int64_t entries_into_off = int64_t(entries(trace(f, node_name(c.node) + ".host_state"), {0}).size());
    EXPECT_EQ(restarts - entries_into_off, c.fewer_host_entries);
    if (c.restarts >= 0) {
        EXPECT_EQ(restarts, c.restarts);
    }
    if (c.reintegrations >= 0) {
        EXPECT_EQ(node["reintegration"]["count"].get<int64_t>(), c.reintegrations);
    }
    const double precision = m["clock_precision"]["precision_us"].get<double>();
    EXPECT_LE(precision, 32768.0);
    EXPECT_GE(precision, c.precision_at_least);
}

INSTANTIATE_TEST_SUITE_P(Reproducers, RecordingCounts, ::testing::ValuesIn(count_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- refused options ---------------------------------------------------------------------
struct RecordingRefusal {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *err_contains;
};

void PrintTo(const RecordingRefusal &c, std::ostream *os) { *os << c.name; }

const RecordingRefusal recording_refusals[] = {
    {"window_without_file", {"--vcd-from", "1"}, 2, "need --vcd FILE"},
    {"window_backwards", {"--vcd", "w.vcd", "--vcd-from", "2", "--vcd-to", "1"}, 2, "ends before it begins"},
    {"window_after_the_run", {"--vcd", "w.vcd", "--time", "1", "--vcd-from", "2"}, 2, "begins after the run ends"},
    {"negative_window", {"--vcd", "w.vcd", "--vcd-to=-1"}, 2, "--vcd-to"},
    {"file_in_missing_folder", {"--vcd", "no/such/folder/w.vcd", "--time", "0.01"}, 2, "no/such/folder/w.vcd"},
};

class RecordingRefused : public ::testing::TestWithParam<RecordingRefusal> {};

TEST_P(RecordingRefused, StatusReasonAndNoFile)
{
    NEED_GENERATOR();
    const RecordingRefusal &c = GetParam();
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(s.path() / "w.vcd"));
    for (const auto &entry : std::filesystem::directory_iterator(s.path()))
        EXPECT_EQ(entry.path().filename().string().find("w.vcd"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingRefused, ::testing::ValuesIn(recording_refusals),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
