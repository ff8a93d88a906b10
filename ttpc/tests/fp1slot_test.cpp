// The slot protocol on controllers placed into a running four-node cluster
// by hand (default MEDLs: slots of 200 macroticks, node a owns positions a
// and a + 4; mode 1 sends I-frames everywhere, mode 2 N-frames at positions
// 0, 2, 5 and 7 with messages at 0 / 3, 6 / 9, 12 / 15, 18 / 21).
#include "ttpc/tests/slot_support.h"

#include "ttpc/fp1clock.h"

using namespace slot_test;

namespace {

// ---- pre-send check --------------------------------------------------------------

struct CliqueCase {
    // The slot counters before the check and the error each combination must lead to. With both
    // flags false the node is expected to send.
    uint32_t agreed, failed, invalid;
    bool blackout, clique;
};

class CliqueChecks : public SlotTest, public testing::WithParamInterface<CliqueCase> {};

TEST_P(CliqueChecks, AtTheLogicalSlot)
{
    const CliqueCase k = GetParam();
    Controller *c = node[0];
    place(c, ControllerState::STARTUP, 1, 0);
    // All three at 0 is a blackout, as nothing was heard at all. Otherwise agreed must exceed
    // failed plus invalid: 2 against 1 + 1 is a tie and already a clique error, while 3 against 1
    // + 1 passes. One invalid slot alone is a clique error and no blackout.
    counters(c, k.agreed, k.failed, k.invalid);
    const bool sends = pre_send_check(c);
    EXPECT_EQ(cni_get_blackout_error(&c->cni), k.blackout ? 1u : 0u);
    EXPECT_EQ(cni_get_clique_error(&c->cni), k.clique ? 1u : 0u);
    if (k.blackout || k.clique) {
        EXPECT_FALSE(sends);
        EXPECT_EQ(c->internal_state, ControllerState::FREEZE);
        EXPECT_EQ(cni_get_controller_on(&c->cni), 0u);
        EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_PROTOCOL_ERROR), 1u);
    } else {
        EXPECT_TRUE(sends);
        // A passed check starts a new count. The counters are unsigned and small, so a sum of 0
        // means that each of them is 0.
        EXPECT_EQ(cni_get_agreed_slots(&c->cni) + cni_get_failed_slots(&c->cni) + cni_get_invalid_slots(&c->cni), 0u);
        EXPECT_EQ(c->ack_state, AckState::SEND);
    }
}

INSTANTIATE_TEST_SUITE_P(Counters, CliqueChecks,
                         testing::Values(CliqueCase{0, 0, 0, true, false}, CliqueCase{1, 1, 0, false, true},
                                         CliqueCase{2, 1, 1, false, true}, CliqueCase{0, 0, 1, false, true},
                                         CliqueCase{3, 1, 1, false, false}, CliqueCase{1, 0, 0, false, false}));

TEST_F(SlotTest, AnotherNodesSlotIsNoLogicalSlotAndNeverSent)
{
    Controller *c = node[0];
    // Position 1 belongs to node 1. With all counters at 0 the node's own slot would end in a
    // blackout error, so the missing error shows that the clique check is not reached here.
    place(c, ControllerState::STARTUP, 1, 1);
    counters(c, 0, 0, 0);
    EXPECT_FALSE(pre_send_check(c));
    EXPECT_EQ(c->internal_state, ControllerState::STARTUP);
    EXPECT_EQ(cni_get_blackout_error(&c->cni), 0u);
}

// The first five fields are the setup, the last three the expected result. request is a deferred
// mode change request of the host.
struct ReentryCase {
    uint32_t ra, silent, member, mode, request;
    bool sends, own_slot_error;
    ControllerState after;
};

class ReadyReentry : public SlotTest, public testing::WithParamInterface<ReentryCase> {};

