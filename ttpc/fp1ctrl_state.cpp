// Protocol states, acknowledgement states and the state transition table.
#include <cstdint>

#include "ttpc/fp1ctrl.h"

namespace {

// Decides which state changes happen and keeps the internal state and the CNI's protocol_state
// together. set_state carries the controller's own changes outward to the CNI, and
// adopt_host_state takes in a value found in the CNI; both ask the same table, and a refused
// change leaves the internal state as it was. The name lookups serve only to turn values into
// text.
constexpr const char *UNKNOWN_NAME = "Unknown!";

// Indexed by the state value, so the order must follow ControllerState; the unused numbers have
// entries too, so no lookup yields null.
constexpr const char *STATE_NAMES[CONTROLLER_STATE_COUNT] = {
    UNKNOWN_NAME,  "INIT       ", "LISTEN     ", "COLDSTART  ",
    "STARTUP    ", "APPLICATION", "READY      ", "PASSIVE    ",
    "AWAIT      ", "SELFTEST   ", "FREEZE     ", UNKNOWN_NAME,
    "DOWNLOAD   ", UNKNOWN_NAME,  UNKNOWN_NAME,  UNKNOWN_NAME,
};

// Indexed by the AckState value. The lookup takes its limit from the array's size.
constexpr const char *ACK_NAMES[] = {
    "OK         ", "SEND       ", "CHECK1     ", "CHECK2     ", "ERROR      ", "DBL_FAILURE",
};

} // namespace

// Rows: the current internal state; columns: the new state. APPLICATION may
// not go to STARTUP (a mode change to mode 1 keeps the state there).
// to:                 0 IN LI CO ST AP RE PA AW SE FR 11 DO 13 14 15
const bool state_transition[CONTROLLER_STATE_COUNT][CONTROLLER_STATE_COUNT] = {
    /* 0           */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* INIT        */ {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* LISTEN      */ {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0},
    /* COLDSTART   */ {0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* STARTUP     */ {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    /* APPLICATION */ {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    /* READY       */ {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    /* PASSIVE     */ {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* AWAIT       */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0},
    /* SELFTEST    */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    /* FREEZE      */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* 11          */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* DOWNLOAD    */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0},
    /* 13          */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* 14          */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    /* 15          */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
};

const char *controller_state_name(uint32_t value)
{
    // Not masked, unlike the table lookup: 26 gives the unknown text here, while
    // transition_permitted would treat it as 10, FREEZE.
    return value < uint32_t(CONTROLLER_STATE_COUNT) ? STATE_NAMES[value] : UNKNOWN_NAME;
}

const char *ack_state_name(uint32_t value)
{
    return value < sizeof ACK_NAMES / sizeof ACK_NAMES[0] ? ACK_NAMES[value] : UNKNOWN_NAME;
}

bool transition_permitted(uint32_t from, uint32_t to)
{
    // FREEZE is permitted from all 16 rows, so an error step can stop the controller whatever the
    // internal state holds.
    return state_transition[from & 15u][to & 15u];
}

void set_state(Controller *controller, ControllerState state)
{
    // A state may be set again: FREEZE to FREEZE passes and rewrites protocol_state, which
    // create_controller uses to give the CNI its first state.
    if (!transition_permitted(uint32_t(controller->internal_state), uint32_t(state)))
        return;
    // Tested while internal_state is still the old one: READY to APPLICATION counts, APPLICATION
    // to itself does not.
    if (state == ControllerState::APPLICATION && controller->internal_state != state)
        ++controller->application_entries;
    controller->internal_state = state;
    cni_set_protocol_state(&controller->cni, uint32_t(state) & 15u);
    // Done last, so both copies already say FREEZE when the write triggers its hook.
    if (state == ControllerState::FREEZE)
        cni_write_controller_on(&controller->cni, 0);
}

void adopt_host_state(Controller *controller)
{
    const uint32_t from = uint32_t(controller->internal_state) & 15u;
    const uint32_t host = cni_get_protocol_state(&controller->cni);
    // With LISTEN (2) inside, a host value of 8 is adopted as AWAIT, while 5 is refused and
    // protocol_state goes back to 2. An unchanged value passes, as each named state may go to
    // itself.
    if (transition_permitted(from, host))
        controller->internal_state = ControllerState(host);
    else
        cni_set_protocol_state(&controller->cni, from);
}
