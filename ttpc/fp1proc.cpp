// The controller process body: start-up (FREEZE, INIT, LISTEN, COLDSTART)
// and the slot cycle.
#include "ttpc/fp1proc.h"

#include "ttpc/fp1clock.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/fp1slot.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

constexpr uint32_t BUSY_CHANNEL_WAIT = 100; // macroticks before a listener tries again
constexpr uint32_t PRE_SEND_LEAD = 40;      // the pre-send check's lead on the action time
constexpr uint32_t EVALUATION_LEAD = 101;   // the evaluation's lead on the slot's end

Controller *self()
{
    return process_controller(current_process());
}

// The waits. Each returns the controller fetched again after the hold.
Controller *hold_for(double delay)
{
    hold(delay + wake_margin(delay));
    return self();
}

Controller *wait_until(Controller *controller, uint32_t local_time)
{
    return hold_for(delay_until(controller, local_time & bit_mask(16)));
}

// wait_until that also tells whether another process's wake ended it
// before its time.
Controller *wait_until_or_woken(Controller *controller, uint32_t local_time, bool *woken)
{
    const double delay = delay_until(controller, local_time & bit_mask(16));
    const double wait = delay + wake_margin(delay);
    const double end = sim_time() + wait; // as the kernel plans it
    hold(wait);
    *woken = sim_time() < end;
    return self();
}

Controller *wait_macroticks(Controller *controller, uint32_t macroticks)
{
    return hold_for(delay_for(controller, macroticks));
}

Controller *passivate_and_fetch()
{
    passivate();
    return self();
}

// false (and FREEZE) when the host no longer lets the controller run.
bool on_check(Controller *controller)
{
    if (cni_get_controller_on(&controller->cni) == CNI_ON)
        return true;
    set_state(controller, ControllerState::FREEZE);
    return false;
}

void arm_wakes(Controller *controller, bool armed)
{
    controller->await_wake = armed;
    controller->frame_wake = armed;
}

bool any_traffic(const Controller *controller)
{
    return frame_get_reception_status(&controller->channel_buffer[0]) != RECEPTION_NONE ||
           frame_get_reception_status(&controller->channel_buffer[1]) != RECEPTION_NONE;
}

// Traffic beside the node's own cold-start frame: the channel marks the
// sender's copy of a frame complete, so the buffer of the channel the node
// sent on holds its own frame, and only the other buffer can show that
// another node was on the bus.
bool traffic_beside_own_frame(const Controller *controller, int sent_channel)
{
    const int other = 1 - (sent_channel & 1);
    return frame_get_reception_status(&controller->channel_buffer[other]) != RECEPTION_NONE;
}

// The channel whose buffer holds a complete I-frame with a correct CRC,
// channel 0 first; -1 when neither does.
int integration_channel(const Controller *controller)
{
    for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c)
        if (frame_check_i_frame(&controller->channel_buffer[c]))
            return c;
    return -1;
}

void load_synchronization_params(Controller *controller)
{
    load_guardian_params(controller->bus_guardian,
                         &controller->medl.implementation_params.synchronization_period_params);
    controller->first_arm = true;
    controller->role_parameters = true;
}

int membership_pos_at(const Controller *controller)
{
    return int(medl_bits(current_slot_entry(controller)->membership_pos, 6));
}

uint32_t slot_duration(const SlotControlEntry *slot)
{
    return medl_bits(slot->sru_slot_duration, 16);
}

// ---- FREEZE ----------------------------------------------------------------------------

void freeze_pass(Controller *controller)
{
    process_stop(controller->watchdog_process);
    process_stop(controller->timer_process[0]);
    process_stop(controller->timer_process[1]);
    process_stop(controller->bus_guardian->process);
    detach_receiver(controller);
    for (Channel *channel : controller->channel)
        if (channel != nullptr)
            channel_abort(channel, controller);
    if (cni_get_controller_on(&controller->cni) == CNI_ON) {
        set_state(controller, ControllerState::INIT);
        return;
    }
    cni_set_ready_indicator(&controller->cni, 0);
    cni_set_sync_indicator(&controller->cni, 0);
    passivate();
}

// ---- LISTEN ----------------------------------------------------------------------------