TEST_P(ReadyReentry, NeedsRaASilentOwnSlotAndNoMembership)
{
    const ReentryCase k = GetParam();
    Controller *c = node[0];
    place(c, ControllerState::READY, k.mode, 0);
    // Counters that pass the clique check, so that the outcome depends on the re-entry conditions
    // alone.
    counters(c, 3, 0, 0);
    c->medl.slot_control_entry[0].ra = int32_t(k.ra);
    cni_set_silent_slot(&c->cni, 0, k.silent);
    cstate_set_membership(cs(c), 0, k.member);
    // The mode 2 case sends an N-frame with messages 0 and 3 and would fail with a message error
    // if either lacked its valid bit.
    cni_msg_set_status(&c->cni, cni_message_position(0), CNI_MESSAGE_VALID);
    cni_msg_set_status(&c->cni, cni_message_position(3), CNI_MESSAGE_VALID);
    cni_set_mode_change_request(&c->cni, 0, k.request);
    EXPECT_EQ(pre_send_check(c), k.sends);
    EXPECT_EQ(c->internal_state, k.after);
    EXPECT_EQ(cni_get_own_slot_error(&c->cni), k.own_slot_error ? 1u : 0u);
    // Checked in every case: a node that does not send must not keep the request for a later slot
    // either.
    const CniModeChangeRequest left = cni_get_mode_change_request(&c->cni);
    EXPECT_EQ(left.mode + left.immediate, 0u) << "the request is used or discarded";
    if (k.sends) {
        // The request moved into the frame before the CNI field was cleared; the other order would
        // send an empty request.
        EXPECT_EQ(frame_get_mcr_mode(&c->channel_buffer[0]), k.request);
        EXPECT_EQ(cstate_get_membership(cs(c), 0), 0u) << "set only when the frames go out";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyReentry,
    testing::Values(ReentryCase{1, 1, 0, 1, 1, true, false, ControllerState::STARTUP},
                    ReentryCase{1, 1, 0, 2, 0, true, false, ControllerState::APPLICATION},
                    ReentryCase{0, 1, 0, 1, 1, false, false, ControllerState::READY},
                    ReentryCase{1, 0, 0, 1, 1, false, false, ControllerState::READY},
                    ReentryCase{1, 1, 1, 1, 1, false, true, ControllerState::PASSIVE}));

TEST_F(SlotTest, PassiveNodeWithALiveHostClearsItsHostErrorsAndReenters)
{
    Controller *c = node[0];
    place(c, ControllerState::PASSIVE, 1, 0);
    counters(c, 3, 0, 0);
    // A node still flagged as a member would get own_slot_error instead of re-entering, as in the
    // last ReentryCase.
    cstate_set_membership(cs(c), 0, 0);
    cni_set_message_error(&c->cni, 1);
    cni_set_mode_violation_error(&c->cni, 1);
    EXPECT_TRUE(pre_send_check(c));
    // The transition table has no change from PASSIVE to STARTUP, so the node passes through READY
    // within this one call. That needs a clean-up of the host errors first, which is why both are
    // set above and expected to be 0 below.
    EXPECT_EQ(c->internal_state, ControllerState::STARTUP);
    EXPECT_EQ(cni_get_message_error(&c->cni) + cni_get_mode_violation_error(&c->cni), 0u);
}

TEST_F(SlotTest, ALifeSignFailureMakesTheNodePassiveAndLeaveTheMembership)
{
    Controller *c = node[0];
    place(c, ControllerState::APPLICATION, 2, 0);
    counters(c, 3, 0, 0);
    // A value that is not the expected answer to the controller's life-sign.
    cni_set_host_life_sign(&c->cni, 0x1234);
    // The test enables the loss interrupt so that pending_interrupt can be expected below. The
    // status bits themselves record the event.
    cni_set_interrupt_enable(&c->cni, INTERRUPT_MEMBERSHIP_LOSS, 1);
    EXPECT_FALSE(pre_send_check(c));
    EXPECT_EQ(c->internal_state, ControllerState::PASSIVE);
    EXPECT_EQ(cstate_get_membership(cs(c), 0), 0u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MEMBERSHIP_LOSS), 1u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MEMBERSHIP_CHANGE), 1u);
    EXPECT_TRUE(c->pending_interrupt);
    // The challenge is the low 15 bits of the global time, so the host has a fresh value to answer
    // even though it failed the previous one.
    EXPECT_EQ(cni_get_controller_life_sign(&c->cni), cstate_get_global_time(cs(c)) & 0x7FFFu) << "a new challenge";
}

// Both positions used, 0 and 4, are slots of node 0. A deferred request of 0 is no request at all,
// but an immediate one of 0 is a request to clear and needs permission.
struct ViolationCase {
    uint32_t mode, position, immediate, request;
};

class ModeViolation : public SlotTest, public testing::WithParamInterface<ViolationCase> {};

TEST_P(ModeViolation, MakesTheNodePassiveAndClearsTheRequest)
{
    const ViolationCase k = GetParam();
    Controller *c = node[0];
    // The state has to fit the mode: STARTUP goes with mode 1 and APPLICATION with mode 2.
    place(c, k.mode == 1 ? ControllerState::STARTUP : ControllerState::APPLICATION, k.mode, k.position);
    counters(c, 3, 0, 0);
    cni_set_mode_change_request(&c->cni, k.immediate, k.request);
    EXPECT_FALSE(pre_send_check(c));
    EXPECT_EQ(cni_get_mode_violation_error(&c->cni), 1u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_HOST_ERROR), 1u);
    EXPECT_EQ(c->internal_state, ControllerState::PASSIVE);
    const CniModeChangeRequest left = cni_get_mode_change_request(&c->cni);
    EXPECT_EQ(left.mode + left.immediate, 0u);
    // The violation is found before the node commits to sending; SEND here would make it wait for
    // an acknowledgement of a frame that never went out.
    EXPECT_NE(c->ack_state, AckState::SEND);
}

// Mode 2 permits no request at all; mode 1 permits clear, immediate 1 and
// deferred 1 only; an immediate change to mode 3 has no permission.
INSTANTIATE_TEST_SUITE_P(Requests, ModeViolation,
                         testing::Values(ViolationCase{2, 0, 0, 1}, ViolationCase{2, 4, 1, 0},
                                         ViolationCase{1, 0, 0, 2}, ViolationCase{1, 4, 1, 2},
                                         ViolationCase{1, 4, 1, 3}));

TEST_F(SlotTest, RequestPermissionsFollowTheAddressEntry)
{
    // The second argument is the requested value and the third tells immediate (1) from deferred
    // (0). Deferred 0 passes even in mode 2, which permits no requests, because it asks for
    // nothing.
    const ModeAddressEntry *mode1 = &node[0]->medl.mode_address_entry[1][0];
    EXPECT_TRUE(request_permitted(mode1, 0, 0));
    EXPECT_TRUE(request_permitted(mode1, 1, 0));
    EXPECT_FALSE(request_permitted(mode1, 2, 0));
    EXPECT_TRUE(request_permitted(mode1, 0, 1));
    EXPECT_TRUE(request_permitted(mode1, 1, 1));
    EXPECT_FALSE(request_permitted(mode1, 2, 1));
    EXPECT_FALSE(request_permitted(mode1, 3, 1));
    EXPECT_TRUE(request_permitted(&node[0]->medl.mode_address_entry[2][0], 0, 0));
}

