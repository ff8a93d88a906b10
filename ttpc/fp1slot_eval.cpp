// The end of a slot: verdicts, the acknowledgement step, message delivery and
// the receive evaluation with membership and the clique counters.
#include "ttpc/fp1slot.h"

static int position_index(uint32_t position)
{
    // Six bits keep the index within the 64 membership flags; a position of 64 wraps to 0.
    return int(position & bit_mask(6));
}

static int sender_of_slot(const Controller *controller)
{
    return position_index(medl_bits(current_slot_entry(controller)->membership_pos, 6));
}

static void set_flag(Controller *controller, int position, uint32_t value)
{
    cstate_set_membership(cni_cstate(&controller->cni), position, value);
}

int channel_verdict(Controller *controller, int channel)
{
    // The C-state is read as it stands now, so the result depends on the membership flags at the
    // time of the call. receive_evaluation therefore calls this after the acknowledgement step,
    // which may change them.
    return frame_result(&controller->channel_buffer[channel & 1], cni_cstate(&controller->cni),
                        cstate_length(controller));
}

// ---- acknowledgement -------------------------------------------------------------------

// The own C-state with up to two membership flags replaced; the
// acknowledgement compares a successor's frame with these variants.
struct FlagChange {
    int position; // -1: none
    uint32_t value;
};

static bool correct_with(const Controller *controller, int channel, FlagChange a, FlagChange b)
{
    // Without a replaced flag the variant is the own C-state itself.
    if (a.position < 0 && b.position < 0)
        return frame_check(&controller->channel_buffer[channel], cni_cstate(&controller->cni),
                           cstate_length(controller));
    // The flags are replaced in a copy, so trying a variant never disturbs the C-state in the CNI.
    // If both changes name the same position, b wins.
    CState variant;
    cstate_copy(variant.words, cni_cstate(&controller->cni));
    if (a.position >= 0)
        cstate_set_membership(variant.words, a.position, a.value);
    if (b.position >= 0)
        cstate_set_membership(variant.words, b.position, b.value);
    return frame_check(&controller->channel_buffer[channel], variant.words, cstate_length(controller));
}

// The outcome for one channel. When valid is false, no variant matched, and result is a fallback
// that counts only if the other channel is invalid too.
struct AckResult {
    int result;
    bool valid;
};

static AckResult ack_channel_result(const Controller *controller, int channel)
{
    constexpr FlagChange none{-1, 0};
    const int own = position_index(controller->own_position);
    const int successor = position_index(controller->first_successor);
    switch (controller->ack_state) {
    case AckState::SEND:
        return {2, true};
    case AckState::CHECK1:
        // The own flag is 1 after sending, so a match means the successor holds this node for a
        // member and has received its frame.
        if (correct_with(controller, channel, none, none))
            return {0, true};
        // A match with the own flag at 0 means the successor missed the transmission. It alone
        // cannot show which of the two is at fault, so a second successor has to decide.
        if (correct_with(controller, channel, {own, 0}, none))
            return {3, true};
        return {2, false};
    case AckState::CHECK2:
        // This variant keeps the own flag and drops the first successor: the second successor
        // sides with this node.
        if (correct_with(controller, channel, {successor, 0}, none))
            return {0, true};
        // The opposite case. The first successor's flag is set explicitly because
        // receive_evaluation cleared it when that node's frame did not match.
        if (correct_with(controller, channel, {own, 0}, {successor, 1}))
            return {4, true};
        return {5, false};
    default:
        // OK, and ERROR / DBL_FAILURE: the node is READY whenever these are
        // evaluated, so no channel result is used; 0 keeps the row uniform.
        return {0, true};
    }
}

// Tells a silent slot from one with an unusable frame; the acknowledgement step counts only the
// latter against the sender.
static bool any_reception(const Controller *controller)
{
    return frame_get_reception_status(&controller->channel_buffer[0]) != RECEPTION_NONE ||
           frame_get_reception_status(&controller->channel_buffer[1]) != RECEPTION_NONE;
}

// The verdict d of the step; -1 when the channels disagreed (the controller
// is frozen then).
static int ack_verdict(Controller *controller)
{
    const ControllerState s = controller->internal_state;
    if (s == ControllerState::COLDSTART || s == ControllerState::READY || s == ControllerState::PASSIVE)
        return 0;
    AckResult r0 = ack_channel_result(controller, 0);
    AckResult r1 = ack_channel_result(controller, 1);
    // One usable channel is enough. In CHECK1, channel 0 corrupted (2, invalid) and channel 1 with
    // result 3 give 3 for both.
    if (!r0.valid && r1.valid)
        r0 = r1;
    else if (!r1.valid && r0.valid)
        r1 = r0;
    // Two invalid channels have the same fallback, so a difference can only come from two valid
    // frames that contradict each other, such as 0 against 3.
    if (r0.result != r1.result) {
        cni_set_consistency_error(&controller->cni, 1);
        controller_error_step(controller);
        return -1;
    }
    return r0.result;
}

