// Scenario files: what a valid file gives, and a table of bad lines with
// the message each one gets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/scenario_file.h"

namespace {

// Checks how scenario text becomes commands and which message each wrong line gets. The tests hand
// text, a file name for the messages and this node count to parse_scenario, then look at the
// script and the list of errors. The helpers for times, field names and word names are also tested
// on their own. The bad-line table runs each entry between two good lines and expects one message
// and an empty script. The node count is part of the expected texts: with 4, nodes 0 to 3 exist
// and node 4 is refused.
constexpr uint32_t NODES = 4;

TEST(ScenarioFile, ValidFile)
{
    const char *text = "# node 2 off for 20 ms\n"
                       "\n"
                       "at 10ms off 2   # switched off\r\n"
                       "AT 30 MS On 2\n"
                       "at 30000 drift 1 -0.00004\n"
                       "at 0.1 s flip 1 membership[3] 0\n"
                       "at 100000.5 set 3 protocol_state 3\n"
                       "at 100000.5 clear 0 4830 31\n"
                       "at 2.5e0ms crc 1 15\n";
    ScenarioScript script;
    std::vector<std::string> errors;
    // "2.5e0ms" is no time: exponents are not part of the format.
    EXPECT_FALSE(parse_scenario(text, "s.txt", NODES, &script, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "s.txt:9: '2.5e0ms' is not a time (microseconds, or a number with the unit us, ms or s)");
    EXPECT_TRUE(script.commands.empty()) << "nothing of a refused file is kept";

    errors.clear();
    // Swaps the 7 characters of the bad time for "250 s", which keeps the times in order. The
    // three added lines share that time, which is allowed: times may repeat but not go back. Seven
    // commands and these three make the ten expected below.
    const std::string fixed = std::string(text).replace(std::string(text).find("2.5e0ms"), 7, "250 s") +
                              "at 250 s faults off\nat 250s burst\nat 250s stop\n";
    ASSERT_TRUE(parse_scenario(fixed, "s.txt", NODES, &script, &errors)) << errors.front();
    ASSERT_EQ(script.commands.size(), 10u);
    const ScenarioCommand &off = script.commands[0];
    EXPECT_EQ(off.line, 3u);
    EXPECT_EQ(off.verb, SCENARIO_OFF);
    // Times are kept in microseconds, whatever unit the line used.
    EXPECT_EQ(off.time, 10000.0);
    EXPECT_EQ(off.target, 2u);
    // The text is kept without its comment and the spaces before it.
    EXPECT_EQ(off.text, "at 10ms off 2");
    EXPECT_EQ(script.commands[1].verb, SCENARIO_ON);
    EXPECT_EQ(script.commands[1].time, 30000.0);
    EXPECT_EQ(script.commands[2].drift, -0.00004);
    const ScenarioCommand &flip = script.commands[3];
    EXPECT_EQ(flip.time, 100000.0); // 0.1 s exactly, not 0.1 x 1e6
    // membership[0] is word 6, written here as 2 + 4, so index 3 gives word 9.
    EXPECT_EQ(flip.word, 2u + 4u + 3u);
    EXPECT_EQ(script.commands[4].word, 142u);
    EXPECT_EQ(script.commands[4].bit, 3u);
    EXPECT_EQ(script.commands[4].time, 100000.5);
    EXPECT_EQ(script.commands[5].word, 4830u);
    EXPECT_EQ(script.commands[6].verb, SCENARIO_CRC);
    // For crc the target is the channel, not a node.
    EXPECT_EQ(script.commands[6].target, 1u);
    EXPECT_EQ(script.commands[6].time, 250e6);
    EXPECT_FALSE(script.commands[7].on);
    EXPECT_EQ(script.commands[8].verb, SCENARIO_BURST);
    EXPECT_EQ(script.commands[9].verb, SCENARIO_STOP);
}

// The results are compared exactly, not within a tolerance. Reading "1.000001" as a double and
// multiplying by 1e6 rounds twice and could miss 1000001.
TEST(ScenarioFile, TimesAreExactDecimals)
{
    const struct {
        const char *text;
        double us;
    } cases[] = {{"0", 0.0}, {"250", 250.0}, {"0.1ms", 100.0}, {"0.3 ms", 300.0}, {"1.000001s", 1000001.0},
                 {"0.0000015s", 1.5}, {"12.75us", 12.75}, {".5ms", 500.0}};
    for (const auto &c : cases) {
        // Starts at a value that no case expects, so a call that reports success without storing a
        // time is noticed.
        double t = -1.0;
        EXPECT_TRUE(parse_scenario_time(c.text, &t)) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }
    // Digits may be missing before the point but not after it: ".5ms" is taken above, "5." is
    // refused.
    for (const char *bad : {"", "-5", "5.", "1..2", "3 min", "1e3", "inf", "ms"}) {
        double t = 0.0;
        EXPECT_FALSE(parse_scenario_time(bad, &t)) << bad;
    }
}

TEST(ScenarioFile, FieldNamesAndWords)
{
    uint32_t word = 0;
    ASSERT_TRUE(cni_field_word("membership[0]", &word));
    EXPECT_EQ(word, 6u);
    // Field names match in any case.
    ASSERT_TRUE(cni_field_word("Global_Time", &word));
    EXPECT_EQ(word, 2u);
    ASSERT_TRUE(cni_field_word("interrupt_status[9]", &word));
    // Index 9 gives word 220, directly before controller_on at 221.
    EXPECT_EQ(word, 220u);
    ASSERT_TRUE(cni_field_word("controller_on", &word));
    EXPECT_EQ(word, 221u);
    ASSERT_TRUE(cni_field_word("clock_correction", &word));
    EXPECT_EQ(word, 140u);
    EXPECT_FALSE(cni_field_word("membership", &word)) << "an array needs its index";
    EXPECT_FALSE(cni_field_word("membership[64]", &word));
    // A field that is no array refuses an index, even 0.
    EXPECT_FALSE(cni_field_word("mode[0]", &word));
    // The way back from word to name: 9 - 6 gives index 3.
    EXPECT_EQ(cni_word_name(9), "membership[3]");
    EXPECT_EQ(cni_word_name(142), "protocol_state");
    EXPECT_EQ(cni_word_name(223), "message area");
    // A word that belongs to no field has an empty name; the table below has flip, set and clear
    // refuse such words.
    EXPECT_EQ(cni_word_name(159), "");
}

struct BadLine {
    const char *line;
    const char *message; // after "bad.txt:2: "
};
void PrintTo(const BadLine &c, std::ostream *os) { *os << c.line; }

// The messages are compared in full, so a change of wording in the parser has to be made here too.
// Word 0 and word 5000 get different messages: the first holds no field, the second lies beyond
// the last word. The last entry relies on the good line before it, which is at 2 ms, so 1 ms goes
// backwards.
const BadLine bad_lines[] = {
    {"off 2", "expected 'at TIME COMMAND'"},
    {"at", "expected 'at TIME COMMAND'"},
    {"at 3ms", "a command must follow the time"},
    {"at ten off 2", "'ten' is not a time (microseconds, or a number with the unit us, ms or s)"},
    {"at -5 off 2", "'-5' is not a time (microseconds, or a number with the unit us, ms or s)"},
    {"at 3min off 2", "'3min' is not a time (microseconds, or a number with the unit us, ms or s)"},
    {"at 3ms reboot 2", "unknown command 'reboot' (expected off, on, drift, flip, set, clear, crc, faults, burst or stop)"},
    {"at 3ms off", "'off' takes 1 argument (off N), 0 given"},
    {"at 3ms on 1 2", "'on' takes 1 argument (on N), 2 given"},
    {"at 3ms off 4", "node 4 does not exist (the cluster has 4 nodes, 0..3)"},
    {"at 3ms off two", "'two' is not a node number"},
    {"at 3ms off -1", "'-1' is not a node number"},
    {"at 3ms drift 1", "'drift' takes 2 arguments (drift N VALUE), 1 given"},
    {"at 3ms drift 1 fast", "'fast' is not a number"},
    {"at 3ms drift 1 nan", "'nan' is not a number"},
    {"at 3ms drift 1 -1", "drift -1 lies outside -1 .. 1"},
    {"at 3ms flip 1 membership[3]", "'flip' takes 3 arguments (flip N WORD BIT), 2 given"},
    {"at 3ms flip 1 5000 0", "word 5000 lies outside the CNI (words 1..4830)"},
    {"at 3ms flip 1 0 0", "word 0 holds no field"},
    {"at 3ms set 1 159 0", "word 159 holds no field"},
    {"at 3ms clear 1 cstate 0", "'cstate' is no CNI field (or its index lies outside the array)"},
    {"at 3ms flip 1 membership[64] 0", "'membership[64]' is no CNI field (or its index lies outside the array)"},
    {"at 3ms flip 1 membership[3] 1", "bit 1 lies outside word 9 (membership[3]) (1 bit, bit 0)"},
    {"at 3ms set 1 protocol_state 4", "bit 4 lies outside word 142 (protocol_state) (4 bits, 0..3)"},
    {"at 3ms set 1 300 32", "bit 32 lies outside word 300 (message area) (32 bits, 0..31)"},
    {"at 3ms set 1 142 x", "'x' is not a bit number"},
    {"at 3ms crc 2 0", "channel 2 does not exist (channels 0 and 1)"},
    {"at 3ms crc 0 16", "bit 16 lies outside the frame CRC (16 bits, 0..15)"},
    {"at 3ms faults maybe", "'maybe': expected on or off"},
    {"at 3ms burst now", "'burst' takes 0 arguments (burst), 1 given"},
    {"at 3ms stop 1", "'stop' takes 0 arguments (stop), 1 given"},
    {"at 1 ms off 1", "time 1000 us lies before the time 2000 us of line 1: times must not go backwards"},
};

class ScenarioBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioBadLine, IsRefusedWithItsMessage)
{
    // A good line before the bad one, a good one after it: the file is
    // refused as a whole, with one message for the bad line.
    const std::string text = std::string("at 2ms off 1\n") + GetParam().line + "\nat 4 ms on 1\n";
    ScenarioScript script;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_scenario(text, "bad.txt", NODES, &script, &errors));
    // Exactly one message also shows that the good lines around the bad one are not reported.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::string("bad.txt:2: ") + GetParam().message);
    EXPECT_TRUE(script.commands.empty());
}

