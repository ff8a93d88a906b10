// The emulation thread: the trajectory fingerprint (against an independent
// computation), the state history ring, the application values, the
// display switches, the hand-over of the fault targets, the stop condition
// (independent of pacing) and the two ways a failed assembly ends.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <limits>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "app/recorders/recorder.h"
#include "app/tests/window_faults.h"
#include "app/tests/work_dir.h"
#include "app/va1emthr.h"
#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"
#include "kernel/dorval.h"
#include "platform/services.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

// ---- fingerprint -------------------------------------------------------------------
struct FingerprintCase {
    const char *name;
    // Each pair is the simulated time of a step and the name of the process that ran in it. The
    // order of the pairs matters, because the hash is folded step by step.
    std::vector<std::pair<double, const char *>> steps;
    uint64_t expected;
};

// The rows are an included initialiser list, so they must keep the member order name, steps,
// expected.
const FingerprintCase fingerprint_cases[] = {
#include "app/tests/fixtures/fingerprint_fnv.inc"
};

TEST(Fingerprint, MatchesIndependentFnv1a)
{
    for (const FingerprintCase &c : fingerprint_cases) {
        // The running value starts at the basis and each step feeds its result into the next, so
        // one wrong time or name early in a case changes everything after it.
        uint64_t h = FINGERPRINT_BASIS;
        for (const auto &[time, name] : c.steps) h = fingerprint_step(h, time, fingerprint_name(name));
        EXPECT_EQ(h, c.expected) << c.name;
    }
    // An unnamed process counts like an empty name.
    EXPECT_EQ(fingerprint_name(nullptr), fingerprint_name(""));
    EXPECT_EQ(fingerprint_name("a"), 0xaf63dc4c8601ec8cull); // the published FNV-1a 64 test value
}

// The hash kept in the record follows the name through every change of its
// pointer, and only the name's bytes count (not the record, not the pointer).
TEST(Fingerprint, ProcessNameHashFollowsTheName)
{
    sim_init();
    Process *a = inic_process(kernel_new<Process>(), [](Process *) {});
    Process *b = inic_process(kernel_new<Process>(), [](Process *) {});
    char text[] = "CONT00";
    // The sequence covers the changes a cached hash could miss: null to a name, the same name
    // twice, another name, equal bytes in a writable array, back to null, and from null to an
    // empty string.
    const char *const names[] = {nullptr, "CONT00", "CONT00", "HOST01", text, nullptr, ""};
    for (const char *name : names) {
        a->name = name;
        EXPECT_EQ(process_name_hash(a), fingerprint_name(name)) << (name != nullptr ? name : "(null)");
        // Asked a second time with the name unchanged, so a hash that is kept from the first call
        // has to give the same answer as a fresh one.
        EXPECT_EQ(process_name_hash(a), fingerprint_name(name)) << "again";
    }
    b->name = text; // another record, another pointer, the same bytes
    a->name = "CONT00";
    EXPECT_EQ(process_name_hash(b), process_name_hash(a));
    EXPECT_EQ(process_name_hash(nullptr), fingerprint_name(nullptr));
    sim_cleanup();
}

// ---- state history -------------------------------------------------------------------
struct HistoryCase {
    const char *name;
    uint32_t position;
    double next, now;
    // Never more than the ring's 640 entries, even when more samples than that have come due,
    // since the later ones overwrite the earlier.
    uint32_t written;    // entries expected to hold the new sample
    uint32_t position_after;
    double next_after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const HistoryCase &c, std::ostream *os) { *os << c.name; }

// A sample is due at every multiple of 250 up to and including now. From 1000 to 2000 that is
// 1000, 1250, 1500, 1750 and 2000: five entries, position 3 to 8, next sample at 2250. The last
// case has 1000 samples due, from 0 to 249750; the position becomes (5 + 1000) mod 640 = 365 and
// every entry is new.
const HistoryCase history_cases[] = {
    {"not_due", 3, 1000.0, 999.5, 0, 3, 1000.0},
    {"one_due", 3, 1000.0, 1000.5, 1, 4, 1250.0},
    {"five_for_1000_to_2000", 3, 1000.0, 2000.0, 5, 8, 2250.0},
    {"ring_wraps_to_0", 0, 0.0, 639 * 250.0, 640, 0, 160000.0},
    {"wrap_at_the_end", 638, 500.0, 1000.0, 3, 1, 1250.0},
    {"jump_over_more_than_a_ring", 5, 0.0, 999 * 250.0, 640, 365, 250000.0},
};

