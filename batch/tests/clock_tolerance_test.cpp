// Real clocks, end to end: every schedule medlforge accepts holds with every
// node's drift within its crystal tolerance, the cases once seen to fail,
// and the cold start with the files the schedule's formulas give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/recorders/tests/vcd_reader.h"
#include "batch/tests/scenario.h"

namespace {

constexpr double PPM = 1e-6;

// Drift patterns of a tolerance t: every node +t, -t, alternating from
// node 0 on, drawn per node within +-t, or node 0 at +t and the others 0.
enum class Pattern { plus, minus, alternating, random, first };
const Pattern ALL_PATTERNS[] = {Pattern::plus, Pattern::minus, Pattern::alternating, Pattern::random};

const char *pattern_name(Pattern p)
{
    switch (p) {
    case Pattern::plus: return "all_plus";
    case Pattern::minus: return "all_minus";
    case Pattern::alternating: return "alternating";
    case Pattern::random: return "random";
    case Pattern::first: return "node 0";
    }
    return "";
}

void PrintTo(Pattern p, std::ostream *os) { *os << pattern_name(p); }

std::string drift_file(int n, Pattern p, double tolerance, std::mt19937 *random)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        double v = tolerance;
        if (p == Pattern::minus || (p == Pattern::alternating && i % 2 == 1)) v = -tolerance;
        if (p == Pattern::random) v = (double((*random)()) / 4294967295.0 * 2.0 - 1.0) * tolerance;
        if (p == Pattern::first && i > 0) v = 0.0;
        char line[32];
        std::snprintf(line, sizeof line, "%.9g\n", v);
        text += line;
    }
    return text;
}

// A cluster made by medlforge with `args`: n nodes of d bytes, the
// configuration file's extra lines.
struct Forged {
    bool accepted = false;
    std::string err;
    double round_us = 0.0;
};

Forged forge(const Scenario &s, int n, int d, const std::vector<std::string> &args, const std::string &extra = "")
{
    s.put("tolvaneconf.txt", "node_count " + std::to_string(n) + "\ndata_size " + std::to_string(d) + "\n" + extra);
    const Outcome o = s.medlforge(args);
    Forged f;
    f.accepted = o.status == 0;
    f.err = o.err;
    if (f.accepted) {
        const std::string medl = s.read("medl00.txt");
        const size_t at = medl.find("\tcontroller_cfg_params.tdma_round_length");
        const size_t line = medl.rfind('\n', at) + 1;
        f.round_us = std::stod(medl.substr(line, at - line));
    }
    return f;
}

// The host restarts of a run of the cluster with faults off to `seconds`
// (with the measurements), checking that every node is in APPLICATION at
// the end and was there once by `started_by` seconds.
int restarts_of_run(const Scenario &s, int n, double seconds, double started_by, const std::string &what)
{
    const Outcome o = s.batch({"--time", std::to_string(seconds), "--faults", "off", "--measurements",
                               "--no-progress", "--json", "-"});
    EXPECT_EQ(o.status, 0) << what << "\n" << o.err;
    if (o.status != 0) return -1;
    const nlohmann::json run = nlohmann::json::parse(o.out);
    const nlohmann::json &started = run["measurements"]["startup_time_us"];
    EXPECT_FALSE(started.is_null()) << what << ": the cluster never had every node in APPLICATION\n" << o.err;
    if (!started.is_null()) {
        EXPECT_LE(started.get<double>(), started_by * 1e6) << what;
    }
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "CONT%02d  APPLICATION ", i);
        EXPECT_NE(o.err.find(name), std::string::npos) << what << ": node " << i << " at " << seconds << " s\n"
                                                       << o.err;
    }
    int restarts = 0;
    for (const auto &node : run["nodes"]) restarts += node["host_restarts"].get<int>();
    return restarts;
}