// CHECK2 with d = 4: the second successor agrees with the first one, so the
// node's own transmission failed.
static void own_transmission_failed(Controller *controller, int sender, int successor)
{
    Cni *cni = &controller->cni;
    // Neither successor was counted in its own slot, as CHECK1 left the first one open. Both now
    // prove right, hence 2.
    cni_add_agreed_slots(cni, 2);
    // With the own flag at 0 and the successor's at 1, the C-state equals the variant that has
    // just matched. The verdict taken afterwards in receive_evaluation therefore finds this frame
    // correct, and the sender keeps its flag.
    set_flag(controller, position_index(controller->own_position), 0);
    set_flag(controller, successor, 1);
    set_flag(controller, sender, 1);
    cni_add_membership_failures(cni, 1);
    raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    raise_interrupt(controller, INTERRUPT_MEMBERSHIP_LOSS);
    const uint32_t mmfc = medl_bits(controller->medl.controller_cfg_params.mmfc, 8);
    // A limit of 0 switches the check off; a limit of 1 already trips at the first failure.
    if (mmfc != 0 && cni_get_membership_failures(cni) >= mmfc) {
        cni_set_membership_failure_error(cni, 1);
        protocol_error_step(controller);
        return; // the ack state stays CHECK2
    }
    // The node has to come back through the re-entry condition in pre_send_check, which needs the
    // own flag at 0 as set above.
    set_state(controller, ControllerState::READY);
    controller->ack_state = AckState::ERROR;
}

bool acknowledgement_step(Controller *controller)
{
    Cni *cni = &controller->cni;
    // The state is read before the verdict is formed, so the row chosen below is that of the state
    // at the start of the step.
    const AckState state = controller->ack_state;
    const int d = ack_verdict(controller);
    if (d < 0)
        return true;
    const int sender = sender_of_slot(controller);
    const int successor = position_index(controller->first_successor);
    switch (state) {
    case AckState::OK:
        // False leaves the counting of this slot to receive_evaluation; the true results below
        // keep it from counting the slot a second time.
        return false;
    case AckState::SEND:
    case AckState::ERROR:
    case AckState::DBL_FAILURE:
        // In these states the verdict number is itself the next state. After a normal send both
        // channels give 2, while a node in READY or PASSIVE gets 0.
        controller->ack_state = AckState(d);
        return true;
    case AckState::CHECK1:
        if (d == 0) {
            cni_add_agreed_slots(cni, 1);
            controller->ack_state = AckState::OK;
        } else if (d == 2) {
            // The state stays CHECK1 in either case, so the sender of the next slot is tried as
            // first successor. A silent slot is not counted at all.
            if (any_reception(controller)) {
                cni_add_failed_slots(cni, 1);
                set_flag(controller, sender, 0);
                raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
            }
        } else if (d == 3) {
            // The disagreeing sender is remembered for CHECK2, and nothing is counted yet because
            // the blame is still open.
            controller->first_successor = uint32_t(sender);
            controller->ack_state = AckState::CHECK2;
        }
        return true;
    case AckState::CHECK2:
        if (d == 4) {
            own_transmission_failed(controller, sender, successor);
        } else if (d == 5) {
            // Neither successor could be confirmed. The first counts as failed in any case, the
            // second only if something was received from it.
            cni_add_failed_slots(cni, any_reception(controller) ? 2 : 1);
            set_flag(controller, successor, 0);
            set_flag(controller, sender, 0);
            raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
            set_state(controller, ControllerState::READY);
            controller->ack_state = AckState::DBL_FAILURE;
        } else if (d == 0) {
            // The second successor confirms this node, which settles both open slots: one agreed
            // for the second, one failed for the first.
            cni_add_agreed_slots(cni, 1);
            cni_add_failed_slots(cni, 1);
            set_flag(controller, successor, 0);
            raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
            controller->ack_state = AckState::OK;
        }
        return true;
    }
    return true; // an ack state value outside the enumeration: taken, unchanged
}

// ---- message delivery ------------------------------------------------------------------

static void message_collision(Controller *controller, uint32_t position)
{
    cni_set_message_error(&controller->cni, 1);
    host_error_step(controller);
    cni_msg_set_update_counter(&controller->cni, position, 0);
}