void listen_pass(Controller *controller)
{
    Cni *cni = &controller->cni;
    if (!on_check(controller))
        return;
    if (cni_get_await_command(cni) == CNI_ON) {
        set_state(controller, ControllerState::AWAIT);
        return;
    }
    if (cni_get_test_command(cni, 0) == 1 || cni_get_test_command(cni, 1) == 1) {
        set_state(controller, ControllerState::SELFTEST);
        return;
    }
    if (cold_start_allowed(controller)) {
        load_guardian_params(controller->bus_guardian,
                             &controller->medl.implementation_params.listen_cold_start_period_params);
        guardian_request(controller->bus_guardian, 1);
    }
    arm_wakes(controller, true);
    if (attach_receiver(controller)) {
        controller = wait_macroticks(controller, BUSY_CHANNEL_WAIT);
        on_check(controller);
        return;
    }
    if (cold_start_allowed(controller)) {
        const ControllerCfgParams *cfg = &controller->medl.controller_cfg_params;
        controller = wait_macroticks(controller, medl_bits(cfg->startup_timeout, 16) +
                                                     2 * medl_bits(cfg->tdma_round_length, 15));
    } else {
        controller = passivate_and_fetch();
    }
    if (!on_check(controller))
        return;
    arm_wakes(controller, false);
    detach_receiver(controller);
    if (any_traffic(controller)) {
        const int channel = integration_channel(controller);
        if (channel >= 0)
            integrate_from_listen(controller, channel);
    } else if (cold_start_allowed(controller) && host_life_sign_check(controller)) {
        set_state(controller, ControllerState::COLDSTART);
    }
}

// ---- COLDSTART ---------------------------------------------------------------------------

// The sru_slot_duration of the node's own (first) sending slot.
uint32_t own_slot_duration(const Controller *controller)
{
    const int position = own_slot_position(controller);
    return slot_duration(&controller->medl.slot_control_entry[position < 0 ? 0 : position]);
}

void set_up_cold_start_cstate(Controller *controller)
{
    uint32_t *cs = cni_cstate(&controller->cni);
    const int position = own_slot_position(controller);
    cstate_set_mode(cs, 0);
    cstate_set_medl_position(cs, uint32_t(position < 0 ? 0 : position));
    for (int i = 0; i < CSTATE_MEMBERSHIP_COUNT; ++i)
        cstate_set_membership(cs, i, 0);
    cstate_set_membership(cs, int(controller->own_position & bit_mask(6)), 1);
    cstate_set_deferred_mode_change(cs, 0);
    cstate_set_global_time(cs, clock_now(controller));
}

// The C-state follows the local clock through the slots that passed while
// the node waited for an answer.
void advance_by_elapsed(Controller *controller)
{
    int64_t elapsed = int64_t(us_to_macroticks(controller, sim_time() - controller->cold_start_wait_start));
    while (elapsed > 0) {
        const uint32_t duration = slot_duration(current_slot_entry(controller));
        if (duration == 0)
            break; // check_medl refuses such a MEDL; never loop for ever on one
        elapsed -= duration;
        advance_slot(controller);
    }
}

// A frame answers the cold start when it is in mode 1, agrees with the own
// global time and position, and counts both the node and the slot's sender
// as members.
bool answers_cold_start(const Controller *controller, const uint32_t *frame_cs)
{
    const uint32_t *own = cni_cstate(&controller->cni);
    return cstate_get_mode(frame_cs) == 1 &&
           cstate_get_global_time(frame_cs) == cstate_get_global_time(own) &&
           cstate_get_medl_position(frame_cs) == cstate_get_medl_position(own) &&
           cstate_get_membership(frame_cs, int(controller->own_position & bit_mask(6))) == 1 &&
           cstate_get_membership(frame_cs, membership_pos_at(controller)) == 1;
}

void integrate_in_coldstart(Controller *controller, const uint32_t *frame_cs)
{
    Cni *cni = &controller->cni;
    cni_set_cold_start_count(cni, 0);
    cstate_copy(cni_cstate(cni), frame_cs);
    cni_set_sync_indicator(cni, 10);
    cni_add_agreed_slots(cni, 1);
    cni_set_silent_slot(cni, membership_pos_at(controller), 0);
    cni_set_silent_slot(cni, int(controller->own_position & bit_mask(6)), 0);
    load_synchronization_params(controller);
    set_state(controller, ControllerState::STARTUP);
    raise_interrupt(controller, INTERRUPT_MODE_CHANGE);
    raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
    advance_slot(controller);
    compute_expected_action_time(controller);
}

