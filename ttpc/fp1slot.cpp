// The sending half of the slot protocol: the pre-send check, the own frames,
// the cold start frame, the sends and the receiver attachment; and the
// receive callback that the channels call.
#include "ttpc/fp1slot.h"

#include "kernel/dorval.h"
#include "ttpc/fp1clock.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

int cstate_length(const Controller *controller)
{
    // Only four bits are taken, so the length passed on to the payload field and the CRC functions
    // is at most 15.
    return int(medl_bits(controller->medl.controller_cfg_params.c_state_length, 4));
}

static int own_index(const Controller *controller)
{
    // The mask bounds the flag number to 0..63 whatever the position word holds; 70, for example,
    // selects flag 6.
    return int(controller->own_position & bit_mask(6));
}

uint32_t own_membership(const Controller *controller)
{
    return cstate_get_membership(cni_cstate(&controller->cni), own_index(controller));
}

// The request goes once it has been carried by frames, or when the node declines to send in its
// own slot. Slots of other nodes leave it pending, because pre_send_check returns before reaching
// any of these calls.
static void clear_host_request(Controller *controller)
{
    cni_clear_mode_change_request(&controller->cni);
}

bool request_permitted(const ModeAddressEntry *entry, uint32_t mode, uint32_t immediate)
{
    // Masking first keeps both table indexes in range: a mode of 5 is tested as mode 1.
    mode &= bit_mask(2);
    // Mode 0 must be tested before the lookup, since mode - 1 would wrap around for it. A deferred
    // change to mode 2 is decided by mcp_d[1].
    if (immediate == 0)
        return mode == 0 || medl_bits(entry->mcp_d[mode - 1], 1) == 1;
    if (mode == 0)
        return medl_bits(entry->mcp_c, 1) == 1;
    // mcp_i has elements 0..2 only: an immediate change to mode 3 has no
    // permission of its own and is never permitted.
    return mode <= 2 && medl_bits(entry->mcp_i[mode], 1) == 1;
}

// ---- frames ----------------------------------------------------------------------

static void build_i_frame(Controller *controller, Frame *frame, uint32_t mode, uint32_t immediate)
{
    *frame = Frame{};
    frame_set_frame_type(frame, FRAME_TYPE_I);
    frame_set_mcr_immediate(frame, immediate);
    frame_set_mcr_mode(frame, mode);
    // The C-state is copied as it stands at this moment, so a caller that wants a changed
    // membership flag in the frame must set it before the call.
    cstate_copy(frame_cstate(frame), cni_cstate(&controller->cni));
    frame_set_payload_length(frame, uint32_t(cstate_length(controller)));
    // The CRC comes last because it depends on the fields set above. No separate C-state is passed
    // in, since an I-frame carries its own; an N-frame does not, and therefore gets the C-state
    // mixed into its CRC.
    frame_set_crc(frame, frame_crc(frame, nullptr, 0));
}

// False (message_error and the host error step) when the message cannot be
// sent: it lacks the valid bit, or the slot has no message at all.
static bool build_n_frame(Controller *controller, Frame *frame, uint32_t address, int32_t length_field,
                          uint32_t mode, uint32_t immediate)
{
    Cni *cni = &controller->cni;
    // The field holds the byte count minus one, so a value of 7 makes the loop below copy bytes 0
    // to 7, eight in all.
    const uint32_t n = medl_bits(length_field, 4);
    const uint32_t a = address & bit_mask(14);
    // A MEDL that sends an N-frame from address 16383 is refused by
    // check_medl; should one run anyway, the slot has no valid message.
    if (a == CNI_NO_MESSAGE ||
        (cni_msg_get_status(cni, cni_message_position(a)) & CNI_MESSAGE_VALID) == 0) {
        cni_set_message_error(cni, 1);
        host_error_step(controller);
        return false;
    }
    const uint32_t position = cni_message_position(a);
    *frame = Frame{};
    frame_set_frame_type(frame, FRAME_TYPE_N);
    frame_set_mcr_immediate(frame, immediate);
    frame_set_mcr_mode(frame, mode);
    frame_set_payload_length(frame, n);
    for (uint32_t i = 0; i <= n; ++i)
        frame_set_byte(frame, int(i), cni_msg_get_data(cni, position, int(i)));
    // The sender's C-state enters the CRC without being in the payload. A receiver whose C-state
    // differs therefore finds the frame incorrect, which is what the membership evaluation relies
    // on.
    frame_set_crc(frame, frame_crc(frame, cni_cstate(cni), cstate_length(controller)));
    return true;
}

