// The local clock: conversions, the paced correction against an independent
// reference (clock_paced.py), waits, clock set, clock synchronisation,
// timers and the watchdog.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ttpc/tests/ctrl_support.h"

using namespace ctrl_test;

namespace {

// The local time as one 32-bit number.
uint32_t counter(const Cni *cni) { return (cni_get_local_time_high(cni) << 16) | cni_get_local_time_low(cni); }

void set_counter(Cni *cni, uint32_t value)
{
    cni_set_local_time_high(cni, value >> 16);
    cni_set_local_time_low(cni, value & 0xffff);
}

// A slot entry for clock synchronisation at MEDL position 0.
SlotControlEntry *sync_slot(Controller *controller)
{
    cstate_set_medl_position(cni_cstate(&controller->cni), 0);
    return &controller->medl.slot_control_entry[0];
}

} // namespace

TEST_F(ControllerTest, ConversionsFollowTheOscillatorAndTheMacrotick)
{
    // q = 20: one macrotick is one microsecond without drift.
    EXPECT_DOUBLE_EQ(macrotick_microticks(controller), 20.0);
    EXPECT_DOUBLE_EQ(macroticks_to_us(controller, 250), 250.0);
    EXPECT_DOUBLE_EQ(microticks_to_us(controller, 65535), 3276.75);

    controller->medl.controller_cfg_params.microtick_frac = 32768; // q = 20.5
    set_clock_drift(controller, 0.025);                           // 20.5 microticks per us
    EXPECT_DOUBLE_EQ(macrotick_microticks(controller), 20.5);
    EXPECT_DOUBLE_EQ(macroticks_to_us(controller, 41), 41.0);
    EXPECT_DOUBLE_EQ(us_to_macroticks(controller, 41), 41.0);
    EXPECT_DOUBLE_EQ(microticks_to_us(controller, 41), 2.0);
    EXPECT_DOUBLE_EQ(us_to_microticks(controller, 2), 41.0);

    // A negative MEDL word is an unsigned 32-bit microtick value.
    controller->medl.controller_cfg_params.microtick_int = -1;
    controller->medl.controller_cfg_params.microtick_frac = 0;
    EXPECT_DOUBLE_EQ(macrotick_microticks(controller), 4294967295.0);
}

TEST_F(ControllerTest, TruncatedMicroticksStayInRange)
{
    EXPECT_EQ(us_to_microticks_truncated(controller, 1.26), 25);
    EXPECT_EQ(us_to_microticks_truncated(controller, -1.26), -25);
    EXPECT_EQ(us_to_microticks_truncated(controller, -4.0e9), INT32_MIN); // 8e10 microticks back
    EXPECT_EQ(us_to_microticks_truncated(controller, 4.0e9), INT32_MAX);

    // Near the bounds and off the numbers: as the microticks truncated
    // first and then kept to the range.
    const double cases[] = {107374182.35, 107374182.4, -107374182.4, -107374182.45, -0.01, 0.049,
                            std::nan(""), INFINITY, -INFINITY};
    for (const double us : cases) {
        const double t = std::trunc(us_to_microticks(controller, us));
        const int32_t expected = std::isnan(t) ? 0 : t >= double(INT32_MAX) ? INT32_MAX
                                                 : t <= double(INT32_MIN) ? INT32_MIN
                                                                           : int32_t(t);
        EXPECT_EQ(us_to_microticks_truncated(controller, us), expected) << us;
    }
}

TEST_F(ControllerTest, WatchdogPeriodAndExpiry)
{
    controller->internal_state = ControllerState::STARTUP;
    cni_set_controller_on(cni, CNI_ON);
    rearm_watchdog(controller);
    EXPECT_DOUBLE_EQ(controller->watchdog_process->evtime, 3276.75);

    run_until(1000.0);
    rearm_watchdog(controller); // a new planning replaces the old one
    EXPECT_DOUBLE_EQ(controller->watchdog_process->evtime, 4276.75);
    run_until(4276.0);
    EXPECT_EQ(cni_get_watchdog_error(cni), 0u);
    run_until(4277.0);
    EXPECT_EQ(cni_get_watchdog_error(cni), 1u);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_CONTROLLER_ERROR), 1u);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
    EXPECT_EQ(cni_get_controller_on(cni), 0u);
    EXPECT_EQ(state(controller->process), PASSIVE); // woken for its FREEZE pass, and ran
}