TEST_F(SlotTest, AnNFrameMessageWithoutTheValidBitIsNotSent)
{
    Controller *c = node[0];
    place(c, ControllerState::APPLICATION, 2, 0);
    counters(c, 3, 0, 0);
    // Bits are set but the valid bit is not among them, so this tells a test of that bit from a
    // mere test for a status other than 0. The second message is valid: one unusable message is
    // enough to stop the frame.
    cni_msg_set_status(&c->cni, cni_message_position(0), 0x7);
    cni_msg_set_status(&c->cni, cni_message_position(3), CNI_MESSAGE_VALID);
    EXPECT_FALSE(pre_send_check(c));
    EXPECT_EQ(cni_get_message_error(&c->cni), 1u);
    EXPECT_EQ(c->internal_state, ControllerState::PASSIVE);
    // The life-sign is taken back as well, so the host has to answer anew before the node can
    // count it as alive.
    EXPECT_EQ(cni_get_host_life_sign(&c->cni), 0u);
}

// ---- building and sending ----------------------------------------------------------------

TEST_F(SlotTest, OwnNFramesCarryTheMessageDataAndTheCrcOfTheOwnCState)
{
    Controller *c = node[0];
    place(c, ControllerState::APPLICATION, 2, 0);
    // The flag starts at 0, as for a node about to re-enter, so that the CRC can tell the C-state
    // with the flag from the one without it.
    cstate_set_membership(cs(c), 0, 0);
    const uint32_t position = cni_message_position(0);
    cni_msg_set_status(&c->cni, position, CNI_MESSAGE_VALID);
    cni_msg_set_status(&c->cni, cni_message_position(3), CNI_MESSAGE_VALID);
    for (int i = 0; i < 4; ++i)
        cni_msg_set_data(&c->cni, position, i, uint32_t(0xA0 + i));
    ASSERT_TRUE(build_own_frames(c));
    const Frame *f = &c->channel_buffer[0];
    EXPECT_EQ(frame_get_frame_type(f), FRAME_TYPE_N);
    EXPECT_EQ(frame_get_payload_length(f), 3u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(frame_get_byte(f, i), uint32_t(0xA0 + i));
    EXPECT_EQ(frame_get_reception_status(f), RECEPTION_COMPLETE);
    EXPECT_EQ(cstate_get_membership(cs(c), 0), 0u) << "the flag is restored after building";
    CState with_own;
    // Works on a copy, so the controller's own C-state keeps flag 0 for the comparison two lines
    // below.
    cstate_copy(with_own.words, cs(c));
    cstate_set_membership(with_own.words, 0, 1);
    // Building sets the own flag for the time of the CRC computation. The frame therefore matches
    // the C-state in which its sender is a member and fails against the C-state the node holds
    // until it sends.
    EXPECT_TRUE(frame_check(f, with_own.words, 3));
    EXPECT_FALSE(frame_check(f, cs(c), 3));
}

TEST_F(SlotTest, SendingSetsTheOwnFlagAndGoesOutOnChannel0ThenChannel1)
{
    Controller *c = node[0];
    place(c, ControllerState::READY, 1, 0);
    cstate_set_membership(cs(c), 0, 0);
    cni_set_interrupt_enable(&c->cni, INTERRUPT_MEMBERSHIP_CHANGE, 1);
    ASSERT_TRUE(build_own_frames(c));
    EXPECT_EQ(send_own_frames(c), 0);
    EXPECT_EQ(cstate_get_membership(cs(c), 0), 1u);
    // Setting the own flag is a membership change, and the interrupt for it was enabled above.
    EXPECT_TRUE(c->pending_interrupt);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(channel[k]->busy, 1u);
        EXPECT_EQ(channel[k]->sender, c);
        // The frames were built for a C-state with the own flag set. They match the node's C-state
        // now because sending has set the flag there too.
        EXPECT_TRUE(frame_check(&channel[k]->frame, cs(c), 3));
    }
}

TEST_F(SlotTest, ABusyChannel0StopsTheSendBeforeChannel1)
{
    Controller *c = node[0];
    place(c, ControllerState::STARTUP, 1, 0);
    // Node 1 is put into node 0's slot on purpose, so that both have a frame for the same time.
    place(node[1], ControllerState::STARTUP, 1, 0);
    build_cold_start_frame(node[1], 0);
    ASSERT_EQ(send_on_channel(node[1], 0), 0);
    ASSERT_TRUE(build_own_frames(c));
    // Channel 0 is tried first and its failure ends the call with a result other than 0, so the
    // node does not transmit on one channel alone.
    EXPECT_EQ(send_own_frames(c), 1);
    EXPECT_EQ(channel[0]->sender, node[1]);
    // The failed attempt leaves its mark on the frame already on the air, which still belongs to
    // node 1.
    EXPECT_EQ(channel[0]->frame.words[FRAME_COLLISION], 1u);
    EXPECT_EQ(channel[1]->busy, 0u);
}