class History : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(History, SamplesEveryPassedTime)
{
    const HistoryCase &c = GetParam();
    auto s = std::make_unique<EmulationSnapshot>();
    // No byte of the sample below is 0xEE, so an entry that was left alone cannot be mistaken for
    // a new one.
    std::memset(s.get(), 0xEE, sizeof s->state_history);
    s->history_position = c.position;
    s->next_sample_time = c.next;
    s->now = c.now;
    uint8_t entry[HISTORY_ENTRY_BYTES] = {5, 5, 2, 10};
    sample_history(s.get(), entry);
    EXPECT_EQ(s->history_position, c.position_after);
    EXPECT_EQ(s->next_sample_time, c.next_after);
    uint32_t written = 0;
    for (uint32_t k = 0; k < HISTORY_LENGTH; ++k) {
        const bool is_new = std::memcmp(s->state_history[k], entry, HISTORY_ENTRY_BYTES) == 0;
        written += is_new;
        // The new entries end right before the new position.
        const uint32_t back = (c.position_after + HISTORY_LENGTH - 1 - k) % HISTORY_LENGTH;
        // The distance back from the newest entry decides which entries must be new. With position
        // 8 after five samples, entry 7 has distance 0 and entry 3 distance 4, both new, while
        // entry 2 has distance 5 and must be untouched. Adding the ring length first keeps the
        // unsigned subtraction from going below zero.
        EXPECT_EQ(is_new, back < c.written) << "entry " << k;
    }
    EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, History, ::testing::ValuesIn(history_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- application values ------------------------------------------------------------------
TEST(ApplicationValue, NonFiniteValuesShowAs2To127)
{
    auto cni = std::make_unique<Cni>();
    std::memset(cni.get(), 0, sizeof *cni);
    // Stores the float low byte first: 1.5f is 0x3FC00000 and goes in as 00, 00, C0, 3F. All four
    // bytes are rewritten on each call, so nothing of the previous case remains.
    const auto put = [&](uint32_t byte, float value) {
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        for (uint32_t i = 0; i < 4; ++i) cni_set_message_byte(cni.get(), byte + i, (bits >> (8 * i)) & 0xFF);
    };
    const float two_127 = std::ldexp(1.0f, 127);
    // Both infinities and NaN map to positive 2 to the power 127, so the sign of an infinity is
    // lost. The largest finite float and the smallest denormal mark the limits of what must pass
    // through unchanged.
    const std::pair<float, float> cases[] = {
        {std::numeric_limits<float>::infinity(), two_127},
        {-std::numeric_limits<float>::infinity(), two_127},
        {std::numeric_limits<float>::quiet_NaN(), two_127},
        {1.5f, 1.5f},
        {-0.25f, -0.25f},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
    };
    for (uint32_t byte : {2u, 8u, 38u}) // unaligned, aligned, the last value read
        for (const auto &[stored, shown] : cases) {
            put(byte, stored);
            // Compares bit patterns, because a float comparison would fail for a NaN equal to
            // itself and would not tell 0 from -0.
            EXPECT_EQ(std::bit_cast<uint32_t>(application_value(cni.get(), byte)), std::bit_cast<uint32_t>(shown))
                << "byte " << byte << " value " << stored;
        }
}

// ---- the thread on the generator's default cluster --------------------------------------
class Emulation : public ::testing::Test {
protected:
    WorkDir dir;
    WindowFaults faults;

    void SetUp() override
    {
        // A skip in SetUp also leaves out the test body, so no test goes on without a generated
        // cluster.
        if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
        // The cluster files must exist and the directory must be entered before the configuration
        // is read, and all of this comes before a test constructs its thread.
        dir.default_cluster(4, 4);
        dir.enter();
        read_configuration();
    }

    // Needs a stop condition that the run can reach, set beforehand. The wait has no time limit:
    // it polls until the thread has suspended itself, after which the cluster record can be read
    // without racing the steps.
    static void run_until_stopped(TTolvaneThread *t)
    {
        t->StartRunning();
        while (!t->Suspended()) sleep_ms(1);
    }

    // Gives the caller its own snapshot, which later steps do not alter, so a test can hold one
    // from before and one from after a run.
    static std::unique_ptr<EmulationSnapshot> copy(TTolvaneThread *t)
    {
        auto s = std::make_unique<EmulationSnapshot>();
        t->CopySnapshot(s.get());
        return s;
    }
};

TEST_F(Emulation, ConstructionShowsTimeZeroAndMirrorsTheInjector)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    // An ASSERT, since the checks that follow make sense only on a cluster that was built.
    ASSERT_EQ(t->AssemblyResult(), ASSEMBLY_BUILT);
    EXPECT_TRUE(t->Suspended());
    EXPECT_EQ(t->Priority(), TThreadPriority::tpLower);
    const auto s = copy(t.get());
    EXPECT_EQ(s->now, 0.0);
    EXPECT_EQ(s->history_position, 1u); // the sample for time 0
    // The sample for time 0 was already taken during construction, so the next one is due a full
    // interval later.
    EXPECT_EQ(s->next_sample_time, 250.0);
    EXPECT_EQ(s->steps, 0u);
    EXPECT_EQ(s->fingerprint, FINGERPRINT_BASIS);
    EXPECT_EQ(s->fault_effect_ratio, 1.0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s->node_states[i], CNI_PROTOCOL_STATE_FREEZE) << i;
    EXPECT_EQ(t->enabled, 1u);
    EXPECT_EQ(t->effect, 0);
    EXPECT_EQ(t->bits_per_injection, 1u);
    EXPECT_EQ(t->burst_size, 1u);
    EXPECT_EQ(t->burst_length, 0.0);
    EXPECT_EQ(t->stream_period, 1000.0);
    EXPECT_EQ(t->stream_deviance, 125.0);
    EXPECT_TRUE(t->chb_vis_graph && t->chb_vis_membnull && t->chb_vis_state && t->chb_vis_data &&
                t->chb_vis_results);
}

// The stop point is decided by the stepping thread at a step, so pacing,
// and stopping and resuming in between, change nothing.
TEST_F(Emulation, StopPointAndFingerprintDoNotDependOnPacing)
{
    constexpr double stop = 20000.0;
    struct Outcome {
        uint64_t fingerprint, steps;
        double now;
        uint32_t injections;
    };
    // Runs one fresh thread to the stop time. With pause set it first stops at half way, 10000,
    // and then gets the final condition while suspended, so the second part resumes the same run
    // instead of starting a new one.
    const auto run = [&](double step_length, bool pause) {
        auto t = std::make_unique<TTolvaneThread>(true);
        faults.apply(t.get());
        t->FStepLength = step_length;
        if (pause) {
            t->SetStopCondition(stop / 2, 0);
            run_until_stopped(t.get());
        }
        t->SetStopCondition(stop, 0);
        run_until_stopped(t.get());
        const auto s = copy(t.get());
        // The aggregate is filled by position, so these values must stay in the member order of
        // Outcome.
        return Outcome{s->fingerprint, s->steps, s->now, t->ClusterRecord().fault_results.injections};
    };
    const Outcome fast = run(0.0, false);
    const Outcome paced = run(0.05, true);
    // Not an equality: time advances from step to step, and the run ends at the first step that is
    // at or past the stop time.
    EXPECT_GE(fast.now, stop);
    // Makes sure that faults really were injected; otherwise the comparison would say nothing
    // about runs with faults.
    EXPECT_GT(fast.injections, 0u);
    EXPECT_EQ(paced.fingerprint, fast.fingerprint);
    EXPECT_EQ(paced.steps, fast.steps);
    EXPECT_EQ(paced.now, fast.now);
}

TEST_F(Emulation, FallLimitStopsAtTheStepThatReachesIt)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    faults.apply(t.get());
    EXPECT_EQ(t->LastStop(), RunStop::None);
    // With an infinite stop time only the second fall can end this run. In the other tests a limit
    // of 0 means that falls do not stop the run.
    t->SetStopCondition(std::numeric_limits<double>::infinity(), 2);
    run_until_stopped(t.get());
    EXPECT_EQ(t->ClusterRecord().fault_results.fall_count, 2u);
    EXPECT_EQ(copy(t.get())->evaluation_counters[COUNTER_FALL], 2u);
    EXPECT_EQ(t->LastStop(), RunStop::FallLimit);
    // A limit raised while suspended, and a stop time before the next
    // fall: the time stops it, and says so.
    const double now = copy(t.get())->now;
    // The count already stands at 2, so the limit has to rise above it for the run to be able to
    // go on.
    t->SetFallLimit(3);
    t->SetStopTime(now + 250.0);
    run_until_stopped(t.get());
    EXPECT_EQ(t->LastStop(), RunStop::Time);
    EXPECT_GE(copy(t.get())->now, now + 250.0);
    EXPECT_EQ(t->ClusterRecord().fault_results.fall_count, 2u);
}

