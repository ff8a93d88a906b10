/*
 * Checks the frame routines from outside: frames and C-states are built with the setters, passed
 * to the CRC, size and result functions, and compared with expected values. The CRC is tested
 * twice, against values from a fixture file and against BitRegister, a bit-by-bit register that
 * bitwise_frame_crc runs over random words. Tables of cases cover polynomial choice, length,
 * transmission time and result codes, with case_name turning the text of a row into a test name.
 * The last tests look at the words behind the fields and at the assertions that stop a value too
 * wide for its field.
 */
#include "ttpc/fp1frame.h"

#include <gtest/gtest.h>

#include "ttpc/tests/log_dir_fixture.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kernel/dorval.h"
#include "ttpc/fp1bits.h"
#include "ttpc/fp1chan.h"

namespace {

// A C-state with the given scalar fields and membership flags (bit i = flag i).
CState make_cstate(uint32_t gt, uint32_t pos, uint32_t mode, uint32_t dmc, uint64_t membership)
{
    CState cs{};
    cstate_set_global_time(cs.words, gt);
    cstate_set_medl_position(cs.words, pos);
    cstate_set_mode(cs.words, mode);
    cstate_set_deferred_mode_change(cs.words, dmc);
    for (int i = 0; i < 64; ++i)
        cstate_set_membership(cs.words, i, uint32_t((membership >> i) & 1));
    return cs;
}

// Takes 1 to 16 bytes. The length field holds the byte count less one, so 16 is stored as 15 and
// still fits its four bits, while 0 would wrap round and fail the setter's assertion. The data
// runs 1, 8, 15, 22 and so on, and the CRC field stays 0 until the caller sets it.
Frame make_n_frame(int bytes)
{
    Frame f{};
    frame_set_frame_type(&f, FRAME_TYPE_N);
    frame_set_payload_length(&f, uint32_t(bytes - 1));
    for (int i = 0; i < bytes; ++i)
        frame_set_byte(&f, i, uint32_t(7 * i + 1) & 0xFF);
    return f;
}

// The C-state is the payload here, and the length field holds L itself, not a count less one as in
// make_n_frame.
Frame make_i_frame(const CState &cs, int length)
{
    Frame f{};
    frame_set_frame_type(&f, FRAME_TYPE_I);
    cstate_copy(frame_cstate(&f), cs.words);
    frame_set_payload_length(&f, uint32_t(length));
    return f;
}

// Test names may hold only letters, digits and underscores, so "I-frame L 3" becomes
// "I_frame_L_3". The cast matters because isalnum is undefined for a negative char.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// ---- CRC values from the independent bit-by-bit script ---------------------------

TEST(FrameCrcReference, MatchesTheScriptsValues)
{
    std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/ttpc/tests/fixtures/crc_reference.txt");
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream t(line);
        std::string name, membership_hex, data_hex;
        uint32_t type, imm, mode_req, plen, gt, pos, mode, dmc, expected;
        int length;
        // A line needs all thirteen fields; a blank line or a comment in the fixture would fail
        // here.
        ASSERT_TRUE(t >> name >> type >> imm >> mode_req >> plen >> gt >> pos >> mode >> dmc >> membership_hex >>
                    data_hex >> length >> expected)
            << line;
        CState cs = make_cstate(gt, pos, mode, dmc, std::stoull(membership_hex, nullptr, 16));
        Frame f = type == FRAME_TYPE_I ? make_i_frame(cs, int(plen)) : Frame{};
        frame_set_frame_type(&f, type);
        frame_set_mcr_immediate(&f, imm);
        frame_set_mcr_mode(&f, mode_req);
        frame_set_payload_length(&f, plen);
        // A lone "-" means no data bytes. Otherwise two hex digits make one byte, so "01a5" sets
        // byte 0 to 0x01 and byte 1 to 0xA5.
        if (data_hex != "-")
            for (size_t i = 0; i < data_hex.size() / 2; ++i)
                frame_set_byte(&f, int(i), uint32_t(std::stoul(data_hex.substr(2 * i, 2), nullptr, 16)));
        EXPECT_EQ(frame_crc(&f, cs.words, length), expected) << name;
        ++cases;
    }
    // Without this an empty fixture would pass, as the loop would compare nothing.
    EXPECT_GE(cases, 3);
}