// Back to LISTEN without a further attempt: the window armed for the next
// cold start frame is withdrawn, or the guardian would fail the node when
// it closes with the request still raised.
void give_up_cold_start(Controller *controller)
{
    reset_guardian(controller->bus_guardian);
    set_state(controller, ControllerState::LISTEN);
}

// G, the global time of the cold start frame (the C-state keeps it until the
// wait for the answer is over).
uint32_t sent_global_time(const Controller *controller)
{
    return cstate_get_global_time(cni_cstate(&controller->cni));
}

// The wait for an answer to the cold start frame sent at local time G, in
// two parts. Until the end of the own slot, G + D: there, when nothing but
// the own frame has been on the bus, the cold-start guardian set is loaded
// and the request raised, so that its window (bg_slot_offset counted from
// the slot's end, R + aS - S - 1 for node a) opens one macrotick before the
// retry. Then until the retry, one round plus the start-up timeout after G.
// A wake ends the whole wait; true when the on-check after a part failed.
bool wait_for_answer(Controller *controller)
{
    bool woken = false;
    controller = wait_until_or_woken(controller, sent_global_time(controller) + own_slot_duration(controller),
                                     &woken);
    if (!on_check(controller))
        return true;
    if (woken)
        return false; // the answer (or the host) came within the own slot
    if (!traffic_beside_own_frame(controller, int((cni_get_cold_start_count(&controller->cni) - 1) & 1))) {
        load_guardian_params(controller->bus_guardian, &controller->medl.bus_guardian_cold_start);
        guardian_request(controller->bus_guardian, 1);
    }
    const ControllerCfgParams *cfg = &controller->medl.controller_cfg_params;
    controller = wait_until(controller, sent_global_time(controller) + medl_bits(cfg->tdma_round_length, 15) +
                                            medl_bits(cfg->startup_timeout, 16));
    return !on_check(controller);
}

void coldstart_pass(Controller *controller)
{
    Cni *cni = &controller->cni;
    if (!on_check(controller))
        return;
    const int channel = int(cni_get_cold_start_count(cni) & 1);
    set_up_cold_start_cstate(controller);
    send_cold_start_frame(controller, channel);
    cni_add_cold_start_count(cni, 1);
    arm_wakes(controller, true);
    controller = wait_until(controller, cstate_get_global_time(cni_cstate(cni)) + own_slot_duration(controller) -
                                            EVALUATION_LEAD);

    if (!on_check(controller))
        return;
    if (attach_receiver(controller)) {
        controller = wait_macroticks(controller, BUSY_CHANNEL_WAIT);
        give_up_cold_start(controller);
        return;
    }
    controller->cold_start_wait_start = sim_time();
    if (wait_for_answer(controller))
        return;
    arm_wakes(controller, false);
    advance_by_elapsed(controller);
    detach_receiver(controller);
    if (!on_check(controller))
        return;
    if (any_traffic(controller)) {
        const int chosen = integration_channel(controller);
        if (chosen >= 0) {
            const uint32_t *frame_cs = frame_cstate(&controller->channel_buffer[chosen]);
            if (answers_cold_start(controller, frame_cs)) {
                integrate_in_coldstart(controller, frame_cs);
                return;
            }
        }
    } else if (cold_start_allowed(controller)) {
        return; // the next pass makes the next attempt
    }
    give_up_cold_start(controller);
}

// ---- the slot cycle ------------------------------------------------------------------------

// Guardian arming in a slot with ba = 1, once the first own slot after the
// integration has armed the guardian itself; 1 when the guardian refused.
int arm_guardian_for_slot(Controller *controller)
{
    if (medl_bits(current_slot_entry(controller)->ba, 1) == 0 || controller->first_arm)
        return 0;
    if (controller->role_parameters) {
        controller->role_parameters = false;
        load_guardian_params(controller->bus_guardian, &controller->medl.role_list.bus_guardian);
    }
    return guardian_request(controller->bus_guardian, 1);
}