bool build_own_frames(Controller *controller)
{
    Cni *cni = &controller->cni;
    const CniModeChangeRequest request = cni_get_mode_change_request(cni);
    // The own flag is saved because it is changed only for the time of building. send_own_frames
    // sets it for good at the action time.
    const uint32_t member = own_membership(controller);
    const ModeAddressEntry *entry = current_address_entry(controller);
    // Permission is tested before the C-state or a buffer is touched, so a refusal has nothing to
    // undo.
    if (!request_permitted(entry, request.mode, request.immediate)) {
        clear_host_request(controller);
        cni_set_mode_violation_error(cni, 1);
        host_error_step(controller);
        return false;
    }
    // Receivers set the sender's flag to 1 before they check a frame (see receive_evaluation), so
    // the frame must be built with that flag set. A node that re-enters with flag 0 would
    // otherwise send frames that disagree with every receiver.
    cstate_set_membership(cni_cstate(cni), own_index(controller), 1);
    bool built = true;
    const int32_t is_i[2] = {entry->ia, entry->ib};
    const int32_t address[2] = {entry->cni_address_cha, entry->cni_address_chb};
    const int32_t length[2] = {entry->dafla, entry->daflb};
    // The loop goes on after a failure, so both channels are tried, but one missing message is
    // enough to make the result false and keep the node from sending on either channel.
    for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c) {
        Frame *frame = &controller->channel_buffer[c];
        if (medl_bits(is_i[c], 1) == 1)
            build_i_frame(controller, frame, request.mode, request.immediate);
        else if (!build_n_frame(controller, frame, uint32_t(address[c]), length[c], request.mode,
                                request.immediate))
            built = false;
        frame_set_reception_status(frame, RECEPTION_COMPLETE);
    }
    clear_host_request(controller);
    // Putting the old value back lets send_own_frames see the change from 0 to 1 and raise the
    // membership-change interrupt at the time of sending.
    cstate_set_membership(cni_cstate(cni), own_index(controller), member);
    return built;
}

void build_cold_start_frame(Controller *controller, int channel)
{
    Frame *frame = &controller->channel_buffer[channel & 1];
    // Unlike build_own_frames, this does not force the own membership flag: the frame shows the
    // C-state just as it is.
    build_i_frame(controller, frame, 0, 0);
    frame_set_reception_status(frame, RECEPTION_NONE);
}

// ---- the pre-send check ----------------------------------------------------------------

static bool logical_slot(const Controller *controller, const SlotControlEntry *slot)
{
    // Only the slot position is compared, not the whole name. A node that shares its slot with
    // others thus runs the clique checks there even in a round in which the full name does not
    // match and it does not send.
    return medl_bits(slot->logical_name.slot_position, 6) ==
           medl_bits(controller->node_logical_name.slot_position, 6);
}

