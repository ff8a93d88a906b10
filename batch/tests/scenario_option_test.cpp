// tolvane-batch --scenario: the run carries out the file's commands, the
// JSON lists them with the time each took effect, a "stop" ends the run,
// and a bad file is refused before anything runs or is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/tests/scenario.h"
#include "app/recorders/tests/vcd_reader.h"

namespace {

TEST(BatchScenario, CommandsTakeEffectAndStopEndsTheRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("plan.txt", "# node 2 away for 20 ms\n"
                      "at 10 ms off 2\n"
                      "at 30 ms on 2\n"
                      "at 40 ms stop\n"
                      "at 50 ms off 1   # never reached\n");
    const std::vector<std::string> args = {"--time", "1", "--faults", "off", "--scenario", "plan.txt", "--json", "-"};
    const Outcome first = s.batch(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(json_value(first.out, "stopped_by"), "\"scenario\"");
    EXPECT_EQ(std::stod(json_value(first.out, "sim_time_us")), 40000.0);
    EXPECT_EQ(json_value(first.out, "scenario"), "\"plan.txt\"");
    const char *entries[] = {
        R"({"line": 2, "command": "at 10 ms off 2", "time_us": 10000.0, "took_effect_us": 10000.0, "note": null})",
        R"({"line": 3, "command": "at 30 ms on 2", "time_us": 30000.0, "took_effect_us": 30000.0, "note": null})",
        R"({"line": 4, "command": "at 40 ms stop", "time_us": 40000.0, "took_effect_us": 40000.0, "note": null})",
        R"({"line": 5, "command": "at 50 ms off 1", "time_us": 50000.0, "took_effect_us": null, "note": null})",
    };
    for (const char *entry : entries) EXPECT_NE(first.out.find(entry), std::string::npos) << entry << "\n" << first.out;
    EXPECT_NE(first.err.find("Scenario plan.txt: 3 of 4 commands took effect"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("CONT02  APPLICATION"), std::string::npos) << "node 2 is back: " << first.err;

    // The same files give the same trajectory; without the scenario it is
    // another one.
    const Outcome again = s.batch(args);
    EXPECT_EQ(without_wall_seconds(again.out), without_wall_seconds(first.out));
    const Outcome plain = s.batch({"--time", "0.04", "--faults", "off", "--json", "-"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(json_value(plain.out, "fingerprint"), json_value(first.out, "fingerprint"));
    EXPECT_EQ(json_value(plain.out, "scenario"), "null");
    EXPECT_EQ(plain.out.find("\"scenario\": ["), std::string::npos);
}

TEST(BatchScenario, CommandsAppearOnTheWaveform)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("plan.txt", "at 10 ms off 2\nat 10 ms crc 0 3\nat 30 ms on 2\nat 40 ms stop\n");
    const Outcome o = s.batch({"--faults", "off", "--scenario", "plan.txt", "--vcd", "run.vcd"});
    ASSERT_EQ(o.status, 0) << o.err;
    VcdFile vcd;
    std::string error;
    ASSERT_TRUE(read_vcd(s.read("run.vcd"), &vcd, &error)) << error;
    const std::vector<VcdChange> expected = {
        {10000000, "off_2"}, {10000000, "crc_0_3"}, {30000000, "on_2"}, {40000000, "stop"}};
    std::vector<VcdChange> commands;
    for (const VcdChange &change : vcd.signals["scenario.command"].changes)
        if (change.time > 0) commands.push_back(change);
    EXPECT_EQ(commands, expected);
    // Node 2's controller freezes at the command's moment.
    EXPECT_EQ(vcd_value_at(vcd.signals["CONT02.protocol_state"], 10000000), 10);
    EXPECT_EQ(vcd_value_at(vcd.signals["CONT02.protocol_state"], 9999999), 5);
}

// A node switched off and on is no restart and no fall; its start-up after
// "on" is measured as a reintegration from the switch-on: 30 ms to its
// host's completed start-up at 30.8 ms (integration on node 1's I-frame at
// 30638 us, whose interrupts reach the host at the next slot's delivery
// point), 800 us, 4 slots of 250 us rounded up.
TEST(BatchScenario, SwitchOffIsNoFallAndTheStartUpAfterOnIsMeasured)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("plan.txt", "at 10 ms off 2\nat 30 ms on 2\nat 40 ms stop\n");
    const Outcome o = s.batch({"--faults", "off", "--scenario", "plan.txt", "--measurements", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    const char *node2 = R"({"name": "CONT02", "startup_time_us": )";
    const size_t at = o.out.find(node2);
    ASSERT_NE(at, std::string::npos) << o.out;
    const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
    EXPECT_NE(line.find(R"("host_restarts": 0, "falls": 0, "reintegration": {"count": 1, "median_slots": 4,)"),
              std::string::npos)
        << line;
}

TEST(BatchScenario, NoteForACommandWithNothingToDo)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("plan.txt", "at 5 ms on 1\n");
    const Outcome o = s.batch({"--time", "0.01", "--faults", "off", "--scenario", "plan.txt", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(R"("took_effect_us": 5000.0, "note": "the node is not switched off"})"), std::string::npos)
        << o.out;
}

TEST(BatchScenario, BadFileIsRefusedBeforeAnythingRuns)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    s.put("plan.txt", "at 1 ms off 1\nat 2 ms off 7\nat 3 ms frob 1\nat 1 ms on 1\n");
    const Outcome o = s.batch({"--scenario", "plan.txt", "--json", "out.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("plan.txt:2: node 7 does not exist (the cluster has 4 nodes, 0..3)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("plan.txt:3: unknown command 'frob'"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("plan.txt:4: time 1000 us lies before the time 3000 us of line 3"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("the scenario is refused; nothing was run"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_FALSE(std::filesystem::exists(s.path() / "out.json"));

    const Outcome missing = s.batch({"--scenario", "nowhere.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nowhere.txt: the file cannot be opened"), std::string::npos) << missing.err;
}

} // namespace