TEST_F(ControllerTest, DriftMakesMacroticksShorter)
{
    set_clock_drift(controller, 0.0001);
    EXPECT_NEAR(delay_for(controller, 10000), 9999.0, 0.001);
}

TEST_F(ControllerTest, PacedCorrectionMatchesTheReference)
{
    std::ifstream file(TOLVANE_SOURCE_DIR "/ttpc/tests/fixtures/clock_paced.txt");
    ASSERT_TRUE(file) << "fixture missing";
    struct Row {
        int initial;
        double time, reference, carry;
        long k, pending;
        uint64_t counter;
    };
    std::vector<Row> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        Row r{};
        in >> r.initial >> r.time >> r.k >> r.pending >> r.reference >> r.counter >> r.carry;
        ASSERT_TRUE(in) << line;
        rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 36u);

    // The same parameters as the script: q = 20.25, drift 0.00015,
    // free_running_macroticks 9, the counter starting at 0xfffffff0.
    int last_initial = 0;
    for (const Row &r : rows) {
        if (r.initial != last_initial) {
            SetUp();
            controller->medl.controller_cfg_params.microtick_frac = 16384;
            controller->medl.controller_cfg_params.free_running_macroticks = 9;
            set_clock_drift(controller, 0.00015);
            set_counter(cni, 0xfffffff0u);
            controller->pending_correction = r.initial;
            last_initial = r.initial;
        }
        run_until(r.time);
        const int32_t before = controller->pending_correction;
        clock_update(controller);
        EXPECT_EQ(before - controller->pending_correction, r.k) << r.initial << " at " << r.time;
        EXPECT_EQ(controller->pending_correction, r.pending) << r.initial << " at " << r.time;
        EXPECT_NEAR(controller->correction_reference_time, r.reference, 1e-9) << r.initial << " at " << r.time;
        EXPECT_EQ(counter(cni), r.counter) << r.initial << " at " << r.time;
        EXPECT_NEAR(controller->fractional_carry, r.carry, 1e-9) << r.initial << " at " << r.time;
    }
}

TEST_F(ControllerTest, CorrectionStepReprogramsTheTimers)
{
    cni_set_interrupt_enable(cni, INTERRUPT_TIMER_1, 1);
    cni_set_timer_1_time(cni, 100);
    controller->pending_correction = 40; // two macroticks at q = 20
    run_until(10.0);
    controller->correction_reference_time = 10.0;
    EXPECT_EQ(clock_now(controller), 12u);
    // Forced reprogramming on the corrected clock: 88 macroticks from now.
    EXPECT_TRUE(process_is_planned(controller->timer_process[0]));
    EXPECT_NEAR(controller->timer_process[0]->evtime, 98.0 + CLOCK_WAKE_MARGIN, 1e-9);
    EXPECT_FALSE(process_is_planned(controller->timer_process[1])); // not enabled
}

TEST_F(ControllerTest, DelayUntilTheCurrentTimeIsZero)
{
    run_until(30.25);
    EXPECT_EQ(clock_now(controller), 30u);
    EXPECT_NEAR(delay_until(controller, 30), 0.0, 1e-12);
    EXPECT_NEAR(delay_until(controller, 31), 0.75, 1e-12);
    EXPECT_NEAR(delay_until(controller, 29), 65535.0 - 0.25, 1e-9); // a whole wrap less one
    EXPECT_NEAR(delay_for(controller, 5), 4.75, 1e-12);
}

