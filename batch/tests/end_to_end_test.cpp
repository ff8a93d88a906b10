// tolvane-batch end to end: medlforge writes the files into a temporary
// directory, tolvane-batch runs there; exit status and output are checked.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/tests/scenario.h"

namespace {

// The first line of `text` that begins with `start`.
std::string line_with(const std::string &text, const std::string &start)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// The value after a caption of the text result ("Fall:", "count", ...).
std::string caption_value(const std::string &text, const std::string &caption)
{
    const std::string line = line_with(text, caption);
    if (line.empty()) return "";
    std::string value = line.substr(caption.size());
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// ---- scenarios that end before or instead of a run --------------------------------------
struct RefusalCase {
    const char *name;
    std::function<void(const Scenario &)> prepare;
    std::vector<std::string> args;
    int status;
    const char *err_contains;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const RefusalCase refusal_cases[] = {
    {"unknown_option", {}, {"--speed", "3"}, 2, "unknown option --speed"},
    {"time_not_a_number", {}, {"--time", "ten"}, 2, "--time"},
    {"negative_time", {}, {"--time=-1"}, 2, "--time"},
    {"bad_effect", {}, {"--effect", "toggle"}, 2, "--effect"},
    {"bad_area", {}, {"--areas", "status,cpu"}, 2, "--areas"},
    {"missing_value", {}, {"--period"}, 2, "needs a value"},
    {"target_outside_cluster", {}, {"--target", "4"}, 2, "--target"},
    {"medl_missing", [](const Scenario &s) { s.remove("medl02.txt"); }, {"--time", "0.01"}, 1,
     "medl02.txt: the file cannot be opened"},
    {"drift_missing", [](const Scenario &s) { s.remove("clkdrift.txt"); }, {}, 1,
     "clkdrift.txt: the file cannot be opened"},
    {"drift_short", [](const Scenario &s) { s.put("clkdrift.txt", "0\n0\n"); }, {}, 1,
     "clkdrift.txt: no number for node 2"},
    {"node_count_above_64", [](const Scenario &s) { s.put("tolvaneconf.txt", "node_count 100\n"); }, {}, 1,
     "tolvaneconf.txt: node_count 100 lies outside 0..64"},
    {"files_of_two_schedules", [](const Scenario &s) {
         s.default_cluster(6);
         s.medlforge({"n4"}); // medl04.txt and medl05.txt stay from the six-node set
     },
     {}, 1, "medl04.txt and medl00.txt belong to different schedules: controller_cfg_params.tdma_round_length 1200 against 800"},
    {"one_node_twice", [](const Scenario &s) { s.put("medl02.txt", s.read("medl00.txt")); }, {}, 1,
     "medl02.txt and medl00.txt name the same node (role_list.logical_name.slot_position 0)"},
    {"hand_edited_round_length_zero",
     [](const Scenario &s) {
         std::string text = s.read("medl03.txt");
         text.replace(text.find("800\tcontroller_cfg_params.tdma_round_length"), 3, "0");
         s.put("medl03.txt", text);
     },
     {}, 1, "medl03.txt: the table cannot run: controller_cfg_params.tdma_round_length is 0"},
    {"hand_edited_short_slot",
     [](const Scenario &s) {
         std::string text = s.read("medl01.txt");
         text.replace(text.find("200\tslot_control_entry[5].sru_slot_duration"), 3, "120");
         s.put("medl01.txt", text);
     },
     {}, 1, "medl01.txt: the table cannot run: slot_control_entry[5].sru_slot_duration 120 is too short"},
    {"calendar_runs_empty", [](const Scenario &s) {
         s.remove("tolvaneconf.txt");
         s.put("clkdrift.txt", "");
     },
     {"--faults", "off"}, 3, "calendar is empty"},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, StatusAndReason)
{
    NEED_GENERATOR();
    const RefusalCase &c = GetParam();
    Scenario s;
    s.default_cluster();
    if (c.prepare) c.prepare(s);
    const Outcome o = s.batch(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Batch, HelpPrintsUsage)
{
    Scenario s;
    const Outcome o = s.batch({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("usage: tolvane-batch", 0), 0u) << o.out;
}

// ---- runs -----------------------------------------------------------------------------
TEST(Batch, WithoutFaultsTheClusterRunsInApplicationMode)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch({"--faults", "off", "--time", "1", "--json", "run.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string json = s.read("run.json");
    EXPECT_EQ(json_value(json, "fall_count"), "0");
    EXPECT_EQ(json_value(json, "injections"), "0");
    EXPECT_EQ(caption_value(o.out, "Fall:"), "0");
    for (const char *node : {"CONT00", "CONT01", "CONT02", "CONT03"}) {
        const std::string line = line_with(o.out, node);
        EXPECT_NE(line.find("APPLICATION"), std::string::npos) << line;
        EXPECT_NE(line.find("membership 1111"), std::string::npos) << line;
        const size_t at = json.find("\"name\": \"" + std::string(node) + "\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(json_value(json.substr(at), "state_name"), "\"APPLICATION\"");
        EXPECT_NE(json.substr(at, json.find('}', at) - at).find("\"membership\": [1, 1, 1, 1]"), std::string::npos);
    }
    EXPECT_GE(std::stod(json_value(json, "sim_time_us")), 1e6);
}

TEST(Batch, DefaultFaultsMakeFallsAndReintegrationsRepeatably)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome first = s.batch({"--time", "20", "--json", "-"});
    const Outcome second = s.batch({"--time", "20", "--json", "-"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    // With the JSON on stdout the captions go to stderr.
    const double success = std::stod(caption_value(first.err, "Succesfull %:"));
    EXPECT_GT(success, 0.0);
    EXPECT_LT(success, 100.0);
    EXPECT_GT(std::stoul(json_value(first.out, "fall_count")), 0u);
    EXPECT_GT(std::stoul(json_value(first.out, "reint_count")), 0u);
    EXPECT_EQ(first.out.front(), '{');
    EXPECT_EQ(without_wall_seconds(first.out), without_wall_seconds(second.out));
    EXPECT_NE(without_wall_seconds(first.out), first.out);
}

TEST(Batch, FaultLimitStopsTheRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch({"--limit", "3", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json_value(o.out, "fall_count"), "3");
    EXPECT_EQ(json_value(o.out, "stopped_by"), "\"limit\"");
    EXPECT_LT(std::stod(json_value(o.out, "sim_time_us")), 10e6);
}

// The seed changes only the fault injector's draws: the default one is the
// window's run, another one another trajectory, and each repeats.
TEST(Batch, SeedSelectsTheInjectorsStream)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const auto run = [&s](std::vector<std::string> args) {
        args.insert(args.end(), {"--time", "0.5", "--json", "-"});
        const Outcome o = s.batch(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    const std::string plain = run({});
    const std::string default_seed = run({"--seed", "111"});
    const std::string other = run({"--seed", "7"});
    EXPECT_EQ(json_value(plain, "seed"), "111");
    EXPECT_EQ(json_value(other, "seed"), "7");
    EXPECT_EQ(json_value(plain, "fingerprint"), json_value(default_seed, "fingerprint"));
    EXPECT_NE(json_value(plain, "fingerprint"), json_value(other, "fingerprint"));
    EXPECT_EQ(without_wall_seconds(other), without_wall_seconds(run({"--seed", "7"})));
}

// The trajectory of the default cluster is pinned: any change of the
// simulated behaviour changes this fingerprint. When a change is intended,
// renew the fixture with batch/tests/renew-fingerprint.sh.
TEST(Batch, DefaultTrajectoryFingerprintIsPinned)
{
    NEED_GENERATOR();
    std::ifstream fixture(BATCH_FIXTURES "/default_fingerprint.txt");
    std::string key, fingerprint, steps;
    while (fixture >> key) {
        if (key == "fingerprint") fixture >> fingerprint;
        else if (key == "steps") fixture >> steps;
        else fixture.ignore(1 << 20, '\n');
    }
    ASSERT_FALSE(fingerprint.empty()) << "no fingerprint in " BATCH_FIXTURES "/default_fingerprint.txt";
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch({"--time", "1", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json_value(o.out, "fingerprint"), "\"" + fingerprint + "\"")
        << "the simulated trajectory changed; if that is intended, run batch/tests/renew-fingerprint.sh";
    EXPECT_EQ(json_value(o.out, "steps"), steps);
}

} // namespace
