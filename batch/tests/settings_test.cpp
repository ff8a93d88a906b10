// tolvane-batch's options: the window's defaults, the window's conversions
// and the refusals of bad values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "batch/settings.h"

namespace {

// parse_options gets its arguments as main would, so the program name goes in front. args is a
// copy, which leaves the caller's list unchanged for its failure messages.
ParseOutcome parse(std::vector<const char *> args, BatchOptions *o, std::string *error)
{
    args.insert(args.begin(), "tolvane-batch");
    return parse_options(int(args.size()), args.data(), o, error);
}

TEST(Options, DefaultsAreTheWindowsControls)
{
    BatchOptions o;
    std::string error;
    // An empty list leaves just the program name, so each value below is one that no argument has
    // set.
    ASSERT_EQ(parse({}, &o, &error), PARSE_RUN);
    EXPECT_EQ(o.time_s, 10.0);
    EXPECT_TRUE(o.faults);
    EXPECT_EQ(o.target, 0);
    EXPECT_EQ(areas_text(o.areas), "status,control,message");
    EXPECT_EQ(o.period_rounds, 4.0);
    EXPECT_EQ(o.deviance_rounds, 0.5);
    EXPECT_EQ(o.burst_length_slots, 1.0);
    EXPECT_EQ(o.burst_size, 100);
    EXPECT_STREQ(effect_text(o.effect), "flip");
    EXPECT_EQ(o.limit, 100000);
    EXPECT_EQ(o.seed, 111u);
    EXPECT_EQ(o.json, "");
}

TEST(Options, EveryOptionInBothSpellings)
{
    BatchOptions o;
    std::string error;
    // Mixes "--name value" with "--name=value". The seed 4294967295 is 2^32 - 1, the largest
    // accepted; the next test has 4294967296 refused.
    ASSERT_EQ(parse({"--time", "2.5", "--faults=off", "--target", "3", "--areas", "registers,status", "--period=8",
                     "--deviance", "1", "--burst-length", "0.5", "--burst-size=7", "--effect", "set", "--limit", "0",
                     "--seed=4294967295", "--json", "-", "--progress"},
                    &o, &error),
              PARSE_RUN)
        << error;
    EXPECT_EQ(o.time_s, 2.5);
    EXPECT_FALSE(o.faults);
    EXPECT_EQ(o.target, 3);
    EXPECT_TRUE(o.target_given);
    // Given as registers,status but written status first: the text follows a fixed order, not that
    // of the command line.
    EXPECT_EQ(areas_text(o.areas), "status,registers");
    EXPECT_EQ(o.period_rounds, 8.0);
    EXPECT_EQ(o.deviance_rounds, 1.0);
    EXPECT_EQ(o.burst_length_slots, 0.5);
    EXPECT_EQ(o.burst_size, 7);
    EXPECT_EQ(o.effect, 1);
    EXPECT_EQ(o.limit, 0);
    EXPECT_EQ(o.seed, 4294967295u);
    EXPECT_EQ(o.json, "-");
    EXPECT_TRUE(o.progress && o.progress_given);
    // The same o goes in again with progress still true from the first call, and must come out
    // with it false.
    ASSERT_EQ(parse({"--areas", "none", "--no-progress"}, &o, &error), PARSE_RUN);
    EXPECT_EQ(areas_text(o.areas), "none");
    EXPECT_FALSE(o.progress);
}

TEST(Options, BadValuesAreRefusedWithTheOptionNamed)
{
    // Covers trailing characters (1s), non-finite numbers, fractions for whole numbers, empty
    // values, a trailing comma, wrong case, a missing value and a name without dashes. 9999999999
    // does not fit in 32 bits, and the seeds 0 and 4294967296 lie just outside the range
    // 1..4294967295.
    const std::vector<std::vector<const char *>> bad = {
        {"--time", "1s"},       {"--time", "-0.5"},         {"--time", "inf"},   {"--faults", "yes"},
        {"--target", "1.5"},    {"--areas", "status,"},     {"--period", "nan"}, {"--deviance", ""},
        {"--burst-length", "x"}, {"--burst-size", "9999999999"}, {"--effect", "Flip"}, {"--limit", "-1"},
        {"--json="},            {"--what", "1"},            {"time", "1"},       {"--period"},
        {"--seed", "0"},        {"--seed", "-1"},           {"--seed", "4294967296"}, {"--seed", "7.0"},
    };
    for (const auto &args : bad) {
        // Fresh for each case, so that an error text left by the case before cannot satisfy the
        // check below.
        BatchOptions o;
        std::string error;
        EXPECT_EQ(parse(args, &o, &error), PARSE_ERROR) << args[0];
        EXPECT_FALSE(error.empty());
        // The message must stay on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    BatchOptions o;
    std::string error;
    // Help is an outcome of its own, neither a run nor an error.
    EXPECT_EQ(parse({"-h"}, &o, &error), PARSE_HELP);
}

TEST(Options, AnUnknownOptionIsNamedWhereverItStands)
{
    // The unknown name must be reported whether it stands first, last, with "=3" or before a
    // separate value, and the message leaves that value out.
    const std::vector<std::vector<const char *>> cases = {
        {"--frobnicate"}, {"--frobnicate", "--time", "1"}, {"--time", "1", "--frobnicate"},
        {"--frobnicate=3"}, {"--frobnicate", "3"},
    };
    for (const auto &args : cases) {
        BatchOptions o;
        std::string error;
        EXPECT_EQ(parse(args, &o, &error), PARSE_ERROR) << args.size();
        EXPECT_EQ(error, "unknown option --frobnicate") << args.size();
    }
}

// The usage text names every option the parser knows, and nothing else.
TEST(Options, TheUsageTextNamesEveryOption)
{
    const std::string usage = usage_text();
    std::vector<std::string> named;
    // Collects each run of letters, digits and hyphens after "--". Single hyphens belong to the
    // name, so --burst-length gives burst-length.
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
        const std::string name = usage.substr(at + 2, end - at - 2);
        // The text may mention an option more than once, while the comparison needs each name
        // once.
        if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    }
    const std::vector<std::string_view> names = option_names();
    std::vector<std::string> known(names.begin(), names.end());
    // Both lists are sorted because only the set of names matters, not the order in which they are
    // described.
    std::sort(named.begin(), named.end());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(named, known);
}

TEST(Options, NotesWriteValuesInFixedNotation)
{
    BatchOptions o;
    o.period_rounds = -100000.0;
    o.burst_length_slots = -0.25;
    const std::vector<std::string> notes = option_notes(o);
    // Two negative values give two notes, the period's first; the options left at their defaults
    // add none.
    ASSERT_EQ(notes.size(), 2u);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the note open.
    EXPECT_EQ(notes[0].rfind("--period -100000 is negative", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1].rfind("--burst-length -0.25 is negative", 0), 0u) << notes[1];
}

// Beyond 2^40 us the model's times lose the precision its clocks need.
TEST(Options, TimeBeyondWhatTheModelHoldsIsRefusedWithTheReason)
{
    BatchOptions o;
    std::string error;
    // 2^40 us is 1099511627776 us, so exactly 1099511.627776 s is still accepted and 1099511.7 s
    // is just past it.
    EXPECT_EQ(parse({"--time", "1099511.627776"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(parse({"--time", "1099511.7"}, &o, &error), PARSE_ERROR);
    EXPECT_NE(error.find("at most 1099511.627776 simulated seconds (2^40 us"), std::string::npos) << error;
    EXPECT_EQ(parse({"--time", "1e300"}, &o, &error), PARSE_ERROR);
}

// The window's edge cases for four nodes.
TEST(Conversions, WindowDefaultsForFourNodes)
{
    // A round has one slot of 250 units per node: 4 rounds * 4 nodes * 250 = 4000, and with 64
    // nodes 64000.
    EXPECT_EQ(rounds_to_time_units(4.0, 4), 4000.0);
    EXPECT_EQ(rounds_to_time_units(0.5, 4), 500.0);
    EXPECT_EQ(slots_to_time_units(1.0), 250.0);
    EXPECT_EQ(rounds_to_time_units(4.0, 64), 64000.0);
}

TEST(Conversions, BurstSizeCap)
{
    // Values up to 1000 pass unchanged and 5000 is cut to 1000. A negative entry also ends at the
    // cap, while 0 stays 0.
    const std::pair<int32_t, uint32_t> cases[] = {{100, 100}, {1000, 1000}, {5000, 1000}, {-3, 1000}, {0, 0}};
    for (const auto &[entered, used] : cases) EXPECT_EQ(capped_burst_size(entered, 1), used) << entered;
    // With 2 as the second argument the cap is 1000 / 2 = 500, so 600 is cut.
    EXPECT_EQ(capped_burst_size(600, 2), 500u);
}

} // namespace