void slot_cycle_pass(Controller *controller)
{
    controller->pass_action_time = cstate_get_global_time(cni_cstate(&controller->cni));
    controller->pass_slot_duration = slot_duration(current_slot_entry(controller));
    if (!on_check(controller))
        return;
    controller = wait_until(controller, controller->pass_action_time - PRE_SEND_LEAD);

    if (!on_check(controller))
        return;
    controller->sending = pre_send_check(controller);
    if (controller->sending)
        open_status_update(controller);
    else if (cni_get_controller_on(&controller->cni) == CNI_ON)
        attach_receiver(controller);
    if (!on_check(controller))
        return;
    controller = wait_until(controller, controller->pass_action_time);

    if (!on_check(controller))
        return;
    if (time_check(controller) != 0)
        return;
    if (controller->sending) {
        if (close_status_update(controller) != 0 || send_own_frames(controller) != 0)
            return;
    } else if (logical_name_equal(&current_slot_entry(controller)->logical_name,
                                  &controller->node_logical_name)) {
        if (guardian_request(controller->bus_guardian, 0) != 0)
            return;
    }
    rearm_watchdog(controller);
    if (arm_guardian_for_slot(controller) != 0)
        return;
    deliver_pending_interrupt(controller);
    controller = wait_until(controller, controller->pass_action_time + controller->pass_slot_duration -
                                            EVALUATION_LEAD);

    if (!on_check(controller))
        return;
    open_status_update(controller);
    receive_evaluation(controller);
    clock_synchronisation(controller);
    advance_slot(controller);
    compute_expected_action_time(controller);
    if (!on_check(controller))
        return;
    controller = wait_macroticks(controller, PRE_SEND_LEAD);

    if (!on_check(controller))
        return;
    close_status_update(controller);
}

// ---- the holding states ---------------------------------------------------------------------

void holding_pass()
{
    Controller *controller = passivate_and_fetch();
    set_state(controller, ControllerState::FREEZE);
}

void download_pass(Controller *controller)
{
    cni_set_state_error(&controller->cni, 1);
    set_state(controller, ControllerState::FREEZE);
    protocol_error_step(controller);
}

} // namespace

bool cold_start_allowed(const Controller *controller)
{
    const ControllerCfgParams *cfg = &controller->medl.controller_cfg_params;
    const uint32_t limit = medl_bits(cfg->max_cold_start_entry, 8);
    return medl_bits(cfg->cf, 1) == 1 && (limit == 0 || cni_get_cold_start_count(&controller->cni) < limit);
}

void integrate_from_listen(Controller *controller, int channel)
{
    Cni *cni = &controller->cni;
    const int c = channel & 1;
    const uint32_t *frame_cs = frame_cstate(&controller->channel_buffer[c]);
    if (cstate_get_mode(frame_cs) == 0 && medl_bits(controller->node_logical_name.multiplex_id, 4) != 0)
        return;
    load_synchronization_params(controller);
    cni_add_agreed_slots(cni, 1);
    uint32_t *cs = cni_cstate(cni);
    cstate_copy(cs, frame_cs);
    if (cstate_get_mode(cs) == 0)
        cstate_set_mode(cs, 1);
    cni_set_sync_indicator(cni, 10);
    cni_set_silent_slot(cni, membership_pos_at(controller), 0);
    clock_set(controller, c);
    const uint32_t mode = cstate_get_mode(cs);
    if (mode >= 2 && mode <= 30) {
        host_life_sign_check(controller); // a new challenge; a passive node needs no live host
        set_state(controller, ControllerState::PASSIVE);
    } else if (mode == 1) {
        set_state(controller, ControllerState::READY);
    } else {
        set_state(controller, host_life_sign_check(controller) ? ControllerState::READY : ControllerState::PASSIVE);
    }
    advance_slot(controller);
    raise_interrupt(controller, INTERRUPT_MODE_CHANGE);
    raise_interrupt(controller, INTERRUPT_MEMBERSHIP_CHANGE);
}

void controller_body(Process *)
{
    for (;;) {
        Controller *controller = self();
        adopt_host_state(controller);
        switch (controller->internal_state) {
        case ControllerState::FREEZE:
            freeze_pass(controller);
            break;
        case ControllerState::INIT:
            init_processing(controller);
            break;
        case ControllerState::LISTEN:
            listen_pass(controller);
            break;
        case ControllerState::COLDSTART:
            coldstart_pass(controller);
            break;
        case ControllerState::STARTUP:
        case ControllerState::APPLICATION:
        case ControllerState::READY:
        case ControllerState::PASSIVE:
            slot_cycle_pass(controller);
            break;
        case ControllerState::AWAIT:
        case ControllerState::SELFTEST:
            holding_pass();
            break;
        case ControllerState::DOWNLOAD:
            download_pass(controller);
            break;
        default:
            set_state(controller, ControllerState::FREEZE);
            break;
        }
    }
}
