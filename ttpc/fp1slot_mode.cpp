// Mode changes and leaving a slot.
#include "ttpc/fp1slot.h"

// Mode 0 asks for no controller state, but it is still stored in the C-state and still raises the
// interrupt.
void mode_change(Controller *controller, uint32_t mode)
{
    const uint32_t m = mode & bit_mask(CSTATE_WIDTH_MODE);
    // The transition table decides: APPLICATION may not go back to STARTUP,
    // so a change to mode 1 there changes the mode only.
    if (m == 1)
        set_state(controller, ControllerState::STARTUP);
    else if (m != 0)
        set_state(controller, ControllerState::APPLICATION);
    cstate_set_mode(cni_cstate(&controller->cni), m);
    raise_interrupt(controller, INTERRUPT_MODE_CHANGE);
}

void apply_mode_change_request(Controller *controller, uint32_t mode, uint32_t immediate)
{
    // Only two bits of the mode and one of the flag count. With flag 1, modes 1 to 3 switch at
    // once and mode 0 clears a pending deferred change; with flag 0, modes 1 to 3 are stored as
    // the deferred request. The pair 0, 0 does nothing.
    const uint32_t r = mode & bit_mask(2);
    const uint32_t f = immediate & 1;
    if ((r == 0 && f == 0) || !request_permitted(current_address_entry(controller), r, f))
        return;
    uint32_t *cs = cni_cstate(&controller->cni);
    if (f == 1 && r > 0)
        mode_change(controller, r);
    else if (f == 1)
        cstate_set_deferred_mode_change(cs, 0);
    else
        cstate_set_deferred_mode_change(cs, r);
}

void advance_slot(Controller *controller)
{
    uint32_t *cs = cni_cstate(&controller->cni);
    const SlotControlEntry *slot = current_slot_entry(controller);
    const ModeAddressEntry *entry = current_address_entry(controller);
    // Duration and table end belong to the slot being left, so they are read before the position
    // moves.
    const uint32_t duration = medl_bits(slot->sru_slot_duration, 16);
    const bool end_of_table = medl_bits(slot->eot, 1) == 1;
    const uint32_t k = cstate_get_deferred_mode_change(cs);
    if (k != 0 && medl_bits(entry->eoc, 1) == 1) {
        const ModeControlEntry *modes = &controller->medl.mode_control_entry[mode_index(controller)];
        // Request k is 1-based: request 2 reads deferred_mode[1]. The value 31 keeps the mode, yet
        // the request is cleared and the position restarts at 0.
        const uint32_t m = medl_bits(modes->deferred_mode[k - 1], 5);
        if (m != uint32_t(MEDL_NO_MODE))
            mode_change(controller, m);
        cstate_set_deferred_mode_change(cs, 0);
        cstate_set_medl_position(cs, 0);
    } else if (end_of_table) {
        cstate_set_medl_position(cs, 0);
    } else {
        cstate_add_medl_position(cs, 1);
    }
    cstate_add_global_time(cs, int32_t(duration));
    prefetch_slot_entries(controller, true);
    // Looked up after mode and position are final, so the user interrupts follow the slot being
    // entered.
    const ModeAddressEntry *next = current_address_entry(controller);
    if (medl_bits(next->ru1, 1) == 1)
        raise_interrupt(controller, INTERRUPT_USER_1);
    if (medl_bits(next->ru2, 1) == 1)
        raise_interrupt(controller, INTERRUPT_USER_2);
}