TEST_F(ControllerTest, DelayIsShortenedByTheComingCorrection)
{
    // q = 20, free_running_macroticks 10: a step grows by one microtick per
    // 11 us since the reference time, which moves on by 10 us per microtick.
    struct Case {
        int32_t pending;
        double reference;
        uint32_t free_running;
        double delay;
    };
    const Case cases[] = {
        // at 50: k = 5, carry 0.25; the update at 59.75 would take 1 (0.05 us)
        {60, 0.0, 10, 9.7},
        // at 50: k = -5, carry 0.75; the update at 59.25 would take -1
        {-60, 0.0, 10, 9.3},
        // at 50: k = 1 moves the reference to 145: the update at 59.95 lies
        // before it and would take the remaining 399 (19.95 us > the wait)
        {400, 45.0, 100, 0.0},
        {0, 0.0, 10, 10.0},
    };
    for (const Case &c : cases) {
        SetUp();
        controller->medl.controller_cfg_params.free_running_macroticks = int32_t(c.free_running);
        run_until(50.0);
        controller->pending_correction = c.pending;
        controller->correction_reference_time = c.reference;
        EXPECT_NEAR(delay_for(controller, 10), c.delay, 1e-9) << c.pending;
    }
}

TEST_F(ControllerTest, ClockSetCountsFromTheReceptionStart)
{
    run_until(500.0);
    cstate_set_global_time(cni_cstate(cni), 1000);
    set_counter(cni, 0x00070000u + 4);
    controller->reception_start_time[1] = 460.5;
    controller->pending_correction = 33;
    cni_set_clock_correction(cni, 33);
    controller->fractional_carry = 0.9;
    clock_set(controller, 1);
    EXPECT_EQ(cni_get_local_time_low(cni), 1039u);
    EXPECT_EQ(cni_get_local_time_high(cni), 7u); // not changed
    EXPECT_NEAR(controller->fractional_carry, 0.5, 1e-12);
    EXPECT_EQ(controller->pending_correction, 0);
    EXPECT_EQ(cni_get_clock_correction(cni), 0u);
}

TEST_F(ControllerTest, ExpectedActionTime)
{
    run_until(100.5);
    cstate_set_global_time(cni_cstate(cni), 250);
    compute_expected_action_time(controller);
    EXPECT_NEAR(controller->expected_action_time, 250.0, 1e-12);
}