TEST_F(SlotTest, TheColdStartFrameIsAnIFrameWithoutRequest)
{
    Controller *c = node[0];
    place(c, ControllerState::COLDSTART, 0, 0);
    // This request is waiting in the CNI and must not get into the cold start frame.
    cni_set_mode_change_request(&c->cni, 1, 1);
    build_cold_start_frame(c, 1);
    // A copy, so that marking it as received below leaves the sender's buffer as it was built.
    Frame f = c->channel_buffer[1];
    EXPECT_EQ(frame_get_reception_status(&f), RECEPTION_NONE);
    EXPECT_EQ(frame_get_frame_type(&f), FRAME_TYPE_I);
    EXPECT_EQ(frame_get_mcr_mode(&f) + frame_get_mcr_immediate(&f), 0u);
    // Plays the part of a complete reception before the frame is checked as a receiver would check
    // it.
    frame_set_reception_status(&f, RECEPTION_COMPLETE);
    EXPECT_TRUE(frame_check_i_frame(&f));
    EXPECT_TRUE(frame_check(&f, cs(c), 3));
}

// ---- receiving and the evaluation ----------------------------------------------------------

struct RunAt : Process {
    // Points to the function object held by run_at, which does not return before the action has
    // run.
    std::function<void()> *action;
};

// Body of the helper process: it runs the action once per wake and then waits. It goes to sleep
// instead of ending, so it is no longer planned once the action is done, which is what run_at
// waits for.
void run_at_body(Process *)
{
    for (;;) {
        (*static_cast<RunAt *>(current_process())->action)();
        passivate();
    }
}

// Runs an action at an exact simulated time and inside a process, and returns after it is done.
// time must not lie in the past, since the wake delay is the difference to the present time.
void run_at(double time, std::function<void()> action)
{
    auto *p = kernel_new<RunAt>();
    inic_process(p, run_at_body);
    p->name = "test action";
    p->action = &action;
    process_wake(p, time - sim_time());
    // Both conditions are needed: the first carries the simulation to the wanted time, the second
    // goes on when other events of the same time are handled before the action.
    while (sim_time() < time || process_is_planned(p))
        ASSERT_TRUE(sim_step());
}

TEST_F(SlotTest, TheReceiveCallbackMeasuresTheArrivalInMicroticksAndWakesAListener)
{
    Controller *c = node[1];
    // With 20 microticks per microsecond nominally, this drift gives 20 * 1.0001 = 20.002, so the
    // test can see that the node's own clock is used for the measurement.
    set_clock_drift(c, 1e-4);
    c->expected_action_time = 100.0;
    Frame f = {};
    frame_set_reception_status(&f, RECEPTION_COMPLETE);
    run_at(150.0, [&] { receive_frame(c, 1, CHANNEL_PHASE_START, &f); });
    // At the start phase the buffer is marked corrupted although the frame handed over says
    // complete. The real status arrives with the end phase, so a reception that is still running
    // cannot pass for a good frame.
    EXPECT_EQ(frame_get_reception_status(&c->channel_buffer[1]), RECEPTION_CORRUPTED);
    EXPECT_EQ(c->reception_start_time[1], 150.0);
    // (150 - 100) * 20.002 = 1000.1, cut to 1000.
    EXPECT_EQ(c->arrival_deviation[1], 1000) << "50 us at 20.002 microticks per us";
    run_at(160.0, [&] {
        // The frame comes 0.01 us before the expected time: -0.01 * 20.002 is about -0.2, which
        // rounding down would turn into -1.
        c->expected_action_time = 160.01;
        receive_frame(c, 0, CHANNEL_PHASE_START, &f);
    });
    EXPECT_EQ(c->arrival_deviation[0], 0) << "-0.2 microtick truncates toward zero";

    receive_frame(c, 1, CHANNEL_PHASE_END, &f);
    EXPECT_FALSE(process_is_planned(c->process)) << "the frame-wake is not armed";
    // From here on the waking depends on the frame: the corrupted one leaves the process asleep
    // and the complete one plans it.
    c->frame_wake = true;
    frame_set_reception_status(&f, RECEPTION_CORRUPTED);
    receive_frame(c, 1, CHANNEL_PHASE_END, &f);
    EXPECT_FALSE(process_is_planned(c->process)) << "a corrupted frame wakes nobody";
    frame_set_reception_status(&f, RECEPTION_COMPLETE);
    receive_frame(c, 1, CHANNEL_PHASE_END, &f);
    EXPECT_TRUE(process_is_planned(c->process));
    EXPECT_EQ(frame_get_reception_status(&c->channel_buffer[1]), RECEPTION_COMPLETE);
}

