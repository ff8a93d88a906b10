/*
 * Checks the word array of a Cni from its accessors down to the raw words, so that both the values
 * returned and the word numbers and bit positions are pinned. Most tests take a new block from
 * new_cni(), write through one accessor and compare words[] or a second accessor. Tables drive the
 * counter, area and write-hook tests, one row a case. The hook tests share two globals, cni_hooks
 * and hook_log, which their fixture sets up before a test and empties of hooks after it. The last
 * group expects the process to die, since plain field setters stop on a value that is too wide.
 */
#include "ttpc/fp1cni.h"

#include <gtest/gtest.h>

#include "ttpc/tests/log_dir_fixture.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernel/dorval.h"
#include "ttpc/fp1frame.h"
#include "ttpc/medl.h"

namespace {

// The block is registered as its own owner: the Controller pointer is really the Cni. No
// Controller exists here, so code reached from these tests must not use the owner as one; the
// read_time hook below casts it back to Cni before touching it.
std::unique_ptr<Cni> new_cni()
{
    auto cni = std::make_unique<Cni>();
    cni_init(cni.get(), reinterpret_cast<Controller *>(cni.get()));
    return cni;
}

// ---- widths and wrapping -------------------------------------------------------

struct CounterCase {
    const char *field;
    uint32_t (*get)(Cni *);
    void (*set)(Cni *, uint32_t);
    void (*add)(Cni *, int32_t);
    uint32_t start;
    int32_t delta;
    uint32_t expected;
};

// Expands to the first four initializers of a CounterCase: the field's name as text, then getter,
// setter and adder. The lambdas capture nothing, so they convert to the plain function pointers of
// the struct. A row adds start, delta and expected.
#define CNI_FIELD(f)                                                     \
    #f, [](Cni *c) { return cni_get_##f(c); }, [](Cni *c, uint32_t v) { cni_set_##f(c, v); }, \
        [](Cni *c, int32_t d) { cni_add_##f(c, d); }
// Same four initializers for a C-state field. The lambdas go through cni_cstate(), so these rows
// keep the Cni * signature and fit in the same table.
#define CSTATE_FIELD(f)                                                                 \
    #f, [](Cni *c) { return cstate_get_##f(cni_cstate(c)); },                           \
        [](Cni *c, uint32_t v) { cstate_set_##f(cni_cstate(c), v); },                    \
        [](Cni *c, int32_t d) { cstate_add_##f(cni_cstate(c), d); }

// Expected values are start + delta modulo 2 to the field's width. With 8 bits, 200 + 100 = 300
// leaves 300 - 256 = 44; with 9 bits, 0 - 1 gives 511; with 16 bits, 65000 + 800 leaves 264. The
// row 254 + 1 = 255 shows that the largest value is still reached without wrapping.
const CounterCase counter_cases[] = {
    {CNI_FIELD(agreed_slots), 255, 1, 0},
    {CNI_FIELD(failed_slots), 254, 1, 255},
    {CNI_FIELD(invalid_slots), 0, -1, 255},
    {CNI_FIELD(membership_failures), 200, 100, 44},
    {CNI_FIELD(cold_start_count), 255, 2, 1},
    {CNI_FIELD(status_update_counter), 65535, 1, 0},
    {CNI_FIELD(local_time_high), 65535, 3, 2},
    {CNI_FIELD(protocol_state), 15, 1, 0},
    {CNI_FIELD(message_error), 1, 1, 0},
    {CSTATE_FIELD(medl_position), 511, 1, 0},
    {CSTATE_FIELD(medl_position), 0, -1, 511},
    {CSTATE_FIELD(global_time), 65000, 800, 264},
};

class CniCounter : public testing::TestWithParam<CounterCase> {};

TEST_P(CniCounter, AddWrapsToTheWidth)
{
    const CounterCase &c = GetParam();
    auto cni = new_cni();
    // The start value has to fit the field, because a setter stops the run on a wider one; only
    // the adder wraps.
    c.set(cni.get(), c.start);
    c.add(cni.get(), c.delta);
    EXPECT_EQ(c.get(cni.get()), c.expected) << c.field;
}

INSTANTIATE_TEST_SUITE_P(Cases, CniCounter, testing::ValuesIn(counter_cases));

TEST(CniFields, GetMasksAndWordNumbersAreTheListedOnes)
{
    auto cni = new_cni();
    // Stored past the setter, which would not accept more than 255.
    cni->words[134] = 0x1FF; // a disturbed word: the getter sees only the width
    EXPECT_EQ(cni_get_agreed_slots(cni.get()), 0xFFu);
    cni_set_interrupt_enable(cni.get(), 9, 1);
    EXPECT_EQ(cni->words[210], 1u);
    // The 64 silent-slot flags take one word each from 70, so flag 63 is word 70 + 63 = 133.
    cni_set_silent_slot(cni.get(), 63, 1);
    EXPECT_EQ(cni->words[133], 1u);
    cstate_set_membership(cni_cstate(cni.get()), 0, 1);
    EXPECT_EQ(cni->words[6], 1u);
    cstate_set_global_time(cni_cstate(cni.get()), 0xBEEF);
    EXPECT_EQ(cni->words[2], 0xBEEFu);
    // Signed input is kept as the low 8 bits in two's complement: -3 becomes 256 - 3 = 0xFD.
    cni_set_clock_correction(cni.get(), -3);
    EXPECT_EQ(cni->words[140], 0xFDu);
    // Deviations are cut to 8 bits without an assertion, unlike agreed_slots, where 256 already
    // stops the run.
    cni_set_deviation_b(cni.get(), 300);
    EXPECT_EQ(cni->words[165], 300u - 256u);
}

struct SignedCase {
    uint32_t word;
    int value;
};
// Bit 15 is the sign and bits 0 to 8 carry the number; bits 9 to 14 have no effect. The value is
// the low nine bits, less 512 when bit 15 is set: 0x81FF gives 511 - 512 = -1, 0x8000 and 65024
// (0xFE00) both give -512, and 512 (only bit 9) gives 0.
const SignedCase signed_cases[] = {{65535, -1}, {65024, -512}, {511, 511}, {512, 0}, {0, 0}, {0x8000, -512}, {0x81FF, -1}};

TEST(CniFields, ExternalCorrectionReadsSigned)
{
    auto cni = new_cni();
    for (const SignedCase &c : signed_cases) {
        cni_set_external_correction(cni.get(), c.word);
        EXPECT_EQ(cni_get_external_correction_value(cni.get()), c.value) << c.word;
    }
}

TEST(CniFields, OwnLogicalNameIsCopiedMasked)
{
    auto cni = new_cni();
    // Too-wide parts are masked here, not refused: 70 & 63 = 6 for the 6-bit word 172, and 3 keeps
    // just its lowest bit.
    LogicalName name{33, 3, 70, 17}; // every part wider than its field
    cni_set_own_logical_name(cni.get(), &name);
    EXPECT_EQ(cni->words[170], 1u);
    EXPECT_EQ(cni->words[171], 1u);
    EXPECT_EQ(cni->words[172], 6u);
    EXPECT_EQ(cni->words[173], 1u);
}

TEST(CniFields, ModeChangeRequestIsReadAndClearedAsOne)
{
    auto cni = new_cni();
    // Mode 2 is binary 10, stored one bit a word: the low bit 0 in word 194, the high bit 1 in
    // word 195.
    cni_set_mode_change_request(cni.get(), 1, 2);
    EXPECT_EQ(cni->words[194], 0u);
    EXPECT_EQ(cni->words[195], 1u);
    CniModeChangeRequest r = cni_get_mode_change_request(cni.get());
    EXPECT_EQ(r.immediate, 1u);
    EXPECT_EQ(r.mode, 2u);
    cni_clear_mode_change_request(cni.get());
    r = cni_get_mode_change_request(cni.get());
    EXPECT_EQ(r.immediate + r.mode, 0u);
}

// ---- areas and widths seen by the fault injector -------------------------------

struct WordCase {
    int word;
    CniArea area;
    unsigned width;
};
// Rows sit mostly on the edges where area or width changes, such as 190/191 and 220/221. Words in
// no area have width 0. The message area starts at 223 and holds 4608 words (18432 bytes), so its
// last word is 223 + 4607 = 4830; 4831 and -1 check that numbers outside the array are answered,
// too.
const WordCase word_cases[] = {
    {0, CNI_AREA_NONE, 0},     {1, CNI_AREA_STATUS, 16},   {2, CNI_AREA_STATUS, 16},  {3, CNI_AREA_STATUS, 9},
    {4, CNI_AREA_STATUS, 5},   {5, CNI_AREA_STATUS, 2},    {69, CNI_AREA_STATUS, 1},  {70, CNI_AREA_STATUS, 1},
    {140, CNI_AREA_STATUS, 8}, {142, CNI_AREA_STATUS, 4},  {143, CNI_AREA_STATUS, 1}, {159, CNI_AREA_NONE, 0},
    {166, CNI_AREA_STATUS, 8}, {172, CNI_AREA_STATUS, 6},  {176, CNI_AREA_NONE, 0},   {183, CNI_AREA_NONE, 0},
    {184, CNI_AREA_STATUS, 16}, {190, CNI_AREA_STATUS, 1}, {191, CNI_AREA_CONTROL, 16}, {195, CNI_AREA_CONTROL, 1},
    {210, CNI_AREA_CONTROL, 1}, {211, CNI_AREA_STATUS, 1}, {220, CNI_AREA_STATUS, 1},  {221, CNI_AREA_CONTROL, 16},
    {222, CNI_AREA_CONTROL, 16}, {223, CNI_AREA_MESSAGE, 32}, {4830, CNI_AREA_MESSAGE, 32}, {4831, CNI_AREA_NONE, 0},
    {-1, CNI_AREA_NONE, 0},
};

TEST(CniWords, AreaAndWidthOfEachWord)
{
    for (const WordCase &c : word_cases) {
        EXPECT_EQ(cni_word_area(c.word), c.area) << c.word;
        EXPECT_EQ(cni_word_width(c.word), c.width) << c.word;
    }
}

// ---- reset ------------------------------------------------------------------------

TEST(CniReset, ClearsAllButSilentSlotsControllerOnAndWordZero)
{
    // Every word starts as 1, so a word that survives the reset can be told from a cleared one.
    auto cni = new_cni();
    for (uint32_t &w : cni->words)
        w = 1;
    cni_reset(cni.get());
    for (int w = 0; w < CNI_WORD_COUNT; ++w) {
        // Words 176 to 183 survive besides those in the test's name. Belonging to no area is not
        // what keeps a word: 159 has none either and is cleared.
        bool kept = w == 0 || (w >= 70 && w <= 133) || (w >= 176 && w <= 183) || w == 221;
        EXPECT_EQ(cni->words[w], kept ? 1u : 0u) << "word " << w;
    }
    // A reset must leave the owner in place, as the hooks are called with it.
    EXPECT_EQ(cni->owner, reinterpret_cast<Controller *>(cni.get()));
}

// ---- access hooks -------------------------------------------------------------------

struct HookLog {
    std::vector<std::pair<std::string, uint32_t>> calls;
};
// At namespace scope because the hooks are lambdas without captures and have no other way to reach
// it.
HookLog hook_log;

class CniHooksTest : public testing::Test {
protected:
    void SetUp() override
    {
        hook_log.calls.clear();
        // The hook table is global to the process. It is emptied before the slots are filled, and
        // again in TearDown, so that no hook leaks into another test.
        cni_hooks = {};
        cni_hooks.read_time = [](Controller *c) {
            // Word 184 is the local time word that cni_read_time() returns. The cast is valid only
            // for blocks made by new_cni().
            reinterpret_cast<Cni *>(c)->words[184] = 1234;
            hook_log.calls.emplace_back("read_time", 0);
        };
        cni_hooks.write_controller_on = [](Controller *, uint32_t v) { hook_log.calls.emplace_back("on", v); };
        cni_hooks.write_await_command = [](Controller *, uint32_t v) { hook_log.calls.emplace_back("await", v); };
        cni_hooks.write_timer_1_time = [](Controller *, uint32_t v) { hook_log.calls.emplace_back("t1", v); };
        cni_hooks.write_timer_2_time = [](Controller *, uint32_t v) { hook_log.calls.emplace_back("t2", v); };
        cni_hooks.write_timer_1_interrupt_enable = [](Controller *, uint32_t v) {
            hook_log.calls.emplace_back("e1", v);
        };
        cni_hooks.write_timer_2_interrupt_enable = [](Controller *, uint32_t v) {
            hook_log.calls.emplace_back("e2", v);
        };
    }
    void TearDown() override { cni_hooks = {}; }
};

struct WriteCase {
    // Doubles as the failure label and the tag that the matching hook logs, so a write that
    // reaches the wrong hook fails the comparison.
    const char *slot;
    uint32_t (*write)(Cni *, uint32_t);
    int word;
    uint32_t value;
    uint32_t wide; // a value wider than the field
};
// Each value must differ from what a new block holds in that word, or the first write would count
// as unchanged and call no hook.
const WriteCase write_cases[] = {
    {"on", cni_write_controller_on, 221, 65535, 0x1FFFF},
    {"await", cni_write_await_command, 196, 65535, 0x10005},
    {"t1", cni_write_timer_1_time, 199, 4000, 0x20001},
    {"t2", cni_write_timer_2_time, 200, 17, 0x30002},
    {"e1", cni_write_timer_1_interrupt_enable, 209, 1, 3},
    {"e2", cni_write_timer_2_interrupt_enable, 210, 1, 2},
};

TEST_F(CniHooksTest, AChangedValueNotifiesOnceAnEqualOneNever)
{
    for (const WriteCase &c : write_cases) {
        auto cni = new_cni();
        // One test runs all rows, so the log is emptied per row for the count of exactly one call
        // to hold.
        hook_log.calls.clear();
        EXPECT_EQ(c.write(cni.get(), c.value), c.value) << c.slot;
        EXPECT_EQ(c.write(cni.get(), c.value), c.value) << c.slot;
        ASSERT_EQ(hook_log.calls.size(), 1u) << c.slot;
        EXPECT_EQ(hook_log.calls[0], std::make_pair(std::string(c.slot), c.value));
        EXPECT_EQ(cni->words[c.word], c.value);
        // These writers mask a wide value and return what they stored: 0x10005 becomes 5 in a
        // 16-bit word, and 2 becomes 0 in a 1-bit word.
        uint32_t stored = c.write(cni.get(), c.wide);
        EXPECT_EQ(stored, c.wide & bit_mask(cni_word_width(c.word))) << c.slot;
        EXPECT_EQ(cni->words[c.word], stored) << c.slot;
    }
}

TEST_F(CniHooksTest, ControllerOnSendsTheControllerThroughFreeze)
{
    auto cni = new_cni();
    cni_set_protocol_state(cni.get(), 5);
    cni_write_controller_on(cni.get(), CNI_ON);
    EXPECT_EQ(cni_get_protocol_state(cni.get()), CNI_PROTOCOL_STATE_FREEZE);
    // Put back to 5 so that a second pass through FREEZE would show.
    cni_set_protocol_state(cni.get(), 5);
    cni_write_controller_on(cni.get(), CNI_ON); // unchanged: nothing at all
    EXPECT_EQ(cni_get_protocol_state(cni.get()), 5u);
    cni_write_controller_on(cni.get(), 0);
    EXPECT_EQ(cni_get_protocol_state(cni.get()), 5u);
    // The two calls are the first CNI_ON and the 0; the repeated CNI_ON made none. Writing 0
    // notifies but leaves the protocol state alone.
    EXPECT_EQ(hook_log.calls.size(), 2u);
}

TEST_F(CniHooksTest, ReadTimeUpdatesTheClockFirst)
{
    auto cni = new_cni();
    EXPECT_EQ(cni_read_time(cni.get()), 1234u);
    cni_hooks = {};
    cni_set_local_time_low(cni.get(), 77);
    EXPECT_EQ(cni_read_time(cni.get()), 77u); // an empty slot reads the word as it is
}

// ---- message area -------------------------------------------------------------------

TEST(CniMessages, LayoutOfAMessage)
{
    auto cni = new_cni();
    // Message positions count in units of two bytes, while the cni_msg_ functions take the byte
    // offset returned here.
    uint32_t at = cni_message_position(5); // byte 10 of the message area
    EXPECT_EQ(at, 10u);
    // Counter and status share byte 11: the counter is the low half, the status the high half, so
    // 15 and 8 make 0x8F.
    cni_msg_set_update_counter(cni.get(), at, 15);
    cni_msg_set_status(cni.get(), at, CNI_MESSAGE_VALID);
    cni_msg_set_data(cni.get(), at, 0, 0xAB);
    cni_msg_set_data(cni.get(), at, 1, 0xCD);
    // Byte 11 (counter and status) is the top byte of word 223 + 2; the data
    // bytes 12 and 13 are the two low bytes of word 223 + 3.
    EXPECT_EQ(cni->words[225], 0x8F000000u);
    EXPECT_EQ(cni->words[226], 0x0000CDABu);
    EXPECT_EQ(cni_msg_get_update_counter(cni.get(), at), 15u);
    EXPECT_EQ(cni_msg_get_status(cni.get(), at), 8u);
    // Rewriting the low half must not disturb the status beside it.
    cni_msg_set_update_counter(cni.get(), at, 1);
    EXPECT_EQ(cni_msg_get_status(cni.get(), at), 8u);

    Frame frame{};
    for (int i = 0; i < 4; ++i)
        frame_set_byte(&frame, i, uint32_t(0x10 + i));
    // Three of the four frame bytes are copied; data byte 3 must stay 0 and not become 0x13.
    cni_msg_copy_from_frame(cni.get(), at, &frame, 3);
    EXPECT_EQ(cni_msg_get_data(cni.get(), at, 0), 0x10u);
    EXPECT_EQ(cni_msg_get_data(cni.get(), at, 2), 0x12u);
    EXPECT_EQ(cni_msg_get_data(cni.get(), at, 3), 0u);
}

TEST(CniMessages, FitsUpToTheLastByte)
{
    // Two header bytes precede the data: position 9214 starts at byte 18428, so its data starts at
    // 18430 and two bytes end exactly at the area's last byte, 18431.
    EXPECT_TRUE(cni_message_fits(9214, 2));  // bytes 18428..18431
    EXPECT_FALSE(cni_message_fits(9214, 3));
    EXPECT_FALSE(cni_message_fits(CNI_NO_MESSAGE, 1));
    EXPECT_TRUE(cni_message_fits(0, 16));
}

// ---- C-state ---------------------------------------------------------------------------

TEST(CState, EqualityCoversTheFlagsOfTheLength)
{
    CState a{}, b{};
    // Length 3 covers flags 0 to 15, so a difference in flag 16 first counts at length 4.
    cstate_set_membership(b.words, 16, 1);
    EXPECT_TRUE(cstate_equal(a.words, b.words, 3));
    EXPECT_FALSE(cstate_equal(a.words, b.words, 4));
    // Evens out flag 16, leaving flag 63 as the sole difference; it first counts at length 6.
    cstate_set_membership(a.words, 16, 1);
    cstate_set_membership(b.words, 63, 1);
    EXPECT_TRUE(cstate_equal(a.words, b.words, 5));
    EXPECT_FALSE(cstate_equal(a.words, b.words, 6));
    EXPECT_FALSE(cstate_equal(a.words, b.words, 15)); // beyond 6: the 64 flags
    // The mode is compared even at length 2, which is too short to reach flag 63.
    cstate_set_mode(b.words, 2);
    EXPECT_FALSE(cstate_equal(a.words, b.words, 2));
    EXPECT_EQ(cstate_flag_count(1), 0);
    EXPECT_EQ(cstate_flag_count(3), 16);
    EXPECT_EQ(cstate_flag_count(9), 64);
}

TEST(CState, PackedFieldsAreTheMaskedFields)
{
    // Words are filled directly because the setters would stop on the stray high bits that the
    // packing has to drop.
    CState cs{};
    cs.words[CSTATE_GLOBAL_TIME] = 0xABCD1234u;    // masked to 0x1234
    cs.words[CSTATE_MEDL_POSITION] = 0xFFFFFE01u;  // to 0x001
    cs.words[CSTATE_MODE] = 0x3Eu;                 // to 0x1E
    cs.words[CSTATE_DEFERRED_MODE_CHANGE] = 0x6u;  // to 2
    // The four widths fill 32 bits exactly: time in 0 to 15, MEDL position in 16 to 24, mode in 25
    // to 29, deferred mode change in 30 and 31.
    EXPECT_EQ(cstate_scalar_bits(cs.words), 0x1234u | 0x001u << 16 | 0x1Eu << 25 | 2u << 30);
    // Only bit 0 of a flag word counts, so 2 and 0x80000000 read as 0. The pattern of seven does
    // not line up with groups of 8 or 16 flags, which would expose a shifted group.
    const uint32_t flag_words[] = {1, 0, 3, 2, 0xFFFFFFFFu, 0x80000000u, 5};
    for (int i = 0; i < CSTATE_MEMBERSHIP_COUNT; ++i)
        cs.words[CSTATE_MEMBERSHIP + i] = flag_words[i % 7];
    uint64_t expected = 0;
    for (int i = 0; i < CSTATE_MEMBERSHIP_COUNT; ++i)
        expected |= uint64_t(flag_words[i % 7] & 1u) << i;
    // Counts outside 0 to 64 are clamped: -3 gives no flags, 65 gives all 64.
    for (int count : {0, 1, 15, 16, 17, 48, 63, 64, 65, -3}) {
        const int kept = count < 0 ? 0 : count > 64 ? 64 : count;
        // A 64-bit value may not be shifted by 64 in C++, so the full mask is a case of its own.
        const uint64_t mask = kept == 64 ? ~uint64_t(0) : (uint64_t(1) << kept) - 1;
        EXPECT_EQ(cstate_membership_bits(cs.words, count), expected & mask) << count;
    }
}

// ---- assertion texts -----------------------------------------------------------------

class CniAssertion : public LogDirTest {};

// EXPECT_DEATH runs its statement in a child process, so the block here stays unchanged and serves
// all the checks. Each value is the smallest that no longer fits, for example 512 for 9 bits, and
// the message must show the width as a literal number.
TEST_F(CniAssertion, AValueWiderThanItsFieldStopsWithTheWidthInTheText)
{
    auto cni = new_cni();
    Cni *c = cni.get();
    uint32_t *cs = cni_cstate(c);
    EXPECT_DEATH(cni_set_message_error(c, 2), "Assertion failed: \\(_value <= bit_mask\\(1\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cstate_set_deferred_mode_change(cs, 4), "\\(_value <= bit_mask\\(2\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cni_set_frame_status_a(c, 16), "\\(_value <= bit_mask\\(4\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cstate_set_mode(cs, 32), "\\(_value <= bit_mask\\(5\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cni_set_agreed_slots(c, 256), "\\(_value <= bit_mask\\(8\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cstate_set_medl_position(cs, 512), "\\(_value <= bit_mask\\(9\\)\\), file ttpc/fp1cni");
    EXPECT_DEATH(cni_set_host_life_sign(c, 65536), "\\(_value <= bit_mask\\(16\\)\\), file ttpc/fp1cni");
    // Interrupt numbers run from 0 to 9, so 10 is the first one refused.
    EXPECT_DEATH(cni_get_interrupt_status(c, 10), "file ttpc/fp1cni");
    // Data byte 0 of a message at byte 18430 would be byte 18432, the first beyond the message
    // area.
    EXPECT_DEATH(cni_msg_set_data(c, 18430, 0, 1), "file ttpc/fp1cni");
}

} // namespace
