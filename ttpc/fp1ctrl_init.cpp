// INIT processing and the controller's view of its MEDL position.
#include <cstring>

#include "ttpc/fp1ctrl.h"

// Prepares the controller for a run from its MEDL and looks up the entries for its current
// C-state. INIT clears the CNI and the private protocol state, copies the node name and searches
// the slot entries for it, ending in LISTEN or, without a match, in FREEZE. The search takes the
// lowest matching position and needs node_logical_name to be copied first.
int own_slot_position(const Controller *controller)
{
    const MedlTable *medl = &controller->medl;
    for (int i = 0; i < MAX_TRANSMISSION_CYCLE_LENGTH; ++i)
        if (logical_name_equal(&medl->slot_control_entry[i].logical_name, &controller->node_logical_name))
            return i;
    return -1;
}

int mode_index(const Controller *controller)
{
    const uint32_t mode = cstate_get_mode(cni_cstate(&controller->cni));
    return mode < uint32_t(MAX_MODE_COUNT) ? int(mode) : 0;
}

const SlotControlEntry *current_slot_entry(const Controller *controller)
{
    const uint32_t position = cstate_get_medl_position(cni_cstate(&controller->cni));
    // No range check is made here: the index relies on the getter's 9-bit limit.
    return &controller->medl.slot_control_entry[position];
}

const ModeAddressEntry *current_address_entry(const Controller *controller)
{
    const uint32_t position = cstate_get_medl_position(cni_cstate(&controller->cni));
    return &controller->medl.mode_address_entry[mode_index(controller)][position];
}

// Installed operations, channels, clock times, wake flags and application_entries are not touched,
// so they carry over a restart.
int init_processing(Controller *controller)
{
    Cni *cni = &controller->cni;
    // Comes first, so that the silent_slot flags and the own name written below are not lost to
    // the reset.
    cni_reset(cni);
    for (int i = 0; i < CSTATE_MEMBERSHIP_COUNT; ++i)
        cni_set_silent_slot(cni, i, 1);

    std::memset(controller->channel_buffer, 0, sizeof controller->channel_buffer);
    controller->saved_status_update_counter = 0;
    controller->update_counter_copy[0] = 0;
    controller->update_counter_copy[1] = 0;
    controller->first_successor = 0;
    controller->own_position = 0;
    std::memset(controller->deviation_ring, 0, sizeof controller->deviation_ring);
    controller->deviation_index = 0;
    controller->arrival_deviation[0] = 0;
    controller->arrival_deviation[1] = 0;
    controller->pending_interrupt = false;
    controller->first_arm = false;
    controller->role_parameters = false;
    controller->sending = false;
    controller->pending_correction = 0;
    controller->ack_state = AckState::OK;
    // Assigned directly, leaving protocol_state alone. The set_state(LISTEN) at the end depends on
    // it: the table allows LISTEN from INIT but not from FREEZE.
    controller->internal_state = ControllerState::INIT;

    controller->node_logical_name = controller->medl.role_list.logical_name;
    cni_set_own_logical_name(cni, &controller->node_logical_name);

    // A MEDL whose cycle has no slot for this node (check_medl refuses it
    // before a run) must not stop the simulation here: the controller
    // reports it through its own error path and stays frozen.
    const int position = own_slot_position(controller);
    if (position < 0) {
        cni_set_medl_error(cni, 1);
        protocol_error_step(controller);
        return 1;
    }
    // This is the membership position stored in the entry, not the entry's index: a match at index
    // 5 with membership_pos 12 gives 12.
    controller->own_position = medl_bits(controller->medl.slot_control_entry[position].membership_pos, 6);

    cni_set_ready_indicator(cni, 10);
    set_state(controller, ControllerState::LISTEN);
    return 0;
}
