// The injector process: its record, burst timing, enabling and disabling,
// and what one injection does to memory.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"
#include "kernel/random.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/sl1func.h"

namespace {

struct HookCall {
    double time;
    uint32_t in_burst;
    uint32_t done;
};

void record_hook(FaultInjector *injector, void *argument)
{
    static_cast<std::vector<HookCall> *>(argument)->push_back(
        {sim_time(), injector->in_burst, injector->done});
}

struct Injector : ::testing::Test {
    FaultInjector *fi = nullptr;
    std::vector<HookCall> hooks;
    uint32_t memory[8] = {};
    FaultMask mask;
    TargetEntry table[1] = {};

    void SetUp() override
    {
        sim_init();
        fi = create_fault_injector("Fault Injector");
        set_burst_hook(fi, record_hook, &hooks);
        // One entry that every injection chooses: words 1..3 all maskable.
        fault_mask_init(&mask, 8);
        mask.words[1] = mask.words[2] = mask.words[3] = 0xFFFFFFFFu;
        fault_mask_count(&mask);
        table[0] = {&mask, memory, 1.0};
        set_targets(fi, table, 1);
        set_effect(fi, FAULT_FLIP, 1);
    }
    void TearDown() override { sim_cleanup(); }

    // Steps until the injector's next activation would lie after `until`.
    void run_until(double until)
    {
        while (process_is_planned(fi) && fi->evtime <= until)
            ASSERT_TRUE(sim_step());
    }
};

TEST_F(Injector, CreatedPassiveWithItsInitialValues)
{
    FaultInjector *g = create_fault_injector("Other");
    EXPECT_EQ(state(g), NEW_PASSIVE);
    EXPECT_STREQ(g->name, "Other");
    EXPECT_NE(g->destructor, nullptr);
    EXPECT_EQ(g->done, 0u);
    EXPECT_EQ(g->total_injected, 0u);
    EXPECT_EQ(g->burst_count, 0u);
    EXPECT_EQ(g->in_burst, 0u);
    EXPECT_EQ(g->planned, 0u);
    EXPECT_EQ(g->stop_requested, 0u);
    EXPECT_EQ(g->enabled, 1u);
    EXPECT_EQ(g->targets, nullptr);
    EXPECT_EQ(g->target_count, 0u);
    EXPECT_EQ(g->effect, 0u);
    EXPECT_EQ(g->random_burst_size, 0u);
    EXPECT_EQ(g->bits_per_injection, 1u);
    EXPECT_EQ(g->burst_size, 1u);
    EXPECT_EQ(g->burst_length, 0.0);
    EXPECT_EQ(g->stream_period, 1000.0);
    EXPECT_EQ(g->stream_deviance, 125.0);
    EXPECT_EQ(g->burst_hook, nullptr);
    EXPECT_EQ(g->hook_argument, nullptr);
    // The stream starts from seed 111.
    RandomStream *reference = new_random_stream(111);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(random_word(g->stream), random_word(reference));
}

// Burst size 1, length 0, period 1000, deviance 125; woken at 1000. The
// first burst draws u (no targets: one word), then the interval.
TEST_F(Injector, DefaultsGiveBurstsAtOneThousandAndAfterTheFirstNormalDraw)
{
    set_targets(fi, nullptr, 0);
    process_wake(fi, 1000.0);
    run_until(5000.0);
    RandomStream *reference = new_random_stream(111);
    random_word(reference);
    const double d = random_normal(reference, 125.0, 1000.0);
    ASSERT_GE(hooks.size(), 4u);
    EXPECT_EQ(hooks[0].time, 1000.0);
    EXPECT_EQ(hooks[0].in_burst, 1u);
    EXPECT_EQ(hooks[1].time, 1000.0);
    EXPECT_EQ(hooks[1].in_burst, 0u);
    EXPECT_EQ(hooks[1].done, 0u); // the hook runs after `done` went into the total
    EXPECT_EQ(hooks[2].time, 1000.0 + d);
    EXPECT_EQ(hooks[2].in_burst, 1u);
}

TEST_F(Injector, HundredInjectionsOverTwoHundredFiftyMicrosecondsAreTwoPointFiveApart)
{
    set_burst(fi, 100, 250.0);
    process_wake(fi, 1000.0);
    std::vector<double> injection_times;
    uint32_t before[8];
    while (injection_times.size() < 100) {
        std::memcpy(before, memory, sizeof memory);
        ASSERT_TRUE(sim_step());
        if (std::memcmp(before, memory, sizeof memory) != 0)
            injection_times.push_back(sim_time());
    }
    for (size_t i = 0; i < injection_times.size(); ++i)
        EXPECT_EQ(injection_times[i], 1000.0 + 2.5 * double(i)) << "injection " << i;
    ASSERT_TRUE(sim_step());
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].time, 1000.0);
    EXPECT_EQ(hooks[1].time, 1250.0);
    EXPECT_EQ(hooks[1].in_burst, 0u);
    EXPECT_EQ(fi->total_injected, 100u);
    EXPECT_EQ(fi->burst_count, 1u);
}