// The cluster with faults off has every node in APPLICATION by
// max(2 s, 20 rounds) without a restart and then runs `hold` seconds more
// without one.
void expect_holds(const Scenario &s, int n, double round_us, double hold, const std::string &what)
{
    const double start = std::max(2.0, 20.0 * round_us / 1e6);
    EXPECT_EQ(restarts_of_run(s, n, start + hold, start, what), 0) << what;
}

} // namespace

// A seeded sample of the accepted region (ifg and granularity log-uniform
// up to 300, as scripts/schedule-sweep.sh draws them): every accepted set
// starts and holds for a second more under every drift pattern of +-100 ppm
// (one test per pattern, the same sets in each); bench/drift-sweep.sh runs
// the large form.
class DriftPatterns : public ::testing::TestWithParam<Pattern> {};

TEST_P(DriftPatterns, OfASeededSample)
{
    NEED_GENERATOR();
    std::mt19937 random(22);
    std::mt19937 drifts(7);
    auto uniform = [&](uint32_t low, uint32_t high) { return low + uint32_t(random() % (high - low + 1)); };
    auto log_uniform = [&](double top) { return std::exp(double(random()) / 4294967296.0 * std::log(top)); };
    int accepted = 0, draws = 0;
    while (accepted < 6 && draws < 200) {
        ++draws;
        const uint32_t n = uniform(2, 40), d = uniform(1, 16), r = uniform(1, std::min(8u, 512 / n));
        const uint32_t ifg = uint32_t(log_uniform(300.0)) - 1, g = std::max(1u, uint32_t(log_uniform(300.0)));
        const std::vector<std::string> args = {"n" + std::to_string(n), "d" + std::to_string(d),
                                               "r" + std::to_string(r), "i" + std::to_string(ifg),
                                               "g" + std::to_string(g), "l" + std::to_string(uniform(0, 1))};
        std::string what;
        for (const std::string &a : args) what += a + " ";
        Scenario s;
        const Forged f = forge(s, int(n), int(d), args);
        if (!f.accepted) {
            EXPECT_EQ(f.err.rfind("Error: ", 0), 0u) << what << f.err;
            EXPECT_TRUE(s.files() == std::vector<std::string>{"tolvaneconf.txt"}) << what << "wrote files";
            continue;
        }
        ++accepted;
        s.put("clkdrift.txt", drift_file(int(n), GetParam(), 100 * PPM, &drifts));
        expect_holds(s, int(n), f.round_us, 1.0, what + pattern_name(GetParam()));
    }
    EXPECT_EQ(accepted, 6) << "after " << draws << " draws";
    std::printf("[ figures ] drift sample (%s): 6 accepted sets held, %d refused\n", pattern_name(GetParam()),
                draws - accepted);
}