// Blackout and clique checks at the node's logical slot; false when one
// froze the controller.
static bool clique_checks(Controller *controller)
{
    Cni *cni = &controller->cni;
    const uint32_t agreed = cni_get_agreed_slots(cni);
    const uint32_t failed = cni_get_failed_slots(cni);
    const uint32_t invalid = cni_get_invalid_slots(cni);
    // This test has to come first: with all three counters at 0 the clique test below would also
    // hold, as 0 >= 0, and would report the wrong error.
    if (agreed + failed + invalid == 0) {
        cni_set_blackout_error(cni, 1);
        protocol_error_step(controller);
        return false;
    }
    // A tie counts as being in the minority. With 3 agreed, 2 failed and 1 invalid the controller
    // freezes; with 4 agreed it goes on.
    if (failed + invalid >= agreed) {
        cni_set_clique_error(cni, 1);
        protocol_error_step(controller);
        return false;
    }
    // The counters restart here, so the next check judges only the slots after this one. On the
    // error paths they keep their values.
    cni_set_failed_slots(cni, 0);
    cni_set_invalid_slots(cni, 0);
    cni_set_agreed_slots(cni, 0);
    return true;
}

static void leave_membership(Controller *controller)
{
    // The test limits both interrupts to a real loss; a node that is already out of the membership
    // raises nothing.
    if (own_membership(controller) == 1) {
        cstate_set_membership(cni_cstate(&controller->cni), own_index(controller), 0);
        raise_interrupt(controller, INTERRUPT_MEMBERSHIP_LOSS);
        raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    }
}

// READY: the node may send again only after its own slot was silent in the
// previous round while it was no member, and only where the MEDL allows it.
static bool may_reenter(Controller *controller, const SlotControlEntry *slot)
{
    Cni *cni = &controller->cni;
    const bool ra = medl_bits(slot->ra, 1) == 1;
    // receive_evaluation sets this flag when neither channel brought anything in the slot and
    // clears it otherwise, so it still tells of the last evaluated own slot.
    const bool silent = cni_get_silent_slot(cni, own_index(controller)) == 1;
    const bool member = own_membership(controller) == 1;
    if (ra && silent && member) {
        cni_set_own_slot_error(cni, 1);
        host_error_step(controller);
    }
    return ra && silent && !member;
}

bool pre_send_check(Controller *controller)
{
    Cni *cni = &controller->cni;
    const SlotControlEntry *slot = current_slot_entry(controller);
    // The clique checks precede the own-slot test because the two conditions differ; a node must
    // stop on a lost clique before it can build a frame.
    if (logical_slot(controller, slot) && !clique_checks(controller))
        return false;
    if (!logical_name_equal(&slot->logical_name, &controller->node_logical_name))
        return false;
    if (!host_life_sign_check(controller)) {
        leave_membership(controller);
        set_state(controller, ControllerState::PASSIVE);
        clear_host_request(controller);
        return false;
    }
    // There is no return here: a PASSIVE node whose host is alive becomes READY and meets the
    // re-entry test below in the same pass. The old error flags are cleared first, so any that
    // show afterwards come from this attempt.
    if (controller->internal_state == ControllerState::PASSIVE) {
        cni_set_own_slot_error(cni, 0);
        cni_set_mode_violation_error(cni, 0);
        cni_set_message_error(cni, 0);
        set_state(controller, ControllerState::READY);
    }
    if (controller->internal_state == ControllerState::READY && !may_reenter(controller, slot)) {
        clear_host_request(controller);
        return false;
    }
    if (!build_own_frames(controller))
        return false;
    // Set only once the frames exist. The acknowledgement step of this slot then moves on to
    // checking the successors; in READY or PASSIVE it would take verdict 0 instead, so the state
    // change below matters to it as well.
    controller->ack_state = AckState::SEND;
    if (controller->internal_state == ControllerState::READY)
        set_state(controller, cstate_get_mode(cni_cstate(cni)) == 1 ? ControllerState::STARTUP
                                                                    : ControllerState::APPLICATION);
    if (controller->first_arm) {
        controller->first_arm = false;
        if (guardian_request(controller->bus_guardian, 1) != 0)
            return false;
    }
    return true;
}

// ---- sending --------------------------------------------------------------------------