TEST(FaultTolerantAverage, DropsTheSmallestAndTheLargest)
{
    struct Case {
        int32_t ring[4];
        int64_t correction;
    };
    const Case cases[] = {
        {{5, -3, 10, 0}, -2},
        {{4, 4, 4, 4}, -4},
        {{0, 0, 0, 0}, 0},
        {{10, 5, 3, 1}, -4},   // smallest last, largest first
        {{-9, -9, 7, 7}, 1},   // ties: the first of each is dropped
        {{1, 2, 3, -2}, -1},   // -(1 + 2) / 2 truncated toward zero
        {{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, 2147483648LL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fault_tolerant_average(c.ring), c.correction) << c.ring[0] << " " << c.ring[1];
}

TEST(DeviationMean, TruncatesTowardZero)
{
    EXPECT_EQ(deviation_mean(-7, 2), -3);
    EXPECT_EQ(deviation_mean(7, 2), 3);
    EXPECT_EQ(deviation_mean(-7, 1), -7);
    EXPECT_EQ(deviation_mean(-5000000000LL, 1), INT32_MIN);
}

TEST_F(ControllerTest, SyncSlotFillsTheDeviationRing)
{
    SlotControlEntry *slot = sync_slot(controller);
    slot->syf = 1;
    slot->delay_correction = 2;
    struct Case {
        uint32_t status_a, status_b;
        int32_t arrival_a, arrival_b;
        bool written;
        int32_t entry;
        uint32_t deviation_a, deviation_b;
    };
    const Case cases[] = {
        {8, 8, -1, -2, true, -3, 0xfd, 0xfc},  // (-3 + -4) / 2
        {8, 4, 12, 99, true, 10, 10, 0},       // one channel contributes
        {2, 9, 0, 30, true, 28, 0, 28},        // 9 = 8 + collision
        {0, 4, 5, 5, false, 0, 0, 0},          // nothing correct: no entry
    };
    for (const Case &c : cases) {
        SetUp();
        slot = sync_slot(controller);
        slot->syf = 1;
        slot->delay_correction = 2;
        cni_set_frame_status_a(cni, c.status_a);
        cni_set_frame_status_b(cni, c.status_b);
        controller->arrival_deviation[0] = c.arrival_a;
        controller->arrival_deviation[1] = c.arrival_b;
        controller->deviation_index = 3;
        clock_synchronisation(controller);
        EXPECT_EQ(controller->deviation_ring[3], c.written ? c.entry : 0) << c.entry;
        EXPECT_EQ(controller->deviation_index, c.written ? 0u : 3u);
        EXPECT_EQ(cni_get_deviation_a(cni), c.deviation_a);
        EXPECT_EQ(cni_get_deviation_b(cni), c.deviation_b);
        EXPECT_EQ(controller->pending_correction, 0); // cs = 0
    }
}

TEST_F(ControllerTest, ExternalCorrectionIsAddedToTheAverage)
{
    struct Case {
        uint32_t word;
        int32_t correction;
        uint32_t clock_correction;
    };
    const Case cases[] = {{0x8000, -512, 0x00}, {0x01ff, 511, 0xff}, {0xffff, -1, 0xff}, {0x0200, 0, 0}};
    for (const Case &c : cases) {
        SetUp();
        controller->medl.controller_cfg_params.microtick_int = 2000; // 0.45 macrotick = 900 microticks
        sync_slot(controller)->cs = 1;
        cni_set_external_correction(cni, c.word);
        run_until(5.0);
        clock_synchronisation(controller);
        EXPECT_EQ(controller->pending_correction, c.correction) << c.word;
        EXPECT_EQ(cni_get_clock_correction(cni), c.clock_correction) << c.word;
        EXPECT_EQ(controller->correction_reference_time, 5.0);
        EXPECT_EQ(cni_get_sync_error(cni), 0u);
    }
}

TEST_F(ControllerTest, CorrectionLimitIsFourtyFiveHundredthsOfAMacrotick)
{
    struct Case {
        int32_t ring_value; // all four; the average is its negation
        bool frozen;
    };
    const Case cases[] = {{-10, true}, {10, true}, {-9, false}, {9, false}, {0, false}};
    for (const Case &c : cases) {
        SetUp();
        sync_slot(controller)->cs = 1;
        controller->internal_state = ControllerState::APPLICATION;
        cni_set_controller_on(cni, CNI_ON);
        for (int32_t &v : controller->deviation_ring)
            v = c.ring_value;
        controller->pending_correction = 3;
        cni_set_clock_correction(cni, 3);
        run_until(7.0);
        clock_synchronisation(controller);
        EXPECT_EQ(cni_get_sync_error(cni), c.frozen ? 1u : 0u) << c.ring_value;
        EXPECT_EQ(internal(), c.frozen ? ControllerState::FREEZE : ControllerState::APPLICATION);
        EXPECT_EQ(controller->pending_correction, c.frozen ? 3 : -c.ring_value);
        EXPECT_EQ(cni_get_clock_correction(cni), c.frozen ? 3u : uint32_t(-c.ring_value) & 0xffu);
        EXPECT_EQ(controller->correction_reference_time, c.frozen ? 0.0 : 7.0);
    }
}

TEST_F(ControllerTest, TimerFiresOncePerProgramming)
{
    cni_write_timer_1_interrupt_enable(cni, 1);
    cni_set_interrupt_enable(cni, INTERRUPT_TIMER_2, 1);
    cni_write_timer_1_time(cni, 100);
    EXPECT_NEAR(controller->timer_process[0]->evtime, 100.0 + CLOCK_WAKE_MARGIN, 1e-9);
    EXPECT_FALSE(process_is_planned(controller->timer_process[1]));

    run_until(101.0);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_TIMER_1), 1u);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_TIMER_2), 0u);
    EXPECT_EQ(host_calls, 1);
    run_until(70000.0); // a whole wrap later: it does not fire again
    EXPECT_EQ(host_calls, 1);
}

TEST_F(ControllerTest, TimerTimeEqualToTheLocalTimeStopsTheTimer)
{
    cni_write_timer_1_interrupt_enable(cni, 1);
    cni_write_timer_1_time(cni, 300);
    ASSERT_TRUE(process_is_planned(controller->timer_process[0]));
    run_until(200.0);
    cni_write_timer_1_time(cni, 200); // the local time now
    EXPECT_FALSE(process_is_planned(controller->timer_process[0]));
    run_until(70000.0);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_TIMER_1), 0u);
}

