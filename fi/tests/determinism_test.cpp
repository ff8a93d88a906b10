// A whole run of the injector against the trace that fixtures/injections.py
// computes on its own (its MT19937, its masks, its walk to the k-th bit):
// the same injections, into the same word and bit, at the same times.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/sl1func.h"

namespace {

#include "fixtures/injections_seed111.inc"

// One changed bit. The defaulted comparison is exact, times included, so a trace matches only if
// the model computes the same doubles.
struct Hit {
    double time;
    int entry; // 0..2 a CNI area, 3 and 4 the channels
    int word;
    int bit;
    bool operator==(const Hit &) const = default;
};

struct HookCall {
    double time;
    int in_burst;
    bool operator==(const HookCall &) const = default;
};

// GoogleTest finds these operators by argument-dependent lookup and uses them to print the
// differing elements.
std::ostream &operator<<(std::ostream &os, const Hit &h)
{
    return os << "{" << h.time << ", " << h.entry << ", " << h.word << ", " << h.bit << "}";
}
std::ostream &operator<<(std::ostream &os, const HookCall &h)
{
    return os << "{" << h.time << ", " << h.in_burst << "}";
}

// The argument must be the vector given to set_burst_hook, since the cast is unchecked.
void record_hook(FaultInjector *injector, void *argument)
{
    static_cast<std::vector<HookCall> *>(argument)->push_back(
        {sim_time(), int(injector->in_burst)});
}

struct Trace {
    std::vector<Hit> hits;
    std::vector<HookCall> hooks;
    uint32_t bursts = 0, injected = 0;
    double next_start = 0;
};

// The CNI entries are told apart by the area of the word they hit.
int cni_entry(int word)
{
    switch (cni_word_area(word)) {
    case CNI_AREA_STATUS: return TARGET_STATUS;
    case CNI_AREA_CONTROL: return TARGET_CONTROL;
    default: return TARGET_MESSAGE;
    }
}

// Records every bit that changed in `now` against `before`.
void diff(const std::vector<uint32_t> &before, const uint32_t *now, int count, double time,
          int entry, Trace *trace)
{
    for (int w = 0; w < count; ++w) {
        // The XOR leaves a 1 for each changed bit: 0x5 against 0x4 gives 0x1, a hit on bit 0. A
        // bit flipped twice between two snapshots would leave no trace, so the caller compares
        // after every step.
        const uint32_t x = before[w] ^ now[w];
        for (int b = 0; b < 32; ++b)
            if (x >> b & 1)
                trace->hits.push_back({time, entry < 0 ? cni_entry(w) : entry, w, b});
    }
}

// Makes one complete simulation, from sim_init to sim_cleanup, and returns what was seen from
// outside: hits come from comparing memory around each step, bursts from the hook. The masks,
// table and CNI are locals that the injector reaches through pointers, so they must outlive the
// stepping loop.
Trace run_once()
{
    Trace trace;
    sim_init();
    FaultMask status, control, message, registers;
    build_status_mask(&status);
    build_control_mask(&control);
    build_message_mask(&message, 4, 4);
    build_register_mask(&registers);
    TargetEntry table[TARGET_TABLE_SIZE];
    init_target_table(table, &status, &control, &message, &registers);

    Cni cni;
    cni_init(&cni, nullptr);
    Channel *ch1 = channel_create("CH1");
    Channel *ch2 = channel_create("CH2");
    bind_target_table(table, cni.words, channel_word(ch1, 0), channel_word(ch2, 0));
    set_target_weights(table, {true, true, true, true});

    FaultInjector *fi = create_fault_injector("Fault Injector");
    set_burst_hook(fi, record_hook, &trace.hooks);
    set_effect(fi, FAULT_FLIP, 1);
    // Ten injections over 250 us lie 25 us apart, so each gets a step of its own and diff can give
    // it its own time.
    set_burst(fi, 10, 250.0);
    set_stream(fi, 1000.0, 125.0);
    set_targets(fi, table, TARGET_TABLE_SIZE);
    process_wake(fi, 1000.0);

    std::vector<uint32_t> cni_before(CNI_WORD_COUNT), ch1_before(CHANNEL_WORD_COUNT),
        ch2_before(CHANNEL_WORD_COUNT);
    // The planned activation is tested before the step, so nothing after 20000 runs and the first
    // later activation stays in evtime, to be checked as next_start.
    while (fi->evtime <= 20000.0) {
        std::memcpy(cni_before.data(), cni.words, sizeof cni.words);
        std::memcpy(ch1_before.data(), channel_word(ch1, 0), 4 * CHANNEL_WORD_COUNT);
        std::memcpy(ch2_before.data(), channel_word(ch2, 0), 4 * CHANNEL_WORD_COUNT);
        if (!sim_step())
            break;
        // Entry -1 makes diff derive the entry from the word, because three table entries share
        // the CNI image. Each channel has a single entry, which is passed directly.
        diff(cni_before, cni.words, CNI_WORD_COUNT, sim_time(), -1, &trace);
        diff(ch1_before, channel_word(ch1, 0), CHANNEL_WORD_COUNT, sim_time(), TARGET_CH1_CRC, &trace);
        diff(ch2_before, channel_word(ch2, 0), CHANNEL_WORD_COUNT, sim_time(), TARGET_CH2_CRC, &trace);
    }
    // Copied before sim_cleanup, which frees the injector.
    trace.bursts = fi->burst_count;
    trace.injected = fi->total_injected;
    trace.next_start = fi->evtime;
    sim_cleanup();
    return trace;
}

TEST(Determinism, InjectionsMatchTheIndependentModel)
{
    const std::vector<Hit> hits = {FIXTURE_HITS};
    const std::vector<HookCall> hooks = {FIXTURE_HOOKS};
    const Trace trace = run_once();
    EXPECT_EQ(trace.hits, hits);
    EXPECT_EQ(trace.hooks, hooks);
    EXPECT_EQ(trace.bursts, uint32_t(FIXTURE_BURSTS));
    EXPECT_EQ(trace.injected, uint32_t(FIXTURE_INJECTED));
    EXPECT_EQ(trace.next_start, FIXTURE_NEXT_START);
}

TEST(Determinism, TwoRunsWithTheSameSettingsMakeTheSameInjections)
{
    const Trace first = run_once();
    // The second run shares the process with the first, so state surviving sim_cleanup, such as an
    // advanced random stream, would show up as a difference.
    const Trace second = run_once();
    EXPECT_EQ(first.hits, second.hits);
    EXPECT_EQ(first.hooks, second.hooks);
    // Two empty traces would compare equal and prove nothing.
    EXPECT_FALSE(first.hits.empty());
}

} // namespace