// ---- the table-driven CRC against the register bit by bit ---------------------------

// The register of the description, one bit at a time: the yardstick for the
// byte tables over inputs the fixture does not reach (every L and payload
// length, any bits above the fields' widths, other polynomials).
struct BitRegister {
    uint32_t reg = 0xFFFF;
    uint32_t polynomial;
    // Takes the lowest bit of value first. The register shifts left, and the polynomial is applied
    // when the bit pushed out differs from the bit coming in: from 0xFFFF with 0x3613, a 1 gives
    // 0xFFFE, while a 0 gives 0xFFFE ^ 0x3613 = 0xC9ED.
    void feed(uint64_t value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            const uint32_t top = (reg >> 15) & 1u;
            reg = (reg << 1) & 0xFFFFu;
            if (top != ((value >> i) & 1u))
                reg ^= polynomial;
        }
    }
    // The scalar fields fill 16 + 9 + 5 + 2 = 32 bits, two of the L words, and are fed even when L
    // is below 2. The other words hold 16 flags each: none up to L 2, 16 at L 3, and all 64 from L
    // 6 on.
    void feed_cstate(const uint32_t *cs, int length)
    {
        feed(cs[0] & 0xFFFFu, 16);
        feed(cs[1] & 0x1FFu, 9);
        feed(cs[2] & 0x1Fu, 5);
        feed(cs[3] & 0x3u, 2);
        const int flags = std::max(0, std::min(64, 16 * length - 32));
        for (int i = 0; i < flags; ++i)
            feed(cs[4 + i] & 1u, 1);
    }
};

// Reads and masks the raw words instead of calling the getters, so that a mistake in a getter
// cannot hide by appearing on both sides of the comparison.
uint32_t bitwise_frame_crc(const Frame &f, const uint32_t *cs, int length)
{
    const bool i_frame = (f.words[FRAME_FRAME_TYPE] & 1u) != 0;
    const int payload_length = int(f.words[FRAME_PAYLOAD_LENGTH] & 0xFu);
    // The header counts as 8 bits. An N-frame adds its data bytes and the 16 * L bits of a C-state
    // that is not in the payload: with L 3 and 4 bytes (length field 3), 48 + 24 + 16 = 88.
    const int protected_bits = i_frame ? 16 * payload_length + 8 : 16 * length + 8 * payload_length + 16;
    BitRegister r{0xFFFF, protected_bits <= 150 ? 0x3613u : 0x1931u};
    r.feed(f.words[FRAME_FRAME_TYPE] & 1u, 1);
    r.feed(f.words[FRAME_MCR_IMMEDIATE] & 1u, 1);
    r.feed(f.words[FRAME_MCR_MODE] & 1u, 1);
    r.feed(f.words[FRAME_MCR_MODE + 1] & 1u, 1);
    r.feed(0, 4);
    if (i_frame) {
        r.feed_cstate(&f.words[FRAME_PAYLOAD], payload_length);
    } else {
        for (int i = 0; i <= payload_length; ++i)
            r.feed((f.words[FRAME_PAYLOAD + i / 4] >> (8 * (i % 4))) & 0xFFu, 8);
        r.feed_cstate(cs, length);
    }
    // These sixteen zeros change the register but are not part of protected_bits, so they have no
    // influence on the choice of polynomial.
    r.feed(0, 16);
    return r.reg;
}