TEST_F(Emulation, SwitchesOffKeepTheirPartsButTimeAndHistoryGoOn)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    faults.apply(t.get());
    // This stop fills every part of the snapshot, which makes the copy taken next a full baseline
    // for the comparisons below.
    t->SetStopCondition(5000.0, 0);
    run_until_stopped(t.get());
    const auto before = copy(t.get());
    t->chb_vis_graph = false;
    t->chb_vis_membnull = false;
    t->chb_vis_state = false;
    t->chb_vis_data = false;
    t->chb_vis_results = false;
    // Stopped from outside: the step that meets a stop condition would
    // refresh every part.
    t->SetStopCondition(std::numeric_limits<double>::infinity(), 0);
    // Each round runs for about 5 ms of real time, so the number of rounds depends on the machine;
    // the loop ends on simulated time. The thread is stopped before the copy is taken and before
    // the cluster record is read.
    do {
        t->StartRunning();
        sleep_ms(5);
        t->StopAndWait();
    } while (copy(t.get())->now < 60000.0);
    const auto after = copy(t.get());
    // The model went on: its counters moved, the snapshot's did not.
    EXPECT_GT(t->ClusterRecord().fault_results.injections, before->evaluation_counters[COUNTER_INJECTIONS]);
    // The snapshot must still hold the bytes of the baseline: a part that is switched off keeps
    // its last content and is not cleared.
    EXPECT_EQ(0, std::memcmp(after->evaluation_counters, before->evaluation_counters, sizeof before->evaluation_counters));
    EXPECT_EQ(after->fault_effect_ratio, before->fault_effect_ratio);
    EXPECT_EQ(0, std::memcmp(after->node_states, before->node_states, sizeof before->node_states));
    EXPECT_EQ(0, std::memcmp(after->membership_view, before->membership_view, sizeof before->membership_view));
    EXPECT_EQ(0, std::memcmp(after->application_values, before->application_values, sizeof before->application_values));
    // The history went on with zero entries.
    const uint32_t samples = uint32_t((after->next_sample_time - before->next_sample_time) / HISTORY_SAMPLE_INTERVAL);
    // For example, a baseline at position 21 with the next sample at 5250, and an end with the
    // next sample at 60250, give 55000 / 250 = 220 samples and position 241.
    EXPECT_EQ((before->history_position + samples) % HISTORY_LENGTH, after->history_position);
    // Looks back over the samples taken since the switches went off, but at most once around the
    // ring, because older ones have been overwritten.
    for (uint32_t k = 1; k <= samples && k <= HISTORY_LENGTH; ++k) {
        const uint8_t *entry = after->state_history[(after->history_position + HISTORY_LENGTH - k) % HISTORY_LENGTH];
        for (uint32_t b = 0; b < HISTORY_ENTRY_BYTES; ++b) ASSERT_EQ(entry[b], 0) << "sample " << k;
    }
    // Before, with the switch on, the nodes' states were recorded.
    const uint8_t *last_on = before->state_history[(before->history_position + HISTORY_LENGTH - 1) % HISTORY_LENGTH];
    // Shows that the zeros above come from the switch: a recorded state is distinguishable from an
    // entry written with the switch off.
    EXPECT_NE(last_on[0], 0);
}

