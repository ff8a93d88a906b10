// The recorder's parts without a cluster: the VCD writer's output and
// window, and the percentile rules of the measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/recorders/measurements.h"
#include "app/recorders/vcd.h"

namespace {

std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part of a dump after its declarations.
std::string body(const std::string &dump) { return dump.substr(dump.find("$enddefinitions $end\n") + 21); }

class VcdWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("tolvane-vcd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "w.vcd").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(VcdWriterTest, WritesChangesOnlyInsideTheWindowAfterADumpOfTheState)
{
    VcdWriter w;
    std::string error;
    ASSERT_TRUE(vcd_open(&w, path, "test", &error)) << error;
    vcd_scope(&w, "N");
    const uint32_t state = vcd_declare(&w, VcdKind::Reg, 4, "state");
    const uint32_t flags = vcd_declare(&w, VcdKind::Reg, 3, "flags", true);
    const uint32_t on = vcd_declare(&w, VcdKind::Wire, 1, "on");
    const uint32_t text = vcd_declare(&w, VcdKind::String, 1, "text");
    vcd_end_definitions(&w);
    vcd_time(&w, 5);
    vcd_set(&w, state, 2); // before the window: kept only
    vcd_set(&w, flags, 0b100);
    vcd_string(&w, text, "not written");
    vcd_time(&w, 10);
    vcd_begin(&w);
    vcd_set(&w, state, 2); // unchanged: not written
    vcd_time(&w, 12);
    vcd_set(&w, state, 0x1f); // the low 4 bits count
    vcd_set(&w, on, 1);
    vcd_string(&w, text, "two words");
    vcd_time(&w, 20);
    vcd_pause(&w);
    vcd_time(&w, 30);
    vcd_set(&w, state, 3); // after the window
    ASSERT_TRUE(vcd_close(&w, &error)) << error;
    const std::string dump = slurp(path);
    EXPECT_NE(dump.find("$var reg 3 \" flags [0:2] $end"), std::string::npos) << dump;
    EXPECT_NE(dump.find("$timescale 1ns $end"), std::string::npos);
    EXPECT_EQ(body(dump), "#10\n$dumpvars\nb0010 !\nb100 \"\nx#\n$end\n#12\nb1111 !\n1#\nstwo_words $\n#20\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(VcdWriterTest, AnAbandonedDumpLeavesNoFile)
{
    VcdWriter w;
    std::string error;
    ASSERT_TRUE(vcd_open(&w, path, "test", &error)) << error;
    vcd_end_definitions(&w);
    vcd_abandon(&w);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(VcdIdentifier, ShortCodesInOrder)
{
    const std::pair<uint32_t, const char *> cases[] = {{0, "!"}, {1, "\""}, {93, "~"}, {94, "!\""}, {95, "\"\""}};
    for (const auto &[index, expected] : cases) {
        char id[8];
        vcd_identifier(index, id);
        EXPECT_STREQ(id, expected) << index;
    }
}

SlotHistogram histogram_of(const std::vector<uint32_t> &values)
{
    SlotHistogram h;
    for (const uint32_t v : values) histogram_add(&h, v);
    return h;
}

TEST(Measurements, NearestRankPercentilesAndHistogram)
{
    struct Case {
        std::vector<uint32_t> values;
        uint32_t median, p95, max;
    };
    const Case cases[] = {
        {{7}, 7, 7, 7},
        {{3, 1}, 1, 3, 3},
        {{4, 2, 3, 1}, 2, 4, 4},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9}, 1, 1, 9}, // 19 of 20 are 1: 95 % is 1
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9}, 1, 9, 9},
    };
    for (const Case &c : cases) {
        const SlotSummary s = summarise_slots(histogram_of(c.values));
        EXPECT_EQ(s.count, c.values.size());
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.p95, c.p95);
        EXPECT_EQ(s.max, c.max);
    }
    const SlotSummary s = summarise_slots(histogram_of({3, 2, 3, 5, 3}));
    EXPECT_EQ(s.histogram, (std::vector<std::pair<uint32_t, uint64_t>>{{2, 1}, {3, 3}, {5, 1}}));
    EXPECT_EQ(summarise_slots(SlotHistogram{}).count, 0u);
}

// A long run keeps one bin per distinct time: ten million reintegrations of
// a few lengths cost a few bins, and the figures are those of the sorted list.
TEST(Measurements, HistogramStaysSmallAndExact)
{
    SlotHistogram h, other;
    std::vector<uint32_t> sample;
    for (uint32_t k = 0; k < 10000000; ++k) histogram_add(k % 2 == 0 ? &h : &other, 2 + (k * 7919u) % 5);
    histogram_merge(&h, other);
    EXPECT_EQ(h.bins.size(), 5u);
    for (uint32_t k = 0; k < 1000; ++k) sample.push_back(2 + (k * 7919u) % 5);
    std::sort(sample.begin(), sample.end());
    const SlotSummary s = summarise_slots(h);
    EXPECT_EQ(s.count, 10000000u);
    EXPECT_EQ(s.median, sample[499]);
    EXPECT_EQ(s.p95, sample[949]);
    EXPECT_EQ(s.max, 6u);
}

// The largest difference of any pair, the short way round the 16-bit wrap
// (differences against one reference node, then max - min, took the long
// way when that node lay half a wrap from the others).
TEST(Measurements, ClockSpreadTakesEveryPairTheShortWay)
{
    struct Case {
        std::vector<double> readings;
        double spread;
        uint32_t ahead, behind;
    };
    const Case cases[] = {
        {{100.0}, 0.0, 0, 0},
        {{100.0, 100.5, 99.75}, 0.75, 1, 2},
        {{65535.9, 0.1}, 0.2, 1, 0},             // across the wrap
        {{0.1, 65535.9, 65535.5}, 0.6, 0, 2},
        {{0.0, 32767.96, 32768.04}, 32767.96, 1, 0}, // the reference half a wrap away
        {{32768.0, 0.02, 65535.99}, 32767.99, 2, 0},
    };
    for (const Case &c : cases) {
        const ClockSpread s = clock_spread(c.readings.data(), uint32_t(c.readings.size()), 65536.0);
        EXPECT_NEAR(s.spread, c.spread, 1e-9) << c.readings.size() << " " << c.readings[0];
        EXPECT_EQ(s.ahead, c.ahead) << c.readings[0];
        EXPECT_EQ(s.behind, c.behind) << c.readings[0];
    }
}

TEST(Measurements, ReintegrationSlotsRoundUpAsTheFaultEvaluationDoes)
{
    const std::pair<double, uint32_t> cases[] = {{500.0, 2}, {501.0, 3}, {1250.0, 5}, {0.5, 1}, {0.0, 0}};
    for (const auto &[elapsed, slots] : cases) EXPECT_EQ(reintegration_slot_count(elapsed), slots) << elapsed;
}

} // namespace
