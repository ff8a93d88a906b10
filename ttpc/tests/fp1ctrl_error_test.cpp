// The three error steps, interrupt delivery, the status update section, the
// time check and the host life-sign check.
#include "ttpc/tests/ctrl_support.h"

using namespace ctrl_test;

// Runs each row twice, with all interrupt sources disabled and then enabled. The status flag,
// state and controller_on results must be the same both times; only the number of host calls may
// follow the enable bit.
TEST_F(ControllerTest, ErrorStepsRaiseTheirSourceAndChangeState)
{
    struct Case {
        void (*step)(Controller *);
        int source;
        ControllerState from, to;
        // CNI_ON is set before each step, so 0 here means that entering FREEZE switched the
        // controller off, while PASSIVE and the refused change leave it on.
        uint32_t controller_on_after;
    };
    const Case cases[] = {
        {protocol_error_step, INTERRUPT_PROTOCOL_ERROR, ControllerState::APPLICATION, ControllerState::FREEZE, 0},
        {host_error_step, INTERRUPT_HOST_ERROR, ControllerState::STARTUP, ControllerState::PASSIVE, CNI_ON},
        {controller_error_step, INTERRUPT_CONTROLLER_ERROR, ControllerState::READY, ControllerState::FREEZE, 0},
        // a change the table refuses: the interrupt still comes
        {host_error_step, INTERRUPT_HOST_ERROR, ControllerState::COLDSTART, ControllerState::COLDSTART, CNI_ON},
    };
    for (const Case &c : cases) {
        for (uint32_t enable = 0; enable <= 1; ++enable) {
            // All rows share one controller, and a freezing step leaves FREEZE and controller_on 0
            // behind, so state, flags and call count are set up again on every pass.
            host_calls = 0;
            controller->internal_state = c.from;
            cni_set_controller_on(cni, CNI_ON);
            cni_set_host_life_sign(cni, 0x1234);
            for (int i = 0; i < INTERRUPT_COUNT; ++i) {
                cni_set_interrupt_status(cni, i, 0);
                cni_set_interrupt_enable(cni, i, enable);
            }
            c.step(controller);
            // Walks all sources, not just the expected one, so a step that also raised a second
            // interrupt would fail here.
            for (int i = 0; i < INTERRUPT_COUNT; ++i)
                EXPECT_EQ(cni_get_interrupt_status(cni, i), i == c.source ? 1u : 0u) << c.source;
            EXPECT_EQ(host_calls, int(enable)) << c.source;
            EXPECT_EQ(internal(), c.to) << c.source;
            EXPECT_EQ(cni_get_controller_on(cni), c.controller_on_after) << c.source;
            // Only the host error step clears the host life sign; the nonzero 0x1234 written above
            // makes both clearing and keeping it visible.
            if (c.step == host_error_step)
                EXPECT_EQ(cni_get_host_life_sign(cni), 0u);
            else
                EXPECT_EQ(cni_get_host_life_sign(cni), 0x1234u);
        }
    }
}

// A guardian violation has the outcome of a protocol error, with the bus guardian error flag set
// in addition.
TEST_F(ControllerTest, GuardianViolationFreezesWithBusGuardianError)
{
    controller->internal_state = ControllerState::STARTUP;
    cni_set_controller_on(cni, CNI_ON);
    guardian_violation(controller);
    EXPECT_EQ(cni_get_bus_guardian_error(cni), 1u);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_PROTOCOL_ERROR), 1u);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
    EXPECT_EQ(cni_get_controller_on(cni), 0u);
    // The freeze woke the controller process for its FREEZE pass.
    EXPECT_EQ(state(controller->process), NEW_PLANNED);
}

TEST_F(ControllerTest, InterruptDeliveryBySourceAndEnable)
{
    // Immediate sources call the host at once; deferred ones wait for the
    // delivery point; a disabled source only sets its status flag.
    const bool deferred[INTERRUPT_COUNT] = {false, false, false, true, true, true, true, true, false, false};
    // The source number indexes the table above: 3 to 7 are deferred, the rest immediate.
    for (int source = 0; source < INTERRUPT_COUNT; ++source) {
        for (uint32_t enable = 0; enable <= 1; ++enable) {
            host_calls = 0;
            controller->pending_interrupt = false;
            cni_set_interrupt_status(cni, source, 0);
            cni_set_interrupt_enable(cni, source, enable);

            raise_interrupt(controller, source);
            EXPECT_EQ(cni_get_interrupt_status(cni, source), 1u);
            EXPECT_EQ(host_calls, enable && !deferred[source] ? 1 : 0) << source;
            EXPECT_EQ(controller->pending_interrupt, enable && deferred[source]) << source;

            // For an immediate source both deliveries must add nothing, and for a deferred one
            // only the first may call, so an enabled source ends with exactly one call either way.
            deliver_pending_interrupt(controller);
            deliver_pending_interrupt(controller); // once only
            EXPECT_EQ(host_calls, enable ? 1 : 0) << source;
            EXPECT_FALSE(controller->pending_interrupt);
        }
    }
}

// Deferred requests collapse into the single boolean pending_interrupt, so three raised sources
// give one host call.
TEST_F(ControllerTest, SeveralDeferredInterruptsAreDeliveredOnce)
{
    for (int i = 0; i < INTERRUPT_COUNT; ++i)
        cni_set_interrupt_enable(cni, i, 1);
    raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    raise_interrupt(controller, INTERRUPT_MODE_CHANGE);
    raise_interrupt(controller, INTERRUPT_USER_2);
    EXPECT_EQ(host_calls, 0);
    deliver_pending_interrupt(controller);
    EXPECT_EQ(host_calls, 1);
}