TEST_F(SlotTest, NFrameDataIsDeliveredUnderTheUpdateCounter)
{
    Controller *sender = node[0], *receiver = node[1];
    place(sender, ControllerState::APPLICATION, 2, 0);
    place(receiver, ControllerState::APPLICATION, 2, 0);
    // The two messages that mode 2 puts into the frame at position 0. Different data in each would
    // expose a mix-up of the two.
    const uint32_t a = cni_message_position(0), b = cni_message_position(3);
    cni_msg_set_status(&sender->cni, a, CNI_MESSAGE_VALID);
    cni_msg_set_status(&sender->cni, b, CNI_MESSAGE_VALID);
    for (int i = 0; i < 4; ++i) {
        cni_msg_set_data(&sender->cni, a, i, uint32_t(10 + i));
        cni_msg_set_data(&sender->cni, b, i, uint32_t(20 + i));
    }
    deliver(sender, receiver);
    // A start value other than 0 shows that the counter is raised and not set: message b goes from
    // 6 to 8 while a goes from 0 to 2. Each delivery adds 2, so the counter is even again when the
    // data are complete.
    cni_msg_set_update_counter(&receiver->cni, b, 6);
    receive_evaluation(receiver);
    EXPECT_EQ(cni_get_frame_status_a(&receiver->cni), 8u);
    EXPECT_EQ(cni_get_frame_status_b(&receiver->cni), 8u);
    EXPECT_EQ(cni_msg_get_update_counter(&receiver->cni, a), 2u);
    EXPECT_EQ(cni_msg_get_update_counter(&receiver->cni, b), 8u);
    // The message takes over the status of the correct frame.
    EXPECT_EQ(cni_msg_get_status(&receiver->cni, a), 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cni_msg_get_data(&receiver->cni, a, i), uint32_t(10 + i));
        EXPECT_EQ(cni_msg_get_data(&receiver->cni, b, i), uint32_t(20 + i));
    }
    EXPECT_EQ(cni_get_message_error(&receiver->cni), 0u);
    EXPECT_EQ(cni_get_agreed_slots(&receiver->cni), 1u);
}

TEST_F(SlotTest, AnOddUpdateCounterIsAMessageErrorAndIsReset)
{
    Controller *sender = node[0], *receiver = node[1];
    place(sender, ControllerState::APPLICATION, 2, 0);
    place(receiver, ControllerState::APPLICATION, 2, 0);
    const uint32_t a = cni_message_position(0);
    cni_msg_set_status(&sender->cni, a, CNI_MESSAGE_VALID);
    cni_msg_set_status(&sender->cni, cni_message_position(3), CNI_MESSAGE_VALID);
    // Something to recognise in the data, so that the 0 expected below can only mean that nothing
    // was copied.
    cni_msg_set_data(&sender->cni, a, 0, 0x55);
    deliver(sender, receiver);
    // Set after the delivery and before the evaluation, since the evaluation is what looks at the
    // counter. Deliveries add 2 to it, so an odd value is not one they would leave behind.
    cni_msg_set_update_counter(&receiver->cni, a, 3);
    receive_evaluation(receiver);
    EXPECT_EQ(cni_get_message_error(&receiver->cni), 1u);
    EXPECT_EQ(cni_msg_get_update_counter(&receiver->cni, a), 0u);
    EXPECT_EQ(cni_msg_get_data(&receiver->cni, a, 0), 0u) << "the message is not written";
    EXPECT_EQ(cni_msg_get_status(&receiver->cni, a), 0u);
    // A message error takes the receiver out of STARTUP or APPLICATION alike; here it leaves
    // APPLICATION for PASSIVE though the frame itself was correct.
    EXPECT_EQ(receiver->internal_state, ControllerState::PASSIVE);
}

// What one slot's two channel buffers do to the receiver's slot counters and
// to the sender's flags (receiver in ack state OK).
struct VerdictCase {
    // The verdicts are the frame status values shown to the host: 8 for a correct frame, 4 for a
    // wrong CRC, 2 for a corrupted reception and 0 for silence.
    const char *what;
    int status0, status1; // 3 = a correct frame, 4 = a frame with a bad CRC, else the reception status
    int verdict0, verdict1;
    uint32_t agreed, failed, invalid, silent, member;
};