void deliver_message(Controller *controller, int channel, int verdict)
{
    Cni *cni = &controller->cni;
    const int c = channel & 1;
    const ModeAddressEntry *entry = current_address_entry(controller);
    const uint32_t address = medl_bits(c == 0 ? entry->cni_address_cha : entry->cni_address_chb, 14);
    if (address == CNI_NO_MESSAGE)
        return;
    const uint32_t position = cni_message_position(address);
    // An odd counter means the host is in the middle of writing the message.
    if (cni_msg_get_update_counter(cni, position) % 2 == 1) {
        message_collision(controller, position);
        return;
    }
    // The counter is even here, so adding 1 makes it odd and marks the message as being written.
    // From 14 it goes to 15, and the closing step wraps it to 0, which is even again.
    const uint32_t opened = (cni_msg_get_update_counter(cni, position) + 1) & bit_mask(4);
    cni_msg_set_update_counter(cni, position, opened);
    controller->update_counter_copy[c] = opened;
    // Data is copied only from a correct frame. Otherwise the message keeps its old bytes and just
    // the status below changes.
    if ((verdict & FRAME_RESULT_CORRECT) != 0) {
        const int n = int(medl_bits(c == 0 ? entry->dafla : entry->daflb, 4));
        cni_msg_copy_from_frame(cni, position, &controller->channel_buffer[c], n + 1);
    }
    cni_msg_set_status(cni, position, uint32_t(verdict) & bit_mask(4));
    // A counter that differs from the saved copy means someone else wrote the message during the
    // update, so it is treated as a collision and not closed normally.
    if (cni_msg_get_update_counter(cni, position) != controller->update_counter_copy[c]) {
        message_collision(controller, position);
        return;
    }
    cni_msg_set_update_counter(cni, position, (opened + 1) & bit_mask(4));
}

// ---- the receive evaluation ---------------------------------------------------------------

void receive_evaluation(Controller *controller)
{
    Cni *cni = &controller->cni;
    const int a = sender_of_slot(controller);
    // Read before the flag is forced to 1 below, since the interrupt test at the end compares
    // against the value from before the slot.
    const uint32_t before = cstate_get_membership(cni_cstate(cni), a);
    // Detaching first keeps the channels from changing the buffers while they are evaluated.
    detach_receiver(controller);
    // The sender built its frame with its own flag set, so the comparison can match only if the
    // flag is 1 here too. It is taken back below when no channel was correct.
    set_flag(controller, a, 1);
    const bool took = acknowledgement_step(controller);

    const ModeAddressEntry *entry = current_address_entry(controller);
    // The messages of an own slot in which the node did not send are its
    // host's, waiting to be sent: a null verdict written there would take
    // their valid bit, and a host that marks them valid once a cycle before
    // this evaluation (slots of 856 macroticks and more) would never send
    // them again.
    const bool keep_own_messages =
        !controller->sending && logical_name_equal(&current_slot_entry(controller)->logical_name,
                                                   &controller->node_logical_name);
    // The pair (0, 0) asks for nothing, so a slot without a correct frame changes no mode. If both
    // channels are correct, the request from channel 1 is the one that stays.
    uint32_t request_mode = 0;
    uint32_t request_immediate = 0;
    int verdict[2];
    const int32_t is_i[2] = {entry->ia, entry->ib};
    for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c) {
        verdict[c] = channel_verdict(controller, c);
        const Frame *frame = &controller->channel_buffer[c];
        if ((verdict[c] & FRAME_RESULT_CORRECT) != 0) {
            request_mode = frame_get_mcr_mode(frame);
            request_immediate = frame_get_mcr_immediate(frame);
        }
        // An I-frame carries a C-state and no message data, so there is nothing to deliver for it.
        if (medl_bits(is_i[c], 1) == 0 && !keep_own_messages)
            deliver_message(controller, c, verdict[c]);
        if (c == 0)
            cni_set_frame_status_a(cni, uint32_t(verdict[c]) & bit_mask(4));
        else
            cni_set_frame_status_b(cni, uint32_t(verdict[c]) & bit_mask(4));
    }

    cni_set_silent_slot(cni, a, 0);
    // Combining the verdicts lets one correct channel carry the slot: 2 on one and 8 on the other
    // give 10, which still contains the correct bit.
    const int any = verdict[0] | verdict[1];
    if ((any & FRAME_RESULT_CORRECT) != 0) {
        if (!took)
            cni_add_agreed_slots(cni, 1);
    } else {
        set_flag(controller, a, 0);
        // Incorrect ranks above invalid, so verdicts 4 and 2 together count as one failed slot and
        // not also as an invalid one.
        if ((any & FRAME_RESULT_INCORRECT) != 0) {
            if (!took)
                cni_add_failed_slots(cni, 1);
        } else if ((any & FRAME_RESULT_INVALID) == 0) {
            // For the node's own position this is the flag that may_reenter waits for.
            cni_set_silent_slot(cni, a, 1);
        } else if (!took) {
            cni_add_invalid_slots(cni, 1);
        }
    }
    // Comparing start and end values ignores the temporary 1: a sender that was out and stays out
    // raises nothing here.
    if (cstate_get_membership(cni_cstate(cni), a) != before)
        raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    // This comes last because a mode change alters the C-state mode, which helps select the
    // address entry used above.
    apply_mode_change_request(controller, request_mode, request_immediate);
}