INSTANTIATE_TEST_SUITE_P(Schedules, DriftPatterns, ::testing::ValuesIn(ALL_PATTERNS), [](const auto &info) {
    std::string name = pattern_name(info.param);
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

namespace {

// The cases once seen to fail: refused with the reason, or holding.
struct ClockCase {
    const char *what;
    int n, d;
    std::vector<std::string> args;
    Pattern pattern;
    double tolerance;   // of the pattern
    const char *refusal; // part of medlforge's "Error: " line; nullptr: holds
    std::string extra = ""; // more of tolvaneconf.txt
};

const ClockCase clock_cases[] = {
    {"frame 0.04 us before the evaluation", 4, 7, {"d7", "i54", "g1"}, Pattern::plus, 0,
     "give slots of 143 macroticks; frames of 88 bits need at least 144"},
    {"17 nodes or more at the shortest slot", 22, 5, {"n22", "d5", "r7", "i50", "g1"}, Pattern::plus, 0,
     "give slots of 147 macroticks; frames of 96 bits need at least 148"},
    {"one round of 31 nodes at the shortest slot", 31, 3, {"n31", "d3", "r1", "i50", "g1"}, Pattern::plus, 0,
     "need at least 148"},
    {"slots the synchronisation cannot keep at 100 ppm", 4, 4, {"i800", "g100"}, Pattern::plus, 0,
     "give slots of 900 macroticks; with crystals within +-100 ppm"},
    {"the same slots at 50 ppm", 4, 4, {"i800", "g100"}, Pattern::plus, 0, "at most 666 macroticks",
     "crystal_tolerance_ppm 50\n"},
    {"long slots at 20 ppm, alternating", 4, 4, {"i1400", "g100"}, Pattern::alternating, 20 * PPM, nullptr,
     "crystal_tolerance_ppm 20\n"},
    {"shortest slot of 17 nodes at 100 ppm", 17, 4, {"n17", "i51", "g1"}, Pattern::alternating, 100 * PPM,
     nullptr},
    {"64 nodes, node 0 fast", 64, 4, {"n64"}, Pattern::first, 100 * PPM, nullptr},
    {"64 nodes, all fast", 64, 4, {"n64"}, Pattern::plus, 100 * PPM, nullptr},
    {"64 nodes, all slow", 64, 4, {"n64"}, Pattern::minus, 100 * PPM, nullptr},
    {"one round of 32 nodes within 92 ppm", 32, 2, {"n32", "d2", "r1", "i53", "g1", "l0"}, Pattern::random,
     92 * PPM, nullptr},
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.what; }

class SeenWithClocks : public ::testing::TestWithParam<ClockCase> {};

} // namespace

TEST_P(SeenWithClocks, RefusedOrHolds)
{
    NEED_GENERATOR();
    const ClockCase &c = GetParam();
    Scenario s;
    const Forged f = forge(s, c.n, c.d, c.args, c.extra);
    if (c.refusal != nullptr) {
        EXPECT_FALSE(f.accepted);
        EXPECT_EQ(f.err.rfind("Error: ", 0), 0u) << f.err;
        EXPECT_NE(f.err.find(c.refusal), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("crystal_tolerance_ppm"), std::string::npos) << f.err;
        return;
    }
    ASSERT_TRUE(f.accepted) << f.err;
    std::mt19937 random(1); // the 32-node case: two restarts in 4 s before the host's deadline
    s.put("clkdrift.txt", drift_file(c.n, c.pattern, c.tolerance, &random));
    expect_holds(s, c.n, f.round_us, 2.0, c.what);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SeenWithClocks, ::testing::ValuesIn(clock_cases), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

namespace {

// The guardian state changes of CONTnn in a VCD text.
std::vector<VcdChange> guardian_changes(const std::string &vcd, int node)
{
    VcdFile file;
    std::string error;
    EXPECT_TRUE(read_vcd(vcd, &file, &error)) << error;
    char name[32];
    std::snprintf(name, sizeof name, "CONT%02d.bus_guardian", node);
    return file.signals[name].changes;
}

constexpr const char *LONE = "at 0 off 1\nat 0 off 2\nat 0 off 3\n";

} // namespace

// A lone cold starter with the files medlforge writes (cold-start offset
// R + aS - S - 1, 599 for node 0): every retry, a round after the one
// before, finds its window open; the guardian never fails, and only the
// host, which waits for the integration that never comes, restarts it.
TEST(ColdStart, ALoneColdStarterRetriesWithoutAGuardianError)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    EXPECT_NE(s.read("medl00.txt").find("599\tbus_guardian_cold_start.bg_slot_offset"), std::string::npos);
    s.put("lone.txt", LONE);
    const Outcome o = s.batch({"--time", "0.05", "--faults", "off", "--scenario", "lone.txt", "--vcd", "lone.vcd",
                               "--no-progress"});
    ASSERT_EQ(o.status, 0) << o.err;
    int windows = 0;
    for (const VcdChange &c : guardian_changes(s.read("lone.vcd"), 0)) {
        EXPECT_NE(c.bits, "110") << "the guardian failed at " << c.time << " ns";
        windows += c.bits == "100";
    }
    EXPECT_GE(windows, 20) << "a window for every cold start frame";
}

// Files of the release before (cold-start offset R + aS - S + 100) are
// refused at assembly, naming the offset and what to write.
TEST(ColdStart, FilesWithTheEarlierColdStartOffsetAreRefused)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    std::string medl = s.read("medl00.txt");
    const size_t at = medl.find("599\tbus_guardian_cold_start.bg_slot_offset");
    ASSERT_NE(at, std::string::npos);
    s.put("medl00.txt", medl.replace(at, 3, "700"));
    const Outcome o = s.batch({"--time", "0.01", "--no-progress"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("medl00.txt"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("bus_guardian_cold_start.bg_slot_offset 700 does not open the cold-start window"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("R + aS - S - 1"), std::string::npos) << o.err;
}

// The assembly refuses a slot too long for the cluster's own drifts, with
// the tolerance it used, and runs the same table with drifts it can keep.
TEST(ClusterDrifts, TheMedlCheckUsesTheLargestDrift)
{
    NEED_GENERATOR();
    Scenario s;
    ASSERT_TRUE(forge(s, 4, 4, {"g1000"}, "crystal_tolerance_ppm 20\n").accepted);
    s.put("clkdrift.txt", "0.00002\n-0.00002\n0\n0.00005\n");
    const Outcome refused = s.batch({"--time", "0.01", "--no-progress"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("sru_slot_duration 1000 is too long: with drifts within +-50 ppm"), std::string::npos)
        << refused.err;
    s.put("clkdrift.txt", "0.00002\n-0.00002\n0\n0.00001\n");
    EXPECT_EQ(s.batch({"--time", "0.01", "--no-progress"}).status, 0);
}

// Slots of 900 macroticks: the host marks its own messages valid once a
// cycle at 755, before the evaluation of slot 0 at 799. Node 0, made to miss
// slot 0 once (a flipped life-sign bit 100 us before it), sends its N-frames
// again from the next cycle on: the evaluation of an own slot without a
// frame leaves the host's messages alone (a null verdict there took their
// valid bit every cycle, and the node stayed PASSIVE for good).
TEST(OwnMessages, ANodeThatMissesItsSlotOnceSendsItsNFramesAgain)
{
    NEED_GENERATOR();
    Scenario s;
    ASSERT_TRUE(forge(s, 4, 4, {"i800", "g100"}, "crystal_tolerance_ppm 20\n").accepted);
    s.put("clkdrift.txt", "0\n0\n0\n0\n");
    s.put("miss.txt", "at 100700 us flip 0 host_life_sign 0\n");
    const Outcome o = s.batch({"--time", "0.5", "--faults", "off", "--measurements", "--scenario", "miss.txt",
                               "--no-progress", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json run = nlohmann::json::parse(o.out);
    const int no_frame = run["measurements"]["channels"][0]["no_frame"].get<int>();
    EXPECT_GT(no_frame, 0) << "node 0 missed its slot once";
    EXPECT_LE(no_frame, 6) << o.err;
    EXPECT_NE(o.err.find("CONT00  APPLICATION  bus guardian St.Tim  membership 1111"), std::string::npos) << o.err;
}

// One round a cycle, slots of 156 macroticks: node 1's life-sign task falls
// on offset 5, the evaluation task's, which is not eligible in mode 1 and
// which the first scheduling takes when nothing eligible follows. Its host
// runs both and must then find the life-sign task again a cycle later; it
// found none and restarted its node twice during a fault-free start-up.
TEST(Hosts, AOneRoundCycleStartsWithoutARestart)
{
    NEED_GENERATOR();
    Scenario s;
    const Forged f = forge(s, 14, 9, {"n14", "d9", "r1", "i43", "g12", "l0"});
    ASSERT_TRUE(f.accepted) << f.err;
    s.put("clkdrift.txt", drift_file(14, Pattern::plus, 0.0, nullptr));
    EXPECT_EQ(restarts_of_run(s, 14, 2.0, 2.0, "n14 d9 r1 i43 g12 l0"), 0);
}
