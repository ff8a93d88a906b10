// The four fault masks, the bisection that finds a mask's k-th bit and the
// bit scan.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <string>

#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "ttpc/fp1cni.h"

namespace {

// Totals from the mask tables; the message totals are 16 n (d + 1), and the
// clipped one (records running past the image) comes from
// fixtures/injections.py, which builds the masks on its own.
TEST(FaultMask, TotalsOfTheFourMasks)
{
    FaultMask mask;
    build_status_mask(&mask);
    EXPECT_EQ(mask.count, 4831u);
    EXPECT_EQ(mask.total, 386u);
    build_control_mask(&mask);
    EXPECT_EQ(mask.count, 4831u);
    EXPECT_EQ(mask.total, 123u);
    build_register_mask(&mask);
    EXPECT_EQ(mask.count, 213u);
    EXPECT_EQ(mask.total, 16u);
    EXPECT_EQ(mask.words[75], 0xFFFFu);

    struct Case {
        uint32_t node_count, data_size, total;
    };
    const Case cases[] = {
        {4, 4, 320}, {4, 5, 384}, {2, 0, 32}, {64, 16, 17408}, {0, 8, 0},
        {64, 300, 146960},        // runs past the image: clipped at its end
        {0xFFFFFFFFu, 0xFFFFFFFFu, 8 * (4 * 4831 - 893)}, // one record, all the rest
    };
    for (const Case &c : cases) {
        build_message_mask(&mask, c.node_count, c.data_size);
        EXPECT_EQ(mask.count, 4831u);
        EXPECT_EQ(mask.total, c.total) << c.node_count << " nodes, " << c.data_size << " bytes";
    }
}

TEST(FaultMask, PrefixCountsTheSetBitsUpToEachWord)
{
    FaultMask mask;
    build_status_mask(&mask);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < mask.count; ++i) {
        sum += uint32_t(std::popcount(mask.words[i]));
        ASSERT_EQ(mask.prefix[i], sum) << "word " << i;
    }
    EXPECT_EQ(mask.prefix.back(), mask.total);
}

TEST(FaultMask, StatusMaskLeavesOutTheWordsWithoutInjectableBits)
{
    FaultMask mask;
    build_status_mask(&mask);
    for (int w : {0, 140, 159, 176, 183, 191, 211, 214, 221, 223})
        EXPECT_EQ(mask.words[w], 0u) << "word " << w;
    EXPECT_EQ(mask.words[3], 0x01FFu);
    EXPECT_EQ(mask.words[172], 0x003Fu);
    EXPECT_EQ(mask.words[215], 1u);
}

// Every maskable bit lies in its mask's CNI area and within the width of
// its field, so a corrupted field still holds a value of its width.
TEST(FaultMask, CniMasksStayInsideTheirAreaAndFieldWidth)
{
    struct Case {
        const char *name;
        void (*build)(FaultMask *);
        CniArea area;
    };
    const Case cases[] = {
        {"status", build_status_mask, CNI_AREA_STATUS},
        {"control", build_control_mask, CNI_AREA_CONTROL},
        {"message", [](FaultMask *m) { build_message_mask(m, 64, 300); }, CNI_AREA_MESSAGE},
    };
    for (const Case &c : cases) {
        FaultMask mask;
        c.build(&mask);
        for (int w = 0; w < CNI_WORD_COUNT; ++w) {
            if (mask.words[w] == 0)
                continue;
            EXPECT_EQ(cni_word_area(w), c.area) << c.name << " word " << w;
            EXPECT_EQ(mask.words[w] & ~bit_mask(cni_word_width(w)), 0u) << c.name << " word " << w;
        }
    }
}

// n = 1, d = 1: two records of 3 bytes at bytes 892 and 895 of the image;
// bytes 893, 894, 896 and 897 are maskable: word 223 bits 8..23, word 224
// bits 0..15.
TEST(FaultMask, MessageMaskCoversBytesOneToDataSizePlusOneOfEachRecord)
{
    FaultMask mask;
    build_message_mask(&mask, 1, 1);
    EXPECT_EQ(mask.words[223], 0x00FFFF00u);
    EXPECT_EQ(mask.words[224], 0x0000FFFFu);
    EXPECT_EQ(mask.total, 32u);
    // n = 2, d = 4 (stride 6): records at 892, 898, 904, 910; bytes 892,
    // 898, 904 and 910 are not maskable, the last maskable one is 915 (word
    // 228, byte 3).
    build_message_mask(&mask, 2, 4);
    EXPECT_EQ(mask.words[223], 0xFFFFFF00u);
    EXPECT_EQ(mask.words[224], 0xFF00FFFFu);
    EXPECT_EQ(mask.words[226], 0xFFFFFF00u);
    EXPECT_EQ(mask.words[227], 0xFF00FFFFu);
    EXPECT_EQ(mask.words[228], 0xFFFFFFFFu);
    EXPECT_EQ(mask.words[229], 0u);
    EXPECT_EQ(mask.total, 160u);
}

// A hand-made mask: word 1 bits 0 and 2, word 3 bit 8, word 4 bits 4..7,
// word 7 bit 31. Rank k of all maskable bits -> (word, bit).
TEST(FaultMask, BisectionAndBitScanFindTheKthMaskableBit)
{
    FaultMask mask;
    fault_mask_init(&mask, 8);
    mask.words[1] = 0x5;
    mask.words[3] = 0x100;
    mask.words[4] = 0xF0;
    mask.words[7] = 0x80000000u;
    fault_mask_count(&mask);
    ASSERT_EQ(mask.total, 8u);
    struct Case {
        uint32_t k, word, bit;
    };
    const Case cases[] = {{1, 1, 0}, {2, 1, 2}, {3, 3, 8}, {4, 4, 4},
                          {5, 4, 5}, {6, 4, 6}, {7, 4, 7}, {8, 7, 31}};
    for (const Case &c : cases) {
        uint32_t k = c.k;
        const uint32_t word = fault_mask_find_word(&mask, &k);
        EXPECT_EQ(word, c.word) << "k " << c.k;
        EXPECT_EQ(select_bit(mask.words[word], k), uint32_t(1) << c.bit) << "k " << c.k;
    }
}

TEST(FaultMask, BitScanCountsSetBitsFromBitZero)
{
    const uint32_t word = (1u << 0) | (1u << 3) | (1u << 9);
    EXPECT_EQ(select_bit(word, 1), 1u << 0);
    EXPECT_EQ(select_bit(word, 2), 1u << 3);
    EXPECT_EQ(select_bit(word, 3), 1u << 9);
    EXPECT_EQ(select_bit(0x80000000u, 1), 0x80000000u);
}

// A mask whose prefix disagrees with its words: the scan runs off the word.
TEST(FaultMaskDeathTest, BitScanPastTheLastSetBitIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(select_bit(0x9, 3), "x != 0");
    std::ifstream log("#ttpc.log");
    std::string line, last;
    while (std::getline(log, line))
        last = line;
    EXPECT_NE(last.find("Assertion failed in \"fi/sl1fault\", line 200: (x != 0)"), std::string::npos)
        << last;
}

} // namespace