// The display parts come from the model at the copy: stopped anywhere (not
// by a stop condition), the copy shows the model as it stands after the last
// step; copies taken while the thread runs keep up with it.
TEST_F(Emulation, CopiesShowTheModelAfterTheLastStep)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    faults.apply(t.get());
    t->StartRunning();
    double last = 0.0;
    while (last < 40000.0) {
        const auto s = copy(t.get());
        // Copies taken from a running thread may repeat a time but must never go back.
        EXPECT_GE(s->now, last);
        last = s->now;
        sleep_ms(1);
    }
    // The loop above only used copies. The model itself is read below, and that needs the stepping
    // thread to be at rest.
    t->StopAndWait();
    const auto s = copy(t.get());
    Cluster &c = t->ClusterRecord();
    EXPECT_EQ(s->now, t->SimTime());
    EXPECT_EQ(s->evaluation_counters[COUNTER_INJECTIONS], c.fault_results.injections);
    EXPECT_GT(s->evaluation_counters[COUNTER_INJECTIONS], 0u);
    EXPECT_EQ(s->evaluation_counters[COUNTER_FALL], c.fault_results.fall_count);
    for (uint32_t i = 0; i < 4; ++i) {
        const Cni *cni = &c.controllers[i]->cni;
        EXPECT_EQ(s->node_states[i], cni->words[cni_word::protocol_state]) << i;
        EXPECT_EQ(s->bus_guardian_states[i], uint32_t(c.controllers[i]->bus_guardian->state)) << i;
        for (uint32_t j = 0; j < 4; ++j)
            EXPECT_EQ(s->membership_view[i][j], int32_t(cstate_get_membership(cni_cstate(cni), int(j)))) << i << j;
        // The first application value is read at byte 2 of the message area, the unaligned offset
        // that the conversion test covers too.
        EXPECT_EQ(s->application_values[i][0], application_value(cni, 2)) << i;
    }
}