TEST(FrameCrcTables, AgreeWithTheRegisterBitByBit)
{
    std::mt19937_64 random(20261222);
    const auto word = [&] {
        // Mostly field-sized values, sometimes any 32 bits (getters mask).
        const uint64_t x = random();
        // Bits 0 and 1 of x choose the kind of value and bits 2 to 5 a width of 0 to 15 bits; the
        // value comes from the upper half, so it does not depend on that choice.
        return (x & 3) == 0 ? uint32_t(x >> 32) : uint32_t(x >> 32) & ((1u << (x >> 2 & 15)) - 1u);
    };
    int checked = 0;
    for (int round = 0; round < 4000; ++round) {
        Frame f{};
        CState own{};
        for (uint32_t &w : f.words)
            w = word();
        for (uint32_t &w : own.words)
            w = word();
        f.words[FRAME_FRAME_TYPE] = uint32_t(round & 1) | (f.words[FRAME_FRAME_TYPE] & ~1u);
        // Type, payload length and L step at different rates, so 2 * 16 * 9 = 288 rounds meet
        // every combination. Round 100 is an N-frame with length field 2 and L 3. The bits above
        // the two frame fields stay random.
        f.words[FRAME_PAYLOAD_LENGTH] = uint32_t(round / 2 % 16) | (f.words[FRAME_PAYLOAD_LENGTH] & ~0xFu);
        const int length = round / 32 % 9; // 0..8: no flags, 16, 32, 48, 64, and beyond
        ASSERT_EQ(frame_crc(&f, own.words, length), bitwise_frame_crc(f, own.words, length)) << "round " << round;
        // Near neighbours one after the other, as the receivers of a slot
        // ask: one flag or one data bit changed, and back, and a change above
        // a field's width, which the CRC does not see.
        const int flag = int(random() % 64);
        // (odd rounds are I-frames: their payload is the C-state fed)
        uint32_t *flag_word = (round & 1) ? &f.words[FRAME_PAYLOAD + CSTATE_MEMBERSHIP + flag]
                                          : &own.words[CSTATE_MEMBERSHIP + flag];
        // Each change comes twice, so the second puts the word back before the next one starts.
        for (uint32_t change : {1u, 1u, 0x100u, 0x100u}) {
            *flag_word ^= change;
            ASSERT_EQ(frame_crc(&f, own.words, length), bitwise_frame_crc(f, own.words, length))
                << "round " << round << " flag " << flag << " change " << change;
        }
        f.words[FRAME_PAYLOAD] ^= 1u << (random() % 32);
        ASSERT_EQ(frame_crc(&f, own.words, length), bitwise_frame_crc(f, own.words, length)) << "round " << round;
        ++checked;
    }
    EXPECT_EQ(checked, 4000);
}

TEST(FrameCrcTables, FeedTakesAnyBitCountAndAnyPolynomial)
{
    std::mt19937_64 random(7);
    for (uint32_t polynomial : {CRC_POLYNOMIAL_SHORT, CRC_POLYNOMIAL_LONG, 0x1021u}) {
        FrameCrc crc{CRC_INITIAL, polynomial};
        BitRegister reference{CRC_INITIAL, polynomial};
        // The registers are not reset between widths, so a wrong step also shows in the
        // comparisons after it. Width 0 must leave the register as it is.
        for (int bits = 0; bits <= 32; ++bits) {
            const uint32_t value = uint32_t(random());
            crc_feed(&crc, value, bits);
            // Only the reference gets a masked value; crc_feed gets all 32 random bits and has to
            // ignore those above the count.
            reference.feed(value & bit_mask(unsigned(bits)), bits);
            ASSERT_EQ(crc.reg, reference.reg) << std::hex << polynomial << std::dec << " bits " << bits;
        }
        CState cs{};
        for (uint32_t &w : cs.words)
            w = uint32_t(random());
        for (int length = 0; length <= 7; ++length) {
            cstate_feed_crc(cs.words, length, &crc);
            reference.feed_cstate(cs.words, length);
            ASSERT_EQ(crc.reg, reference.reg) << "L " << length;
        }
    }
}

