// The common error steps, interrupts, the status update section and the
// time and host life-sign checks.
#include "ttpc/fl1debug.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1ctrl.h"

namespace {

// Turns detected faults into a CNI flag, an interrupt and a state change. The checks that return
// int end in consistency_failure, which records a cause and freezes the controller, while
// host_life_sign_check only reports its result and leaves the reaction to its caller. A status
// update is a pair: opening saves the counter value it produced and closing compares against it,
// so an open must have succeeded before the close.
constexpr const char *MODULE = "ttpc/fp1ctrl";

// Consistency failures all end the same way; only the cause differs.
int consistency_failure(Controller *controller, uint32_t cause)
{
    // Flag and cause are stored before the step, because the step may call the host routine at
    // once and that routine can then read them.
    cni_set_consistency_error(&controller->cni, 1);
    cni_set_consistency_error_cause(&controller->cni, cause);
    controller_error_step(controller);
    return 1;
}

void call_host(Controller *controller)
{
    if (controller->host_interrupt != nullptr)
        controller->host_interrupt(controller->host_interrupt_argument);
}

} // namespace

void protocol_error_step(Controller *controller)
{
    // Raised before the state change, so a host routine called from here still finds the old
    // protocol_state.
    raise_interrupt(controller, INTERRUPT_PROTOCOL_ERROR);
    set_state(controller, ControllerState::FREEZE);
}

void host_error_step(Controller *controller)
{
    raise_interrupt(controller, INTERRUPT_HOST_ERROR);
    cni_set_host_life_sign(&controller->cni, 0);
    // The table refuses PASSIVE from COLDSTART, for example; the state then stays, although the
    // interrupt is raised and the life sign cleared.
    set_state(controller, ControllerState::PASSIVE);
}

void controller_error_step(Controller *controller)
{
    raise_interrupt(controller, INTERRUPT_CONTROLLER_ERROR);
    set_state(controller, ControllerState::FREEZE);
}

void guardian_violation(Controller *controller)
{
    cni_set_bus_guardian_error(&controller->cni, 1);
    protocol_error_step(controller);
}

void raise_interrupt(Controller *controller, int source)
{
    ttpc_assert(MODULE, source >= 0 && source < INTERRUPT_COUNT);
    cni_set_interrupt_status(&controller->cni, source, 1);
    if (cni_get_interrupt_enable(&controller->cni, source) == 0)
        return;
    if (interrupt_is_deferred(source))
        controller->pending_interrupt = true;
    else
        call_host(controller);
}

void deliver_pending_interrupt(Controller *controller)
{
    if (!controller->pending_interrupt)
        return;
    // Cleared before the call, so a deferred interrupt raised inside the host routine stays
    // pending. Several raised since the last delivery share one call.
    controller->pending_interrupt = false;
    call_host(controller);
}

int open_status_update(Controller *controller)
{
    Cni *cni = &controller->cni;
    // An odd counter means an update is still open. Normal course: 6 is even, becomes 7 and is
    // saved; closing finds 7 and makes it 8.
    if (cni_get_status_update_counter(cni) & 1u)
        return consistency_failure(controller, 0);
    cni_add_status_update_counter(cni, 1);
    controller->saved_status_update_counter = cni_get_status_update_counter(cni);
    return 0;
}

int close_status_update(Controller *controller)
{
    Cni *cni = &controller->cni;
    if (cni_get_status_update_counter(cni) != controller->saved_status_update_counter)
        return consistency_failure(controller, 0);
    cni_add_status_update_counter(cni, 1);
    return 0;
}

int time_check(Controller *controller)
{
    if (clock_now(controller) != cstate_get_global_time(cni_cstate(&controller->cni)))
        return consistency_failure(controller, 1);
    return 0;
}

bool host_life_sign_check(Controller *controller)
{
    Cni *cni = &controller->cni;
    const uint32_t answer = cni_get_host_life_sign(cni);
    const uint32_t challenge = cni_get_controller_life_sign(cni);
    // The mask drops the upper 16 bits that the 32-bit complement sets: challenge 0x1234 expects
    // 0xedcb.
    const bool alive = answer == (~challenge & 0xffffu);
    // An answer counts once. The new challenge is at most 0x7fff, so the expected answer is at
    // least 0x8000 and this 0 cannot match it.
    cni_set_host_life_sign(cni, 0);
    cni_set_controller_life_sign(cni, cstate_get_global_time(cni_cstate(cni)) & 0x7fffu);
    return alive;
}