TEST_F(Emulation, TheStopStepFillsEveryPartWhateverTheSwitches)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    faults.apply(t.get());
    t->chb_vis_state = false;
    t->chb_vis_results = false;
    // Ending by a stop condition is the point here: that step refreshes the parts that are
    // switched off as well, unlike a stop from outside.
    t->SetStopCondition(30000.0, 0);
    run_until_stopped(t.get());
    const auto s = copy(t.get());
    EXPECT_EQ(s->evaluation_counters[COUNTER_INJECTIONS], t->ClusterRecord().fault_results.injections);
    EXPECT_GT(s->evaluation_counters[COUNTER_INJECTIONS], 0u);
    EXPECT_EQ(s->node_states[0], t->ClusterRecord().controllers[0]->cni.words[cni_word::protocol_state]);
}

TEST_F(Emulation, OnlyTheLastTargetPairIsHandedOver)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    // The injector ends up holding the address of the table itself, so a table has to stay alive
    // for as long as steps may use it.
    TargetEntry first[TARGET_TABLE_SIZE] = {}, second[TARGET_TABLE_SIZE] = {};
    t->SetFaultTargets(first, 6);
    t->SetFaultTargets(second, 3);
    // Runs one pass directly on the test's own thread, without StartRunning. The pending targets
    // reach the injector in it, and the second call has by then replaced both the table and the
    // count of the first.
    t->SinglePass(true);
    EXPECT_EQ(t->ClusterRecord().fault_injector->targets, second);
    EXPECT_EQ(t->ClusterRecord().fault_injector->target_count, 3u);
}

TEST_F(Emulation, FailedAssemblyIsReportedWhenAsked)
{
    // Removed after SetUp has read the configuration and the assembly still fails, so this file is
    // opened while the thread is being constructed.
    dir.remove(DRIFT_FILE);
    auto t = std::make_unique<TTolvaneThread>(true, AssemblyFailure::Report);
    EXPECT_EQ(t->AssemblyResult(), ASSEMBLY_DRIFT);
    EXPECT_EQ(t->AssemblyReport(), "clkdrift.txt: the file cannot be opened: No such file or directory");
}