TEST_F(Injector, DisablingMidBurstEndsItAtTheNextInjectionPointWithoutTheEndHook)
{
    set_burst(fi, 100, 250.0);
    process_wake(fi, 1000.0);
    run_until(1022.5); // ten injections made
    ASSERT_EQ(fi->done, 10u);
    set_enabled(fi, 0);
    EXPECT_EQ(fi->stop_requested, 1u);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 1025.0);
    EXPECT_EQ(state(fi), PASSIVE);
    EXPECT_EQ(fi->total_injected, 10u);
    EXPECT_EQ(fi->burst_count, 1u);
    EXPECT_EQ(fi->in_burst, 0u);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].in_burst, 1u);
}

TEST_F(Injector, DisablingWhileWaitingLetsTheWaitRunOutThenPassivates)
{
    process_wake(fi, 1000.0);
    ASSERT_TRUE(sim_step()); // the burst at 1000, then the wait
    const double next = fi->evtime;
    set_enabled(fi, 0);
    EXPECT_EQ(fi->stop_requested, 0u);
    EXPECT_TRUE(process_is_planned(fi));
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), next);
    EXPECT_EQ(state(fi), PASSIVE);
    EXPECT_EQ(hooks.size(), 2u); // no burst at `next`
}

// A process of its own, so that the injector is not the one that ran last.
void ticker_body(Process *)
{
    for (;;)
        hold(100.0);
}

// Enabling a passive injector starts a burst at once, except right after the
// step in which it passivated.
TEST_F(Injector, EnablingRightAfterThePassivatingStepIsRefusedUntilDisabledAndEnabledAgain)
{
    Process *ticker = inic_process(kernel_new<Process>(), ticker_body);
    set_enabled(fi, 0);
    process_wake(fi, 1000.0);
    process_wake(ticker, 1050.0);
    ASSERT_TRUE(sim_step()); // the injector passivates at 1000
    ASSERT_EQ(state(fi), PASSIVE);
    set_enabled(fi, 1); // process_wake refuses the process that ran last
    EXPECT_EQ(fi->enabled, 1u);
    EXPECT_EQ(state(fi), PASSIVE);
    ASSERT_TRUE(sim_step()); // the ticker at 1050
    EXPECT_EQ(state(fi), PASSIVE);
    EXPECT_TRUE(hooks.empty());
    set_enabled(fi, 0);
    set_enabled(fi, 1);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 1050.0);
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].time, 1050.0);
}

TEST_F(Injector, BurstWithoutInjectionsStillCountsAndCallsTheHookTwice)
{
    set_burst(fi, 0, 250.0);
    process_wake(fi, 1000.0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(fi->burst_count, 1u);
    EXPECT_EQ(fi->total_injected, 0u);
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[1].time, 1000.0);
    for (uint32_t w : memory)
        EXPECT_EQ(w, 0u);
}