// ---- polynomial choice, length, transmission time -----------------------------------

struct SizeCase {
    const char *what;
    Frame frame;
    // Has no effect on an I-frame, which brings its own length: the "I-frame L 9" row has 3 here
    // and still protects 16 * 9 + 8 = 152 bits.
    int length; // the computing node's L (N-frames)
    int protected_bits;
    uint32_t polynomial;
    // An I-frame sends its protected bits and 16 more, 56 + 16 = 72. An N-frame leaves out the 16
    // * L bits of the C-state: 88 - 48 + 16 = 56.
    int bits;
    double microseconds;
};

CState zero_cstate{};

const SizeCase size_cases[] = {
    {"I-frame L 3", make_i_frame(zero_cstate, 3), 3, 56, CRC_POLYNOMIAL_SHORT, 72, 38.14697265625},
    {"I-frame L 9", make_i_frame(zero_cstate, 9), 3, 152, CRC_POLYNOMIAL_LONG, 168, 83.92333984375},
    {"N-frame 4 bytes", make_n_frame(4), 3, 88, CRC_POLYNOMIAL_SHORT, 56, 30.517578125},
    {"N-frame 16 bytes", make_n_frame(16), 3, 184, CRC_POLYNOMIAL_LONG, 152, 76.2939453125},
    {"N-frame 1 byte L 6", make_n_frame(1), 6, 112, CRC_POLYNOMIAL_SHORT, 32, 19.073486328125},
};

class FrameSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameSize, ProtectedBitsPolynomialLengthAndTime)
{
    const SizeCase &c = GetParam();
    EXPECT_EQ(frame_protected_bits(&c.frame, c.length), c.protected_bits) << c.what;
    EXPECT_EQ(crc_polynomial(c.protected_bits), c.polynomial) << c.what;
    EXPECT_EQ(frame_length_bits(&c.frame), c.bits) << c.what;
    EXPECT_DOUBLE_EQ(channel_transmission_time(frame_length_bits(&c.frame)), c.microseconds) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameSize, testing::ValuesIn(size_cases), case_name<SizeCase>);

// Uses literal polynomials where size_cases uses the named constants, so a changed constant is
// noticed here.
TEST(FrameCrc, PolynomialChangesBetween150And151Bits)
{
    EXPECT_EQ(crc_polynomial(150), 0x3613u);
    EXPECT_EQ(crc_polynomial(151), 0x1931u);
}

// ---- checks and result codes --------------------------------------------------------

struct ResultCase {
    const char *what;
    bool i_frame;
    uint32_t reception_status;
    uint32_t collision;
    bool corrupt_crc;
    bool receiver_differs; // the receiver's C-state differs from the sender's
    // Even codes rise from 0 for nothing received through 2 for corrupted and 4 for a failed check
    // to 8 for correct; a collision adds 1, as in 3 and 9.
    int result;
    // What frame_check_i_frame returns. It is given no receiver C-state, so an I-frame that
    // disagrees with the receiver still passes if its CRC fits.
    bool i_frame_alone;
};

const ResultCase result_cases[] = {
    {"nothing received", false, 0, 0, false, false, 0, false},
    {"corrupted", false, 1, 0, false, false, 2, false},
    {"corrupted with collision", false, 1, 1, false, false, 3, false},
    {"correct N-frame", false, 2, 0, false, false, 8, false},
    {"correct N-frame with collision", false, 2, 1, false, false, 9, false},
    {"N-frame with a wrong CRC", false, 2, 0, true, false, 4, false},
    {"N-frame, receiver's C-state differs", false, 2, 0, false, true, 4, false},
    {"correct I-frame", true, 2, 0, false, false, 8, true},
    {"I-frame, receiver's C-state differs", true, 2, 0, false, true, 4, true},
    {"I-frame with a wrong CRC", true, 2, 0, true, false, 4, false},
    {"I-frame in progress", true, 1, 0, false, false, 2, false},
    {"status never written", true, 3, 0, false, false, 2, false},
};