class SlotVerdicts : public SlotTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(SlotVerdicts, CountersAndMembership)
{
    const VerdictCase k = GetParam();
    Controller *sender = node[1], *receiver = node[2];
    place(sender, ControllerState::STARTUP, 1, 1);
    place(receiver, ControllerState::STARTUP, 1, 1);
    // Starts from the opposite of the expected flag, so that an evaluation that left it alone
    // would fail in every case.
    cni_set_silent_slot(&receiver->cni, 1, 1 - k.silent);
    deliver(sender, receiver);
    const int status[2] = {k.status0, k.status1};
    // Both buffers hold good frames at this point and are spoiled as the case asks. Flipping one
    // CRC bit leaves the reception complete, so the frame fails by its CRC and nothing else.
    for (int ch = 0; ch < 2; ++ch) {
        Frame *f = &receiver->channel_buffer[ch];
        if (status[ch] == 4)
            frame_set_crc(f, frame_get_crc(f) ^ 1u);
        else if (status[ch] != 3)
            frame_set_reception_status(f, uint32_t(status[ch]));
    }
    receive_evaluation(receiver);
    EXPECT_EQ(int(cni_get_frame_status_a(&receiver->cni)), k.verdict0);
    EXPECT_EQ(int(cni_get_frame_status_b(&receiver->cni)), k.verdict1);
    // One correct channel is enough for an agreed slot. Without one, a wrong CRC makes the slot
    // failed and a corrupted reception makes it invalid, while silence is not counted. All three
    // take the sender's membership away.
    EXPECT_EQ(cni_get_agreed_slots(&receiver->cni), k.agreed);
    EXPECT_EQ(cni_get_failed_slots(&receiver->cni), k.failed);
    EXPECT_EQ(cni_get_invalid_slots(&receiver->cni), k.invalid);
    EXPECT_EQ(cni_get_silent_slot(&receiver->cni, 1), k.silent);
    EXPECT_EQ(cstate_get_membership(cs(receiver), 1), k.member);
    // The sender begins as a member, so the change interrupt is raised exactly when its flag falls
    // to 0.
    EXPECT_EQ(cni_get_interrupt_status(&receiver->cni, INTERRUPT_MEMBERSHIP_CHANGE), 1 - k.member);
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotVerdicts,
                         testing::Values(VerdictCase{"both correct", 3, 3, 8, 8, 1, 0, 0, 0, 1},
                                         VerdictCase{"one correct", 3, 4, 8, 4, 1, 0, 0, 0, 1},
                                         VerdictCase{"incorrect", 4, 0, 4, 0, 0, 1, 0, 0, 0},
                                         VerdictCase{"corrupted", 1, 0, 2, 0, 0, 0, 1, 0, 0},
                                         VerdictCase{"silent", 0, 0, 0, 0, 0, 0, 0, 1, 0}),
                         [](const auto &info) {
                             // GoogleTest accepts letters, digits and underscores in parameter
                             // names, so the blanks of the description are replaced.
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

TEST_F(SlotTest, ACorrectFramesRequestIsAppliedWhenPermitted)
{
    Controller *sender = node[1], *receiver = node[2];
    place(sender, ControllerState::STARTUP, 1, 1);
    place(receiver, ControllerState::STARTUP, 1, 1);
    // Deferred request 1 is one that mode 1 permits.
    cni_set_mode_change_request(&sender->cni, 0, 1);
    deliver(sender, receiver);
    receive_evaluation(receiver);
    EXPECT_EQ(cstate_get_deferred_mode_change(cs(receiver)), 1u);
    // The receiver has taken the request into its C-state, which the CRC covers. The sender has to
    // hold the same value, or its next frame would be judged incorrect and its request ignored.
    cstate_set_deferred_mode_change(cs(sender), 1);
    cni_set_mode_change_request(&sender->cni, 1, 0); // clear
    deliver(sender, receiver);
    receive_evaluation(receiver);
    EXPECT_EQ(cstate_get_deferred_mode_change(cs(receiver)), 0u);
}

// ---- acknowledgement ---------------------------------------------------------------------

// Node 0 sent at position 0 and now evaluates the slot of its first (node 1)
// or second (node 2) successor.
struct AckTest : SlotTest {
    Controller *self_node() { return node[0]; }
    // Sets node 0 in the middle of an acknowledgement. The counters start at 2, 0, 0, so the
    // expected counts of the rows are to be read against those.
    void sent_and_now_in(AckState state, uint32_t position)
    {
        place(node[0], ControllerState::STARTUP, 1, position);
        node[0]->ack_state = state;
        node[0]->first_successor = 1;
        counters(node[0], 2, 0, 0);
    }
    // The successor at `position` with its own view of the flags of node 0
    // and node 1.
    Controller *successor(uint32_t position, uint32_t flag0, uint32_t flag1)
    {
        // Works because the positions used are 1 to 3, where the position is also the number of
        // the node that owns the slot. The two flags enter the CRC of its frames, and by that node
        // 0 learns what its successor thinks of it.
        Controller *s = node[position];
        place(s, ControllerState::STARTUP, 1, position);
        cstate_set_membership(cs(s), 0, flag0);
        cstate_set_membership(cs(s), 1, flag1);
        return s;
    }
};

TEST_F(AckTest, TheOwnSlotMovesSendToCheck1WithoutCounting)
{
    place(node[0], ControllerState::STARTUP, 1, 0);
    counters(node[0], 2, 0, 0);
    // Takes the node to SEND and sets the counters to 0, so the 0 expected below shows that the
    // own slot is not counted as agreed.
    ASSERT_TRUE(pre_send_check(node[0]));
    ASSERT_EQ(send_own_frames(node[0]), 0);
    receive_evaluation(node[0]);
    EXPECT_EQ(node[0]->ack_state, AckState::CHECK1);
    EXPECT_EQ(cni_get_agreed_slots(&node[0]->cni), 0u);
    EXPECT_EQ(cstate_get_membership(cs(node[0]), 0), 1u);
}

// Five setup fields follow the label. The rest is what node 0 holds afterwards: its ack state, two
// counters, three membership flags and its protocol state.
struct AckCase {
    const char *what;
    AckState state;
    uint32_t position;  // the successor's slot
    int frames;         // 1 its frames arrive, 0 nothing, -1 corrupted on both channels
    uint32_t flag0, flag1; // the successor's view of node 0 and node 1
    AckState after;
    uint32_t agreed, failed, own, flag_of_1, flag_of_2;
    ControllerState state_after;
};

class AckRows : public AckTest, public testing::WithParamInterface<AckCase> {};

TEST_P(AckRows, Row)
{
    const AckCase k = GetParam();
    sent_and_now_in(k.state, k.position);
    Controller *s = successor(k.position, k.flag0, k.flag1);
    if (k.frames == 0)
        received_nothing(node[0]);
    else
        deliver(s, node[0]);
    // Comes after the delivery and overwrites the reception status on both channels, so the slot
    // is disturbed and not silent.
    if (k.frames < 0)
        received_nothing(node[0], RECEPTION_CORRUPTED, RECEPTION_CORRUPTED);
    if (k.state == AckState::CHECK2)
        cstate_set_membership(cs(node[0]), 1, 0); // the first successor failed in our view
    receive_evaluation(node[0]);
    EXPECT_EQ(node[0]->ack_state, k.after);
    // In CHECK2 the verdict on the first successor is settled late. If the second agrees with node
    // 0, its frame makes agreed 3 and the first successor makes failed 1. If it sides with the
    // first, both count as agreed, giving 4, and node 0 loses its own flag while node 1 gets its
    // flag back.
    EXPECT_EQ(cni_get_agreed_slots(&node[0]->cni), k.agreed);
    // With an unusable second successor both slots are failed, so 0 becomes 2; a silent second
    // successor is not counted and only the first one adds 1.
    EXPECT_EQ(cni_get_failed_slots(&node[0]->cni), k.failed);
    EXPECT_EQ(cstate_get_membership(cs(node[0]), 0), k.own);
    EXPECT_EQ(cstate_get_membership(cs(node[0]), 1), k.flag_of_1);
    EXPECT_EQ(cstate_get_membership(cs(node[0]), 2), k.flag_of_2);
    EXPECT_EQ(node[0]->internal_state, k.state_after);
    EXPECT_EQ(cni_get_invalid_slots(&node[0]->cni), 0u) << "the acknowledgement took the slot";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AckRows,
    testing::Values(
        AckCase{"check1_acknowledged", AckState::CHECK1, 1, 1, 1, 1, AckState::OK, 3, 0, 1, 1, 1, ControllerState::STARTUP},
        AckCase{"check1_silent_successor", AckState::CHECK1, 1, 0, 1, 1, AckState::CHECK1, 2, 0, 1, 0, 1, ControllerState::STARTUP},
        AckCase{"check1_unusable_successor", AckState::CHECK1, 1, -1, 1, 1, AckState::CHECK1, 2, 1, 1, 0, 1, ControllerState::STARTUP},
        AckCase{"check1_successor_disagrees", AckState::CHECK1, 1, 1, 0, 1, AckState::CHECK2, 2, 0, 1, 0, 1, ControllerState::STARTUP},
        AckCase{"check2_second_agrees_with_us", AckState::CHECK2, 2, 1, 1, 0, AckState::OK, 3, 1, 1, 0, 1, ControllerState::STARTUP},
        AckCase{"check2_second_agrees_with_first", AckState::CHECK2, 2, 1, 0, 1, AckState::ERROR, 4, 0, 0, 1, 1, ControllerState::READY},
        AckCase{"check2_second_unusable", AckState::CHECK2, 2, -1, 1, 0, AckState::DBL_FAILURE, 2, 2, 1, 0, 0, ControllerState::READY},
        AckCase{"check2_second_silent", AckState::CHECK2, 2, 0, 1, 0, AckState::DBL_FAILURE, 2, 1, 1, 0, 0, ControllerState::READY}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(AckTest, AMembershipFailureBeyondMmfcFreezesWithTheAckStateUnchanged)
{
    // The remaining setup is that of check2_second_agrees_with_first, which ends in ERROR and
    // READY. With the limit at 1 this first membership failure already freezes the node.
    node[0]->medl.controller_cfg_params.mmfc = 1;
    sent_and_now_in(AckState::CHECK2, 2);
    deliver(successor(2, 0, 1), node[0]);
    cstate_set_membership(cs(node[0]), 1, 0);
    receive_evaluation(node[0]);
    EXPECT_EQ(cni_get_membership_failure_error(&node[0]->cni), 1u);
    EXPECT_EQ(node[0]->internal_state, ControllerState::FREEZE);
    // The freeze comes before the ack state would be moved to ERROR.
    EXPECT_EQ(node[0]->ack_state, AckState::CHECK2);
}

TEST_F(AckTest, ChannelsDisagreeingFreezeWithConsistencyError)
{
    sent_and_now_in(AckState::CHECK1, 1);
    Controller *s = successor(1, 1, 1);
    deliver(s, node[0], true, false); // channel 0: result 0
    // The second delivery disturbs the buffer of channel 0, so its frame is saved here and put
    // back afterwards.
    Frame agreeing = node[0]->channel_buffer[0];
    // The same successor now denies node 0 its membership. Channel 0 thus says acknowledged and
    // channel 1 says not, which one sender in one slot cannot both mean.
    cstate_set_membership(cs(s), 0, 0);
    deliver(s, node[0], false, true); // channel 1: result 3
    node[0]->channel_buffer[0] = agreeing;
    receive_evaluation(node[0]);
    EXPECT_EQ(cni_get_consistency_error(&node[0]->cni), 1u);
    EXPECT_EQ(node[0]->internal_state, ControllerState::FREEZE);
    EXPECT_EQ(cni_get_interrupt_status(&node[0]->cni, INTERRUPT_CONTROLLER_ERROR), 1u);
}

TEST_F(AckTest, AnInvalidChannelTakesTheValidChannelsResult)
{
    sent_and_now_in(AckState::CHECK1, 1);
    deliver(successor(1, 1, 1), node[0], true, false);
    // A disturbed channel has no opinion, so this is no disagreement as in the test above and
    // channel 0 decides alone.
    frame_set_reception_status(&node[0]->channel_buffer[1], RECEPTION_CORRUPTED);
    receive_evaluation(node[0]);
    EXPECT_EQ(node[0]->ack_state, AckState::OK);
    EXPECT_EQ(cni_get_consistency_error(&node[0]->cni), 0u);
}

TEST_F(AckTest, ErrorAndDoubleFailureLastOneSlotBecauseTheNodeIsReady)
{
    for (AckState state : {AckState::ERROR, AckState::DBL_FAILURE}) {
        sent_and_now_in(state, 3);
        // Replaces the STARTUP set by sent_and_now_in, since a node is in READY once it has
        // reached either of these two ack states.
        node[0]->internal_state = ControllerState::READY;
        deliver(successor(3, 1, 1), node[0]);
        receive_evaluation(node[0]);
        EXPECT_EQ(node[0]->ack_state, AckState::OK);
        // The frame from node 3 is correct, but agreed stays at 2: this slot is spent on the
        // return to OK and is not counted.
        EXPECT_EQ(cni_get_agreed_slots(&node[0]->cni), 2u) << "the step took the slot";
    }
}

// ---- mode changes and advance_slot ---------------------------------------------------------

struct AdvanceCase {
    // deferred is the request pending in the C-state, deferred_mode the mode that the table
    // assigns to it.
    const char *what;
    uint32_t position, deferred, deferred_mode;
    uint32_t mode_after, position_after, deferred_after;
    ControllerState state_after;
};

class AdvanceSlot : public SlotTest, public testing::WithParamInterface<AdvanceCase> {};

TEST_P(AdvanceSlot, LeavesTheSlot)
{
    const AdvanceCase k = GetParam();
    Controller *c = node[0];
    place(c, ControllerState::STARTUP, 1, k.position);
    // 65500 + 200 = 65700, and 65700 - 65536 = 164, so each case also crosses the end of the
    // 16-bit range.
    cstate_set_global_time(cs(c), 65500);
    cstate_set_deferred_mode_change(cs(c), k.deferred);
    // Request 1 selects entry 0 of the current mode's list; request 0 means that nothing is
    // pending and selects no entry.
    c->medl.mode_control_entry[1].deferred_mode[0] = int32_t(k.deferred_mode);
    advance_slot(c);
    EXPECT_EQ(cstate_get_mode(cs(c)), k.mode_after);
    EXPECT_EQ(cstate_get_medl_position(cs(c)), k.position_after);
    // A pending change survives position 3 and is used up at position 7, the last of the table.
    // Mode 31 as the target uses it up as well but leaves the node in mode 1 and raises no mode
    // change interrupt.
    EXPECT_EQ(cstate_get_deferred_mode_change(cs(c)), k.deferred_after);
    EXPECT_EQ(cstate_get_global_time(cs(c)), 164u) << "16-bit global time";
    EXPECT_EQ(c->internal_state, k.state_after);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MODE_CHANGE), k.mode_after != 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvanceSlot,
    testing::Values(AdvanceCase{"next_position", 3, 0, 2, 1, 4, 0, ControllerState::STARTUP},
                    AdvanceCase{"end_of_table", 7, 0, 2, 1, 0, 0, ControllerState::STARTUP},
                    AdvanceCase{"deferred_waits_for_eoc", 3, 1, 2, 1, 4, 1, ControllerState::STARTUP},
                    AdvanceCase{"deferred_at_eoc", 7, 1, 2, 2, 0, 0, ControllerState::APPLICATION},
                    AdvanceCase{"deferred_mode_31", 7, 1, 31, 1, 0, 0, ControllerState::STARTUP}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(SlotTest, AdvancingIntoAPositionWithRu1AndRu2RaisesTheUserInterrupts)
{
    Controller *c = node[0];
    place(c, ControllerState::STARTUP, 1, 0);
    // The interrupts belong to the position being entered: the first advance goes from 0 to 1 and
    // finds ru1, the second goes from 1 to 2 and finds ru2.
    c->medl.mode_address_entry[1][1].ru1 = 1;
    c->medl.mode_address_entry[1][2].ru2 = 1;
    advance_slot(c);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_USER_1), 1u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_USER_2), 0u);
    advance_slot(c);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_USER_2), 1u);
}

