// What tolvane-batch prints: the window's captions and values, the node
// lines, the JSON object and the progress line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "batch/report.h"

namespace {

std::unique_ptr<BatchResult> sample_result()
{
    auto r = std::make_unique<BatchResult>();
    r->snapshot = EmulationSnapshot{};
    r->snapshot.now = 1000000.5;
    r->snapshot.steps = 42;
    r->snapshot.fingerprint = 0x00ab;
    r->snapshot.fault_effect_ratio = 0.25;
    const uint32_t counters[EVALUATION_COUNTERS] = {4, 1, 3, 1, 2, 0, 3};
    for (int i = 0; i < EVALUATION_COUNTERS; ++i) r->snapshot.evaluation_counters[i] = counters[i];
    r->snapshot.further_counters[COUNTER_FP] = 5;
    r->snapshot.further_counters[COUNTER_CF] = 6;
    r->node_count = 2;
    r->data_size = 4;
    // State 5 prints as APPLICATION and 10 as FREEZE; guardian state 4 prints as Enab. and 6 as
    // N.Fail.
    r->snapshot.node_states[0] = 5;
    r->snapshot.node_states[1] = 10;
    r->snapshot.bus_guardian_states[0] = 4;
    r->snapshot.bus_guardian_states[1] = 6;
    // One row per node: node 1's {0, 1} prints as 01 in the text and as [0, 1] in the JSON.
    r->membership = {{1, 1}, {0, 1}};
    r->host_restarts = {0, 7};
    r->reached_application = {1, 0};
    r->wall_seconds = 0.5;
    return r;
}

TEST(Report, CaptionsAndNodeLines)
{
    const std::string text = result_text(*sample_result());
    const char *expected_lines[] = {
        "Fall:           1\n",           "Did not fall:   3\n",
        "Succesfull %:   25.00\n",       "Injections:     4\n",
        "(0 .. n/2>      33.33\n",       "(n/2 + 1 .. n>  66.67\n",
        "more than n     0.00\n",        "count           3\n",
        "FP              5\n",           "CF              6\n",
        "CONT00  APPLICATION  bus guardian Enab.   membership 11  restarts 0\n",
        "CONT01  FREEZE       bus guardian N.Fail  membership 01  restarts 7\n",
        "Never reached APPLICATION: CONT01\n",
    };
    // Searching piece by piece leaves the order of the lines unchecked; the newline ending each
    // piece ensures that nothing follows the value.
    for (const char *line : expected_lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(Report, ReintegrationSharesShowDashWithoutCount)
{
    auto r = sample_result();
    // The shares keep their counters 1, 2 and 0, so the dashes must come from the zero count
    // alone.
    r->snapshot.evaluation_counters[COUNTER_REINT] = 0;
    const std::string text = result_text(*r);
    for (const char *line : {"(0 .. n/2>      -\n", "more than n     -\n", "count           -\n"})
        EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST(Report, JsonObject)
{
    BatchOptions o;
    // Quotes in the file name show that strings are escaped; the other options keep their
    // defaults, hence seed 111 below.
    o.json = "a \"b\".json";
    const std::string json = result_json(*sample_result(), o);
    const char *expected[] = {
        "\"sim_time_us\": 1000000.5,",
        "\"steps\": 42,",
        "\"seed\": 111,",
        ("{\"name\": \"CONT01\", \"state\": 10, \"state_name\": \"FREEZE\", \"bus_guardian\": 6, "
         "\"bus_guardian_name\": \"N.Fail\", \"membership\": [0, 1], \"host_restarts\": 7, "
         "\"reached_application\": false}"),
        "\"never_reached_application\": [\"CONT01\"],",
        "\"success_percent\": 25.0,",
        "\"reint_count\": 3,",
        "\"cf_count\": 6\n",
        "\"areas\": \"status,control,message\",",
        "\"json\": \"a \\\"b\\\".json\",",
        "\"fingerprint\": \"00000000000000ab\"\n}\n",
    };
    for (const char *part : expected) EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    EXPECT_EQ(json.front(), '{');
}

TEST(Report, StateNamesLoseTheirPadding)
{
    EXPECT_EQ(state_name(1), "INIT");
    EXPECT_EQ(state_name(5), "APPLICATION");
    EXPECT_EQ(state_name(11), "Unknown!");
}

TEST(Report, ProgressLine)
{
    // 5e6 of 10e6 us is half, so 15 of the bar's 30 places are filled, and the times print in
    // seconds.
    EXPECT_EQ(progress_line(5e6, 10e6, 1.5e6, 2.0),
              "[###############...............]  50.0%  5.00 / 10.00 s  1.5e+06 steps/s  ETA 2 s");
    // At time 0 with no rate there is nothing to estimate the end from.
    EXPECT_NE(progress_line(0.0, 10e6, 0.0, 0.0).find("ETA ?"), std::string::npos);
}

} // namespace