int send_on_channel(Controller *controller, int channel)
{
    const int c = channel & 1;
    // Both values are cleared because receive_frame writes them only on reception, and a deviation
    // left from an earlier slot would otherwise stand for this one.
    controller->arrival_deviation[0] = 0;
    controller->arrival_deviation[1] = 0;
    Channel *ch = controller->channel[c];
    // A channel that is not connected counts as a failed send, just like one that refuses.
    if (ch != nullptr &&
        channel_send(ch, controller, &controller->channel_buffer[c], controller->end_callback) == 0)
        return 0;
    guardian_request(controller->bus_guardian, 0);
    return 1;
}

int send_own_frames(Controller *controller)
{
    if (own_membership(controller) == 0) {
        cstate_set_membership(cni_cstate(&controller->cni), own_index(controller), 1);
        raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    }
    // A failure on channel 0 has already dropped the guardian request, so channel 1 is not tried.
    if (send_on_channel(controller, 0) != 0)
        return 1;
    return send_on_channel(controller, 1);
}

int send_cold_start_frame(Controller *controller, int channel)
{
    build_cold_start_frame(controller, channel);
    return send_on_channel(controller, channel);
}

// ---- receiving ---------------------------------------------------------------------------

// Both ends of a record (an entry may straddle two cache lines).
template <typename Record> static void prefetch_record([[maybe_unused]] const Record *record)
{
#if defined(__GNUC__)
    __builtin_prefetch(record);
    // This address is the last byte of the record. Fetching the first and last byte is enough for
    // a record that spans no more than two cache lines.
    __builtin_prefetch(reinterpret_cast<const char *>(record + 1) - 1);
#endif
}

void prefetch_slot_entries(const Controller *controller, bool ahead)
{
    const uint32_t position = cstate_get_medl_position(cni_cstate(&controller->cni));
    const ModeAddressEntry *entry = current_address_entry(controller);
    prefetch_record(&controller->medl.slot_control_entry[position]);
    prefetch_record(entry);
    // The bound keeps entry + 1 inside the table at its last position.
    if (ahead && position + 1 < uint32_t(MAX_TRANSMISSION_CYCLE_LENGTH))
        prefetch_record(entry + 1);
}

bool attach_receiver(Controller *controller)
{
    bool busy = false;
    for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c) {
        Channel *ch = controller->channel[c];
        if (ch != nullptr &&
            channel_attach(ch, controller, &controller->channel_buffer[c], controller->receive_callback) != 0)
            busy = true;
    }
    // The loop may have attached one channel before the other refused, so both are detached; the
    // controller never stays attached to a single one after a refusal.
    if (busy)
        detach_receiver(controller);
    return busy;
}

void detach_receiver(Controller *controller)
{
    for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c)
        if (controller->channel[c] != nullptr)
            channel_detach(controller->channel[c], controller);
}

// The channel calls this at the start of a frame and again in a later phase. Each call copies the
// whole frame, so the later one replaces the provisional status with the frame's own.
void receive_frame(Controller *receiver, uint32_t channel_index, int phase, const Frame *frame)
{
    const int c = int(channel_index & 1);
    Frame *buffer = &receiver->channel_buffer[c];
    frame_copy(buffer, frame);
    if (phase == CHANNEL_PHASE_START) {
        // Until the later call arrives the frame counts as corrupted, so an evaluation that falls
        // in the middle of a reception does not take it for complete.
        frame_set_reception_status(buffer, RECEPTION_CORRUPTED);
        receiver->reception_start_time[c] = sim_time();
        // The deviation is arrival minus expected time: positive for a late frame, negative for an
        // early one.
        receiver->arrival_deviation[c] =
            us_to_microticks_truncated(receiver, sim_time() - receiver->expected_action_time);
        return;
    }
    // Only a complete frame ends the process's wait early, and only when the process has asked for
    // it through frame_wake.
    if (receiver->frame_wake && frame_get_reception_status(buffer) == RECEPTION_COMPLETE)
        process_wake(receiver->process, 0.0);
}