// Without a name function the tests are numbered by their place in the table, so an entry added in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioBadLine, ::testing::ValuesIn(bad_lines));

// Times appear as plain decimals: 3 s is written 3000000, not 3e+06, and 100000.5 keeps its half.
TEST(ScenarioFile, TimesInMessagesAreWrittenOut)
{
    ScenarioScript script;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_scenario("at 3 s stop\nat 100000.5 off 1\n", "f.txt", NODES, &script, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "f.txt:2: time 100000.5 us lies before the time 3000000 us of line 1: times must not go backwards");
}

TEST(ScenarioFile, EveryBadLineIsReported)
{
    ScenarioScript script;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_scenario("at 1 off 9\nat 2 on 1\nat x stop\n", "f.txt", NODES, &script, &errors));
    ASSERT_EQ(errors.size(), 2u);
    // Only the file and line are compared here; the table above covers the wording.
    EXPECT_EQ(errors[0].rfind("f.txt:1: ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("f.txt:3: ", 0), 0u);
}

TEST(ScenarioFile, MissingFile)
{
    ScenarioScript script;
    std::vector<std::string> errors;
    EXPECT_FALSE(load_scenario("/nonexistent/dir/s.txt", NODES, &script, &errors));
    ASSERT_EQ(errors.size(), 1u);
    // No line number, as no line was read. The end is the system's own text for the error, so it
    // depends on the platform's wording.
    EXPECT_EQ(errors[0], "/nonexistent/dir/s.txt: the file cannot be opened: No such file or directory");
}

} // namespace
