// The target table: the weight rule, the binding and the choice of an entry.
#include <gtest/gtest.h>

#include "fi/faultmask.h"
#include "fi/targets.h"

namespace {

// Takes the target table through its steps: masks are built, the table is filled from them,
// weights are set for a selection of areas, and a draw then picks an entry. SetUp runs before each
// fixture test, so a test may refill or bind the table without affecting another. The PickTarget
// tests use small hand-made arrays in which only the weights are set.
struct Tables : ::testing::Test {
    // The table keeps pointers to these masks, so they must live as long as it does.
    FaultMask status, control, message, registers;
    TargetEntry table[TARGET_TABLE_SIZE];

    void SetUp() override
    {
        build_status_mask(&status);
        build_control_mask(&control);
        build_message_mask(&message, 4, 4);
        build_register_mask(&registers);
        init_target_table(table, &status, &control, &message, &registers);
    }
};

TEST_F(Tables, WeightRuleCountsEachCniAreaFourTimesAndTheRegistersOncePerChannel)
{
    struct Case {
        TargetAreas areas;
        double weights[TARGET_TABLE_SIZE];
    };
    // The divisor is 4 * (386 + 123 + 320) = 3316 for the first three areas, and 3316 + 2 * 16 =
    // 3348 with the registers. One area alone gets 123 / (4 * 123) = 0.25; the registers alone get
    // 16 / 32 = 0.5 per channel.
    const Case cases[] = {
        {{true, true, true, false}, {386 / 3316.0, 123 / 3316.0, 320 / 3316.0, 0, 0, 0}},
        {{false, false, false, true}, {0, 0, 0, 0.5, 0.5, 0}},
        {{true, true, true, true},
         {386 / 3348.0, 123 / 3348.0, 320 / 3348.0, 16 / 3348.0, 16 / 3348.0, 0}},
        {{false, true, false, false}, {0, 0.25, 0, 0, 0, 0}},
        {{false, false, false, false}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // The same table serves every row, so an area left out must have its earlier weight set
        // back to 0.
        set_target_weights(table, c.areas);
        for (uint32_t i = 0; i < TARGET_TABLE_SIZE; ++i)
            EXPECT_DOUBLE_EQ(target_weight(&table[i]), c.weights[i]) << "entry " << i;
    }
}

TEST_F(Tables, OnlyCniAreasSelectedLeaveThreeQuartersToNoEntry)
{
    set_target_weights(table, {true, true, true, false});
    double sum = 0;
    for (TargetEntry &e : table)
        sum += target_weight(&e);
    EXPECT_DOUBLE_EQ(sum, 0.25);
    EXPECT_EQ(pick_target(table, TARGET_TABLE_SIZE, 0.26), -1);
}

TEST_F(Tables, EmptyMasksGiveZeroWeightsWithoutDividingByZero)
{
    FaultMask empty;
    fault_mask_init(&empty, 0);
    init_target_table(table, &empty, &empty, &empty, &empty);
    // The selected sizes add up to 0 here; a plain 0 / 0 would give NaN, which never equals 0.0.
    set_target_weights(table, {true, true, true, true});
    for (TargetEntry &e : table)
        EXPECT_EQ(target_weight(&e), 0.0);
    init_target_table(table, nullptr, nullptr, nullptr, nullptr);
    set_target_weights(table, {true, true, true, true});
    for (TargetEntry &e : table)
        EXPECT_EQ(target_weight(&e), 0.0);
}

TEST_F(Tables, TableHoldsTheFourMasksAndBindingSetsTheBases)
{
    uint32_t cni[4831] = {}, ch1[213] = {}, ch2[213] = {};
    EXPECT_EQ(target_mask(&table[TARGET_STATUS]), &status);
    EXPECT_EQ(target_mask(&table[TARGET_CONTROL]), &control);
    EXPECT_EQ(target_mask(&table[TARGET_MESSAGE]), &message);
    EXPECT_EQ(target_mask(&table[TARGET_CH1_CRC]), &registers);
    EXPECT_EQ(target_mask(&table[TARGET_CH2_CRC]), &registers);
    EXPECT_EQ(target_mask(&table[TARGET_NONE]), nullptr);
    bind_target_table(table, cni, ch1, ch2);
    // These three entries share one base and differ in mask; the two channel entries share one
    // mask and differ in base.
    for (uint32_t i = TARGET_STATUS; i <= TARGET_MESSAGE; ++i)
        EXPECT_EQ(target_base(&table[i]), cni);
    EXPECT_EQ(target_base(&table[TARGET_CH1_CRC]), ch1);
    EXPECT_EQ(target_base(&table[TARGET_CH2_CRC]), ch2);
    EXPECT_EQ(target_base(&table[TARGET_NONE]), nullptr);
}

// Weights 0.1, 0.2, 0, 0.3 (running sums 0.1, 0.3, 0.3, 0.6).
TEST(PickTarget, FirstEntryWhoseRunningSumReachesTheDraw)
{
    TargetEntry t[4] = {{nullptr, nullptr, 0.1}, {nullptr, nullptr, 0.2},
                        {nullptr, nullptr, 0.0}, {nullptr, nullptr, 0.3}};
    struct Case {
        double u;
        int32_t entry;
    };
    // In doubles 0.1 + 0.2 comes out just above 0.3, so the draws 0.3 and 0.6 still reach entries
    // 1 and 3. A draw of 0.31 passes entry 2, whose weight of 0 leaves the sum unchanged.
    const Case cases[] = {{0.0, 0}, {0.05, 0}, {0.1, 0}, {0.2, 1}, {0.3, 1},
                          {0.31, 3}, {0.6, 3}, {0.61, -1}, {1.0, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(pick_target(t, 4, c.u), c.entry) << "u " << c.u;
    EXPECT_EQ(pick_target(t, 0, 0.0), -1);
}

TEST(PickTarget, DrawOfZeroChoosesEntryZeroWhateverItsWeight)
{
    TargetEntry t[2] = {{nullptr, nullptr, 0.0}, {nullptr, nullptr, 1.0}};
    EXPECT_EQ(pick_target(t, 2, 0.0), 0);
    EXPECT_EQ(pick_target(t, 2, 1e-300), 1);
}

} // namespace