TEST_F(ControllerTest, DisabledTimerIsStoppedAndFiresOnlyItsStatusFlag)
{
    cni_write_timer_2_interrupt_enable(cni, 1);
    cni_write_timer_2_time(cni, 40);
    ASSERT_TRUE(process_is_planned(controller->timer_process[1]));
    cni_write_timer_2_interrupt_enable(cni, 0);
    EXPECT_FALSE(process_is_planned(controller->timer_process[1]));

    // A forced reprogramming of a disabled timer stops it as well; a timer
    // that fires while its enable flag is 0 only sets its status flag.
    process_wake(controller->timer_process[1], 5.0);
    run_until(6.0);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_TIMER_2), 1u);
    EXPECT_EQ(host_calls, 0);
}

TEST_F(ControllerTest, ReadTimeHookRunsTheClock)
{
    run_until(1234.5);
    EXPECT_EQ(cni_read_time(cni), 1234u);
    set_counter(cni, 0x0000ffffu);
    controller->fractional_carry = 0.0;
    controller->last_update_time = 1233.5;
    EXPECT_EQ(cni_read_time(cni), 0u); // the carry goes into local_time_high
    EXPECT_EQ(cni_get_local_time_high(cni), 1u);
}

TEST_F(ControllerTest, ZeroMicrotickValueStopsTheClockWithoutFault)
{
    controller->medl.controller_cfg_params.microtick_int = 0;
    run_until(100.0);
    EXPECT_EQ(clock_now(controller), 0u);
    EXPECT_EQ(controller->fractional_carry, 0.0);
    EXPECT_EQ(delay_for(controller, 10), 0.0);
}

// The counter increment against fmod's residue, the way the clock took it
// before: a table of edges and a million integer-valued doubles of every
// magnitude and sign.
TEST(MacroticksWrapped, MatchesTheResidueOfFmod)
{
    const auto by_fmod = [](double whole) { return uint32_t(int64_t(std::fmod(whole, 4294967296.0))); };
    const double edges[] = {0.0, -0.0, 1.0, -1.0, 65535.0, 65536.0, 4294967295.0, 4294967296.0, 4294967297.0,
                            -4294967296.0, -4294967297.0, 9007199254740992.0, -9007199254740993.0,
                            9223372036854774784.0, 9223372036854775808.0, -9223372036854775808.0,
                            18446744073709551616.0, -1e300, 1.7976931348623157e308};
    for (double whole : edges)
        EXPECT_EQ(macroticks_wrapped(whole), by_fmod(whole)) << whole;

    std::mt19937_64 random(20240611);
    for (int i = 0; i < 1000000; ++i) {
        const int exponent = int(random() % 1054) - 30;
        const double whole = std::trunc(std::ldexp(double(random() >> 11), exponent - 53));
        const double value = (random() & 1) ? -whole : whole;
        ASSERT_EQ(macroticks_wrapped(value), by_fmod(value)) << value;
    }
}

// The wake margin is the description's 0.000001 us while the wait ends below
// 2^34 us, and beyond it two units in the last place of the end, so that
// now + delay + margin still lies above now + delay in every binade up to
// the longest run (at 2^34 us, 0.000001 rounded away).
TEST_F(ControllerTest, TheWakeMarginOutlivesTheRoundingOfLongRuns)
{
    const double binade_34 = 17179869184.0;
    EXPECT_EQ(wake_margin(0.0), CLOCK_WAKE_MARGIN);
    EXPECT_EQ(wake_margin(binade_34 - 1.0), CLOCK_WAKE_MARGIN);
    EXPECT_EQ(binade_34 + 1000.0 + CLOCK_WAKE_MARGIN, binade_34 + 1000.0) << "the description's margin is lost";
    for (double end = binade_34; end <= LONGEST_SIMULATED_TIME_US; end *= 2.0) {
        for (const double at : {end, end * 1.5}) {
            const double margin = wake_margin(at);
            EXPECT_GT(margin, CLOCK_WAKE_MARGIN) << at;
            EXPECT_GE((at + margin) - at, margin / 2.0) << at;
            EXPECT_LT(margin, 0.001) << at << ": far below a microtick";
        }
    }
}