TEST_F(ControllerTest, NoHostRoutineMeansNoCall)
{
    // Both sources are enabled below so that a disabled source cannot be the reason for the
    // missing call; raising and delivering must cope with the null routine and still set the
    // status flags.
    set_host_interrupt(controller, nullptr, nullptr);
    cni_set_interrupt_enable(cni, INTERRUPT_TIMER_1, 1);
    cni_set_interrupt_enable(cni, INTERRUPT_USER_1, 1);
    raise_interrupt(controller, INTERRUPT_TIMER_1);
    raise_interrupt(controller, INTERRUPT_USER_1);
    deliver_pending_interrupt(controller);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_TIMER_1), 1u);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_USER_1), 1u);
}

// Opening makes an even counter odd and closing makes it even again, so 0 goes to 1 and then 2. A
// failure in either step raises a controller error and freezes.
TEST_F(ControllerTest, StatusUpdateSection)
{
    struct Case {
        uint32_t counter;      // at the opening
        uint32_t disturbed_to; // written between opening and closing; 0x10000 = untouched
        // 0 is success and 1 failure; -1 marks a close that is not run because the opening failed.
        int open_result, close_result;
        uint32_t after;        // counter at the end
    };
    // 0xfffe opens to 0xffff and closes to 0. In the last two rows 40 opens to 41; both 40 and 43
    // then fail, although 43 is odd, because closing compares with the exact saved value. A
    // failing step leaves the counter as it found it.
    const Case cases[] = {
        {0, 0x10000, 0, 0, 2},
        {0xfffe, 0x10000, 0, 0, 0}, // wraps at 16 bits
        {41, 0x10000, 1, -1, 41},   // odd at the opening
        {40, 40, 0, 1, 40},         // changed in between
        {40, 43, 0, 1, 43},
    };
    for (const Case &c : cases) {
        controller->internal_state = ControllerState::APPLICATION;
        cni_set_controller_on(cni, CNI_ON);
        cni_set_consistency_error(cni, 0);
        // The preset 7 shows that success leaves the cause alone, while failure overwrites it with
        // 0.
        cni_set_consistency_error_cause(cni, 7);
        cni_set_status_update_counter(cni, c.counter);

        EXPECT_EQ(open_status_update(controller), c.open_result) << c.counter;
        if (c.open_result == 0) {
            EXPECT_EQ(controller->saved_status_update_counter, (c.counter + 1) & 0xffff);
            if (c.disturbed_to != 0x10000)
                cni_set_status_update_counter(cni, c.disturbed_to);
            EXPECT_EQ(close_status_update(controller), c.close_result) << c.counter;
        }
        EXPECT_EQ(cni_get_status_update_counter(cni), c.after) << c.counter;
        const bool failed = c.open_result == 1 || c.close_result == 1;
        EXPECT_EQ(cni_get_consistency_error(cni), failed ? 1u : 0u) << c.counter;
        EXPECT_EQ(cni_get_consistency_error_cause(cni), failed ? 0u : 7u) << c.counter;
        EXPECT_EQ(internal(), failed ? ControllerState::FREEZE : ControllerState::APPLICATION) << c.counter;
        EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_CONTROLLER_ERROR), failed ? 1u : 0u);
        // Cleared by hand because the setup at the top of the loop does not reset this flag, which
        // would otherwise carry over into the next row.
        cni_set_interrupt_status(cni, INTERRUPT_CONTROLLER_ERROR, 0);
    }
}

// A difference of a single macrotick is enough to freeze, with cause 1 where the status update
// section reports 0. The matching case comes first because the mismatch leaves the controller in
// FREEZE.
TEST_F(ControllerTest, TimeCheckComparesTheLocalClockWithTheGlobalTime)
{
    controller->internal_state = ControllerState::APPLICATION;
    cni_set_controller_on(cni, CNI_ON);
    run_until(100.0); // one macrotick per microsecond: the local time is 100
    cstate_set_global_time(cni_cstate(cni), 100);
    EXPECT_EQ(time_check(controller), 0);
    EXPECT_EQ(cni_get_consistency_error(cni), 0u);

    // The simulation does not run on in between, so the local time is still 100 against a global
    // 101.
    cstate_set_global_time(cni_cstate(cni), 101);
    EXPECT_EQ(time_check(controller), 1);
    EXPECT_EQ(cni_get_consistency_error(cni), 1u);
    EXPECT_EQ(cni_get_consistency_error_cause(cni), 1u);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
}

// The answer must be the 16-bit complement of the challenge: 0x1234 needs 0xedcb. Alive or not,
// the check clears the answer and writes the next challenge from the global time.
TEST_F(ControllerTest, HostLifeSignCheck)
{
    struct Case {
        uint32_t challenge, answer, global_time;
        bool alive;
    };
    const Case cases[] = {
        {0x1234, 0xedcb, 0xabcd, true},
        {0x1234, 0x1234, 0xabcd, false}, // not the complement
        {0x0000, 0xffff, 0x7fff, true},
        {0x0000, 0x0000, 0x8000, false}, // no answer
        {0x7fff, 0x8000, 0x0001, true},
    };
    for (const Case &c : cases) {
        cni_set_controller_life_sign(cni, c.challenge);
        cni_set_host_life_sign(cni, c.answer);
        cstate_set_global_time(cni_cstate(cni), c.global_time);
        EXPECT_EQ(host_life_sign_check(controller), c.alive) << c.challenge << " " << c.answer;
        EXPECT_EQ(cni_get_host_life_sign(cni), 0u);
        // The mask keeps challenges at or below 0x7fff, so 0xabcd becomes 0x2bcd and 0x8000
        // becomes 0. Their complements are then at least 0x8000, which means a cleared answer of 0
        // can never pass as a reply.
        EXPECT_EQ(cni_get_controller_life_sign(cni), c.global_time & 0x7fffu);
    }
}