TEST_F(Injector, ZeroBitsPerInjectionIsIgnoredSoABurstStillEnds)
{
    set_burst(fi, 5, 0.0);
    set_effect(fi, FAULT_FLIP, 0);
    EXPECT_EQ(fi->bits_per_injection, 1u);
    process_wake(fi, 1000.0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(fi->total_injected, 5u);
}

// A burst length that is not above 0 puts the whole burst into one instant.
TEST(InjectorBurst, BurstLengthNotAboveZeroMeansNoHoldsInsideABurst)
{
    for (double length : {0.0, -250.0, std::nan("")}) {
        sim_init();
        FaultInjector *fi = create_fault_injector("Fault Injector");
        set_burst(fi, 7, length);
        process_wake(fi, 10.0);
        ASSERT_TRUE(sim_step());
        EXPECT_EQ(fi->total_injected, 7u) << length;
        EXPECT_EQ(fi->burst_count, 1u) << length;
        sim_cleanup();
    }
}

// Not set by any part of the system, but drawn as documented when set.
TEST_F(Injector, RandomBurstSizeDrawsFromOneToTheBurstSize)
{
    fi->random_burst_size = 1;
    set_burst(fi, 10, 0.0);
    process_wake(fi, 1000.0);
    ASSERT_TRUE(sim_step());
    RandomStream *reference = new_random_stream(111);
    const uint32_t expected = uint32_t(random_uniform(reference, 1.0, 10.0) + 0.499999);
    EXPECT_EQ(hooks[0].done, 0u);
    EXPECT_EQ(fi->planned, expected);
    EXPECT_EQ(fi->total_injected, expected);
}

// With deviance 0 the draw is the period itself.
TEST_F(Injector, NegativeOrNanIntervalsBecomeZero)
{
    set_stream(fi, -1.0e9, 0.0);
    process_wake(fi, 1000.0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(fi->evtime, 1000.0);
    set_stream(fi, std::nan(""), 0.0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(fi->evtime, 1000.0);
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 1000.0);
    EXPECT_EQ(hooks.size(), 6u);
}

// ---- one injection -------------------------------------------------------

struct Effects : Injector {};

TEST_F(Effects, ClearSetAndFlipActOnTheChosenBitOnly)
{
    // Mask with the single bit 5 of word 2: every injection hits it.
    fault_mask_init(&mask, 8);
    mask.words[2] = 1u << 5;
    fault_mask_count(&mask);
    struct Case {
        uint8_t effect;
        uint32_t before, after;
    };
    const Case cases[] = {
        {FAULT_SET, 0x0, 0x20},       {FAULT_SET, 0x20, 0x20}, // set on a set bit: no change
        {FAULT_CLEAR, 0xFF, 0xDF},    {FAULT_CLEAR, 0xDF, 0xDF},
        {FAULT_FLIP, 0x0, 0x20},      {FAULT_FLIP, 0x20, 0x0}, // flipping twice restores
        {3, 0x20, 0x20},              {255, 0x0, 0x0},          // no such effect
    };
    for (const Case &c : cases) {
        std::memset(memory, 0xA5, sizeof memory);
        memory[2] = c.before;
        set_effect(fi, c.effect, 1);
        inject_fault(fi);
        EXPECT_EQ(memory[2], c.after) << "effect " << int(c.effect);
        for (int w : {0, 1, 3, 4, 5, 6, 7})
            EXPECT_EQ(memory[w], 0xA5A5A5A5u);
    }
}

// Nothing that the window or the thread can hand over makes an injection
// touch memory outside its entry's masked bits, or at all when it should not.
TEST_F(Effects, UnusableSettingsChangeNothingButStillDraw)
{
    FaultMask empty;
    fault_mask_init(&empty, 0);
    FaultMask zero_words;
    fault_mask_init(&zero_words, 8);
    TargetEntry tables[][2] = {
        {{&mask, memory, 0.0}, {&mask, memory, 0.0}},       // zero weights (u > 0)
        {{&empty, memory, 1.0}, {&mask, memory, 1.0}},      // empty mask
        {{&zero_words, memory, 1.0}, {&mask, memory, 1.0}}, // mask without bits
        {{nullptr, memory, 1.0}, {&mask, memory, 1.0}},     // no mask
        {{&mask, nullptr, 1.0}, {&mask, memory, 1.0}},      // no base (no such node)
    };
    for (auto &t : tables) {
        set_targets(fi, t, 2);
        const uint32_t words_before = fi->stream->index;
        inject_fault(fi);
        for (uint32_t w : memory)
            EXPECT_EQ(w, 0u);
        EXPECT_NE(fi->stream->index, int32_t(words_before));
    }
    set_targets(fi, table, 0);
    inject_fault(fi);
    set_targets(fi, nullptr, 6);
    EXPECT_EQ(fi->target_count, 0u);
    inject_fault(fi);
    for (uint32_t w : memory)
        EXPECT_EQ(w, 0u);
}

// The register entries hit the 16-bit crc of the frame on the channel: word
// 75 of the channel record, and nothing else of it.
TEST_F(Effects, RegisterEntriesHitTheFrameCrcOfTheChannel)
{
    Channel *ch1 = channel_create("CH1");
    Channel *ch2 = channel_create("CH2");
    FaultMask registers;
    build_register_mask(&registers);
    TargetEntry t[TARGET_TABLE_SIZE];
    init_target_table(t, nullptr, nullptr, nullptr, &registers);
    bind_target_table(t, nullptr, channel_word(ch1, 0), channel_word(ch2, 0));
    set_target_weights(t, {false, false, false, true});
    set_targets(fi, t, TARGET_TABLE_SIZE);
    set_effect(fi, FAULT_FLIP, 1);
    uint32_t per_channel[2] = {};
    for (int i = 0; i < 40; ++i) {
        const uint32_t before[2] = {*channel_word(ch1, 75), *channel_word(ch2, 75)};
        inject_fault(fi);
        const uint32_t changed[2] = {before[0] ^ *channel_word(ch1, 75),
                                     before[1] ^ *channel_word(ch2, 75)};
        // Weights 16/32 each: every injection flips one CRC bit.
        EXPECT_EQ(std::popcount(changed[0]) + std::popcount(changed[1]), 1) << "injection " << i;
        per_channel[0] += changed[0] != 0;
        per_channel[1] += changed[1] != 0;
    }
    EXPECT_GT(per_channel[0], 0u);
    EXPECT_GT(per_channel[1], 0u);
    for (Channel *ch : {ch1, ch2}) {
        for (int w = 0; w < CHANNEL_WORD_COUNT; ++w) {
            if (w != CHANNEL_CRC) {
                EXPECT_EQ(*channel_word(ch, w), 0u) << "word " << w;
            }
        }
        EXPECT_EQ(frame_get_crc(&ch->frame), *channel_word(ch, 75));
        EXPECT_EQ(*channel_word(ch, 75) & ~0xFFFFu, 0u);
        EXPECT_EQ(ch->sender, nullptr);
        EXPECT_EQ(ch->receiver_count, 0u);
    }
}

// The status entry over a real CNI: the first draws of seed 111 choose k,
// and k is mapped by walking the mask table word by word.
TEST_F(Effects, StatusEntryHitsTheWordAndBitOfItsKthMaskableBit)
{
    Cni cni;
    cni_init(&cni, nullptr);
    FaultMask status;
    build_status_mask(&status);
    TargetEntry t[1] = {{&status, cni.words, 1.0}};
    set_targets(fi, t, 1);
    set_effect(fi, FAULT_SET, 1);

    RandomStream *reference = new_random_stream(111);
    for (int n = 0; n < 20; ++n) {
        random_uniform(reference, 0.0, 1.0);
        uint32_t k = uint32_t(random_uniform(reference, 1.0, 386.0) + 0.5);
        int word = 0;
        while (uint32_t(std::popcount(status.words[word])) < k)
            k -= uint32_t(std::popcount(status.words[word++]));
        int bit = 0;
        for (uint32_t seen = 0;; ++bit)
            if ((status.words[word] >> bit & 1) && ++seen == k)
                break;

        std::memset(cni.words, 0, sizeof cni.words);
        inject_fault(fi);
        for (int w = 0; w < CNI_WORD_COUNT; ++w)
            ASSERT_EQ(cni.words[w], w == word ? 1u << bit : 0u) << "draw " << n << " word " << w;
        EXPECT_EQ(cni.owner, nullptr);
    }
}

// The kernel frees the injector and its stream together (sanitizer builds
// catch a leak or a double free).
TEST(InjectorLifetime, CleanupDisposesOfTheStreamWithTheProcess)
{
    for (int run = 0; run < 3; ++run) {
        sim_init();
        FaultInjector *fi = create_fault_injector("Fault Injector");
        set_burst(fi, 10, 100.0);
        process_wake(fi, 1000.0);
        ASSERT_TRUE(sim_step());
        sim_cleanup();
    }
}

} // namespace