TEST_F(SlotTest, ModeOneRequestedInApplicationChangesTheModeButNotTheState)
{
    Controller *c = node[0];
    place(c, ControllerState::APPLICATION, 2, 3);
    // Mode 1 normally goes with STARTUP, but the transition table has no change from APPLICATION
    // to STARTUP, so the state stays while the mode and its interrupt follow the request.
    mode_change(c, 1);
    EXPECT_EQ(cstate_get_mode(cs(c)), 1u);
    EXPECT_EQ(c->internal_state, ControllerState::APPLICATION);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MODE_CHANGE), 1u);
    // The opposite direction starts from READY, from where APPLICATION is permitted.
    place(c, ControllerState::READY, 1, 3);
    mode_change(c, 2);
    EXPECT_EQ(c->internal_state, ControllerState::APPLICATION);
}

TEST_F(SlotTest, AnImmediateRequestInAFrameChangesTheModeAtOnce)
{
    Controller *sender = node[1], *receiver = node[2];
    place(sender, ControllerState::STARTUP, 1, 1);
    place(receiver, ControllerState::STARTUP, 1, 1);
    // Index 2 stands for the requested mode 2. Mode 1 refuses this immediate request by default,
    // so the permission is added to both MEDLs to keep sender and receiver in agreement.
    receiver->medl.mode_address_entry[1][1].mcp_i[2] = 1;
    sender->medl.mode_address_entry[1][1].mcp_i[2] = 1;
    cni_set_mode_change_request(&sender->cni, 1, 2);
    deliver(sender, receiver);
    receive_evaluation(receiver);
    // No end of the table is needed, unlike for a deferred change: the receiver is at position 1
    // and has the new mode right after evaluating the frame. STARTUP to APPLICATION is a permitted
    // change, so the state follows.
    EXPECT_EQ(cstate_get_mode(cs(receiver)), 2u);
    EXPECT_EQ(receiver->internal_state, ControllerState::APPLICATION);
}

} // namespace