TEST_F(Emulation, FailedAssemblyEndsTheProgramWithTheBox)
{
    dir.remove("medl03.txt");
    // The construction runs in a child process, so its exit does not end the test program. The
    // pattern requires the detailed report first and the general message later, with anything,
    // including line breaks, between them.
    EXPECT_EXIT(TTolvaneThread(true), ::testing::ExitedWithCode(255),
                "medl03.txt: the file cannot be opened(.|\n)*Tolvane initialization error: Probably one or more MEDL "
                "tables could not be read from file");
}

// A recorder changes nothing of the run, and looking after each step only
// at what the step's process can change sees all that looking at every node
// sees: the same waveform, byte for byte, and the same measurements.
TEST_F(Emulation, ARecorderFollowsTheRunAndMissesNothingOfAFullLook)
{
    struct Run {
        uint64_t fingerprint = 0;
        std::string waveform;
        Measurements measurements;
    };
    // The argument selects the run: 0 has no recorder, 1 looks after each step at what that step's
    // process can change, and 2 looks at every node.
    const auto run = [&](int recording) {
        Run result;
        auto t = std::make_unique<TTolvaneThread>(true);
        faults.apply(t.get(), TargetAreas{true, true, true, true}); // the channels' CRC too
        t->SetFaultTargets(faults.table, TARGET_TABLE_SIZE);
        t->SetStopCondition(400000.0, 0);
        RecorderOptions options;
        // Each run writes to a file of its own, so the waveform of one cannot be mistaken for that
        // of another.
        options.vcd_path = (dir.path() / ("run" + std::to_string(recording) + ".vcd")).string();
        options.measure = true;
        options.every_node = recording == 2;
        std::string error;
        Recorder *recorder = recording > 0 ? recorder_create(&t->ClusterRecord(), 4, options, &error) : nullptr;
        if (recording > 0) {
            EXPECT_NE(recorder, nullptr) << error;
            t->SetObserver(recorder_observer(recorder));
        }
        run_until_stopped(t.get());
        result.fingerprint = copy(t.get())->fingerprint;
        // The recording is finished before the file is read back, so that the waveform is
        // complete.
        if (recorder != nullptr) {
            EXPECT_TRUE(recorder_finish(recorder, &error)) << error;
            result.measurements = recorder_measurements(recorder);
            std::ifstream file(options.vcd_path, std::ios::binary);
            result.waveform.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        // The thread holds an observer that belongs to the recorder, so the thread goes first. In
        // the run without a recorder the pointer passed to the destroy call is null.
        t.reset();
        recorder_destroy(recorder);
        return result;
    };
    const Run plain = run(0), seen = run(1), full = run(2);
    EXPECT_EQ(seen.fingerprint, plain.fingerprint);
    EXPECT_EQ(full.fingerprint, plain.fingerprint);
    // Two empty or nearly empty waveforms would also be equal, so a minimum size is required
    // first.
    EXPECT_GT(seen.waveform.size(), 100000u);
    // A plain truth check keeps GoogleTest from printing two very long strings when they differ.
    EXPECT_TRUE(seen.waveform == full.waveform);
    const Measurements &a = seen.measurements, &b = full.measurements;
    // Falls must have occurred for the equal counts, restarts and reintegration bins below to mean
    // anything.
    EXPECT_GT(a.target_falls, 0u);
    EXPECT_EQ(a.target_falls, b.target_falls);
    EXPECT_EQ(a.non_target_falls, b.non_target_falls);
    EXPECT_EQ(a.precision_us, b.precision_us);
    EXPECT_EQ(a.largest_correction, b.largest_correction);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(a.channels[c].frames_sent, b.channels[c].frames_sent);
        EXPECT_EQ(a.channels[c].correct, b.channels[c].correct);
        EXPECT_EQ(a.channels[c].crc_errors, b.channels[c].crc_errors);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.nodes[i].host_restarts, b.nodes[i].host_restarts) << i;
        EXPECT_EQ(a.nodes[i].reintegration.bins, b.nodes[i].reintegration.bins) << i;
    }
}

} // namespace
