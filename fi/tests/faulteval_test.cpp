// The fault effect evaluation: judgements, reintegration classes, FP and CF.
#include <gtest/gtest.h>

#include "fi/faulteval.h"
#include "fi/sl1fault.h"

namespace {

// Drives the evaluation by hand, without a running injector: the helpers set in_burst and then
// call record_burst, which tells a burst's start from its end by that flag. Falls and start-ups
// are reported with explicit times, so no simulation step is needed.
struct Evaluation : ::testing::Test {
    FaultResults results{};
    FaultInjector injector{}; // only `in_burst` is read

    void SetUp() override
    {
        sim_init();
        results.effect_tally = create_effect_tally();
        // A global that some tests change, so it is set again before each one.
        target_node = 0;
    }
    void TearDown() override { sim_cleanup(); }

    void burst_start(uint32_t n)
    {
        injector.in_burst = 1;
        record_burst(&results, &injector, n);
    }
    void burst_end(uint32_t n)
    {
        injector.in_burst = 0;
        record_burst(&results, &injector, n);
    }
};

TEST_F(Evaluation, TallyStartsAtOneAndIsTheMeanOfItsValues)
{
    EXPECT_EQ(tally_mean(results.effect_tally), 1.0);
    EXPECT_EQ(results.effect_tally->samples, 0.0);
    const double values[] = {0, 1, 1, 0, 1};
    // The first value replaces the initial 1 instead of being averaged with it: after 0 the mean
    // is 0, not 0.5. The last mean is 3 / 5.
    const double means[] = {0, 0.5, 2 / 3.0, 0.5, 0.6};
    for (int i = 0; i < 5; ++i) {
        tally_add(results.effect_tally, values[i]);
        EXPECT_DOUBLE_EQ(tally_mean(results.effect_tally), means[i]);
    }
    EXPECT_EQ(results.effect_tally->samples, 5.0);
    EXPECT_EQ(tally_mean(nullptr), 1.0);
}

// Four bursts, one node falling after the second: judged at the start of
// burst 3.
TEST_F(Evaluation, FourBurstsWithOneFallAfterTheSecondGiveTwentyFivePercent)
{
    // Each start judges the time since the previous start, so the four samples are 0, 0, 1, 0 and
    // their mean is 0.25.
    const uint32_t n = 4;
    for (int burst = 1; burst <= 4; ++burst) {
        burst_start(n);
        burst_end(n);
        if (burst == 2)
            record_node_fall(&results, 1, 3000.0);
        if (burst == 3) {
            EXPECT_EQ(results.fall_count, 1u);
            // Judging a fall resets its time to 0, which is why burst 4 counts as having no fall.
            EXPECT_EQ(results.last_fall_time, 0.0);
        }
    }
    EXPECT_EQ(results.fall_count, 1u);
    EXPECT_EQ(results.no_fall_count, 3u);
    EXPECT_EQ(results.injections, 4u);
    EXPECT_DOUBLE_EQ(tally_mean(results.effect_tally) * 100, 25.0);
}

TEST_F(Evaluation, FallBeforeTheFirstBurstMakesTheFirstJudgementAFall)
{
    record_node_fall(&results, 2, 400.0);
    burst_start(4);
    EXPECT_EQ(results.fall_count, 1u);
    EXPECT_EQ(results.no_fall_count, 0u);
    // The mean is 1 before any sample as well, so the two counts above are what show that a fall
    // was judged.
    EXPECT_EQ(tally_mean(results.effect_tally), 1.0);
}

TEST_F(Evaluation, BurstCutShortIsNotCountedButTheNextStartStillJudges)
{
    burst_start(4); // cut short: no end call
    record_node_fall(&results, 0, 2000.0);
    // Injections are counted by the end call, judgements by the start call. The two starts here
    // therefore give one judgement without a fall and one with, while the injection count stays 0.
    EXPECT_EQ(results.injections, 0u);
    burst_start(4);
    EXPECT_EQ(results.injections, 0u);
    EXPECT_EQ(results.fall_count, 1u);
    EXPECT_EQ(results.no_fall_count, 1u);
}

// n = 4: n/2 = 2 slots of 250 us.
TEST_F(Evaluation, StartUpsAreClassifiedBySlotsSinceTheLatestFall)
{
    // One completed burst is needed first, since earlier start-ups are not classified.
    burst_start(4);
    burst_end(4);
    struct Case {
        double fall, start;
        uint32_t half, round, late;
    };
    // b is the elapsed time in slots, rounded up: 501 / 250 = 2.004 gives 3. Up to n/2 = 2 slots
    // count as half, up to n = 4 as round, and more as late.
    const Case cases[] = {
        {10000.0, 10500.0, 1, 0, 0}, // 500 us: b = 2
        {20000.0, 20501.0, 0, 1, 0}, // 501 us: b = 3
        {30000.0, 31000.0, 0, 1, 0}, // 1000 us: b = 4
        {40000.0, 41250.0, 0, 0, 1}, // 1250 us: b = 5
        {50000.0, 50000.0, 1, 0, 0}, // at once: b = 0
    };
    for (const Case &c : cases) {
        // The counters run on through all the cases, so each case checks the increase over this
        // copy.
        const FaultResults before = results;
        record_node_fall(&results, 1, c.fall);
        record_node_start(&results, 4, c.start);
        EXPECT_EQ(results.reint_half - before.reint_half, c.half) << c.start - c.fall;
        EXPECT_EQ(results.reint_round - before.reint_round, c.round) << c.start - c.fall;
        EXPECT_EQ(results.reint_late - before.reint_late, c.late) << c.start - c.fall;
        EXPECT_EQ(results.reint_count - before.reint_count, 1u);
        EXPECT_EQ(results.last_start_time, c.start);
    }
}

TEST_F(Evaluation, StartUpsBeforeTheFirstCompletedBurstAreNotClassified)
{
    record_node_fall(&results, 1, 100.0);
    record_node_start(&results, 4, 300.0);
    EXPECT_EQ(results.last_start_time, 300.0);
    EXPECT_EQ(results.reint_count, 0u);
    // The time of a start-up is recorded in any case; only its classification waits for a burst
    // end.
    burst_start(4); // a start alone completes nothing
    record_node_start(&results, 4, 900.0);
    EXPECT_EQ(results.reint_count, 0u);
}

TEST_F(Evaluation, FallJudgedBeforeTheStartUpCountsTheWholeTimeAsLate)
{
    burst_start(4);
    burst_end(4);
    record_node_fall(&results, 1, 2000.0);
    burst_start(4); // judges the fall, clears last_fall_time
    // This is 100 us after the fall, which would be 1 slot and class half. With the fall time
    // already cleared, the distance is measured from 0 instead.
    record_node_start(&results, 4, 2100.0);
    EXPECT_EQ(results.reint_late, 1u); // b = 2100 x 0.004 = 9 slots
}

TEST_F(Evaluation, FallsOfOtherNodesThanTheTargetCountAsFp)
{
    target_node = 2;
    burst_start(4);
    record_node_fall(&results, 2, 1.0);
    EXPECT_EQ(results.fp_count, 0u);
    record_node_fall(&results, 0, 2.0);
    record_node_fall(&results, 3, 3.0);
    EXPECT_EQ(results.fp_count, 2u);
    target_node = 7; // no such node: every fall is a false positive
    record_node_fall(&results, 2, 4.0);
    // Like 7, -1 matches no node, so this fall counts too and the total goes from 2 to 4.
    target_node = -1;
    record_node_fall(&results, 2, 5.0);
    EXPECT_EQ(results.fp_count, 4u);
}

TEST_F(Evaluation, CfCountsEveryFallWhileAllNodesHaveFallen)
{
    burst_start(4);
    // The start presets the bits of nodes that do not exist, here 4 to 63, and each fall sets its
    // node's bit. All nodes have fallen once both words are all ones, whatever the node count.
    EXPECT_EQ(results.fallen_nodes[0], 0xFFFFFFF0u);
    EXPECT_EQ(results.fallen_nodes[1], 0xFFFFFFFFu);
    for (uint32_t node = 0; node < 3; ++node)
        record_node_fall(&results, node, 100.0 + node);
    EXPECT_EQ(results.cf_count, 0u);
    record_node_fall(&results, 3, 200.0);
    EXPECT_EQ(results.cf_count, 1u);
    // Node 1 has fallen before, but the set is still full, so this fall counts again.
    record_node_fall(&results, 1, 300.0);
    EXPECT_EQ(results.cf_count, 2u);
    // A new start empties the set of real nodes, so a single fall no longer fills it.
    burst_start(4);
    record_node_fall(&results, 1, 400.0);
    EXPECT_EQ(results.cf_count, 2u);
}

TEST_F(Evaluation, SixtyFourNodesNeedAllSixtyFourFalls)
{
    burst_start(64);
    EXPECT_EQ(results.fallen_nodes[0], 0u);
    EXPECT_EQ(results.fallen_nodes[1], 0u);
    for (uint32_t node = 0; node < 63; ++node)
        record_node_fall(&results, node, 100.0);
    EXPECT_EQ(results.fallen_nodes[0], 0xFFFFFFFFu);
    // Node 63 is bit 31 of the second word, the only bit still clear.
    EXPECT_EQ(results.fallen_nodes[1], 0x7FFFFFFFu);
    EXPECT_EQ(results.cf_count, 0u);
    record_node_fall(&results, 63, 100.0);
    EXPECT_EQ(results.cf_count, 1u);
}

// Node numbers and counts beyond the 64 bits of the set touch nothing else.
TEST_F(Evaluation, NodesBeyondSixtyFourStayInsideTheRecord)
{
    burst_start(1000);
    EXPECT_EQ(results.fallen_nodes[0], 0u);
    EXPECT_EQ(results.fallen_nodes[1], 0u);
    const FaultResults before = results;
    // 64 is the first number past the set. Such falls leave the bits alone but still count as
    // false positives and update the last fall time.
    record_node_fall(&results, 64, 10.0);
    record_node_fall(&results, 0xFFFFFFFFu, 11.0);
    EXPECT_EQ(results.fallen_nodes[0], 0u);
    EXPECT_EQ(results.fallen_nodes[1], 0u);
    EXPECT_EQ(results.fp_count, before.fp_count + 2);
    EXPECT_EQ(results.last_fall_time, 11.0);
    burst_start(0); // no nodes: every bit set
    EXPECT_EQ(results.fallen_nodes[0], 0xFFFFFFFFu);
    EXPECT_EQ(results.fallen_nodes[1], 0xFFFFFFFFu);
}

} // namespace