class FrameResult : public testing::TestWithParam<ResultCase> {};

TEST_P(FrameResult, CheckAndResultCode)
{
    const ResultCase &c = GetParam();
    CState sender = make_cstate(400, 3, 2, 0, 0x000B);
    // The two memberships, 0x000B and 0x0009, differ in flag 1 only, which lies within the 16
    // flags that L 3 covers.
    CState receiver = c.receiver_differs ? make_cstate(400, 3, 2, 0, 0x0009) : sender;
    Frame f = c.i_frame ? make_i_frame(sender, 3) : make_n_frame(4);
    // Must follow the building of the frame, since the CRC is taken over its final content and
    // over the sender's C-state. Flipping one bit is enough to make it wrong.
    frame_set_crc(&f, frame_crc(&f, sender.words, 3) ^ (c.corrupt_crc ? 0x0100u : 0u));
    frame_set_reception_status(&f, c.reception_status);
    frame_set_collision(&f, c.collision);
    EXPECT_EQ(frame_result(&f, receiver.words, 3), c.result) << c.what;
    // Dropping the lowest bit lets 8 and 9 both count as correct: a collision does not make the
    // check fail.
    EXPECT_EQ(frame_check(&f, receiver.words, 3), (c.result & ~1) == 8) << c.what;
    EXPECT_EQ(frame_check_i_frame(&f), c.i_frame_alone) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameResult, testing::ValuesIn(result_cases), case_name<ResultCase>);

TEST(FrameFields, ModeRequestLiesInTwoWordsAndBytesPackLittleEndFirst)
{
    Frame f{};
    // The value 2 is binary 10, so the low bit in word 2 is 0 and the high bit in word 3 is 1.
    frame_set_mcr_mode(&f, 2);
    EXPECT_EQ(f.words[2], 0u);
    EXPECT_EQ(f.words[3], 1u);
    EXPECT_EQ(frame_get_mcr_mode(&f), 2u);
    // Byte 5 is the second byte of the second payload word, hence the shift by 8 in the expected
    // 0xA500.
    frame_set_byte(&f, 5, 0xA5);
    EXPECT_EQ(f.words[FRAME_PAYLOAD + 1], 0xA500u);
    EXPECT_EQ(frame_get_byte(&f, 5), 0xA5u);
    f.words[FRAME_RECEPTION_STATUS] = 0x302; // only the lowest byte counts
    EXPECT_EQ(frame_get_reception_status(&f), 2u);
}

class FrameAssertion : public LogDirTest {};

// Each value is the first that no longer fits, such as 16 for four bits. The pattern contains the
// asserted expression as text, so renaming _value in the setters breaks this test. The setters run
// in a child process, and f stays unchanged here.
TEST_F(FrameAssertion, SettersRejectWiderValuesInModuleFp1frame)
{
    Frame f{};
    EXPECT_DEATH(frame_set_frame_type(&f, 2), "\\(_value <= bit_mask\\(1\\)\\), file ttpc/fp1frame");
    EXPECT_DEATH(frame_set_mcr_mode(&f, 4), "\\(_value <= bit_mask\\(2\\)\\), file ttpc/fp1frame");
    EXPECT_DEATH(frame_set_payload_length(&f, 16), "\\(_value <= bit_mask\\(4\\)\\), file ttpc/fp1frame");
    EXPECT_DEATH(frame_set_reception_status(&f, 256), "\\(_value <= bit_mask\\(8\\)\\), file ttpc/fp1frame");
    EXPECT_DEATH(frame_set_crc(&f, 65536), "\\(_value <= bit_mask\\(16\\)\\), file ttpc/fp1frame");
}

} // namespace
