// The window's colour tables: how a protocol state and a bus guardian state
// look in the node strip and in the detail panel. The help page "Node
// Legend" is drawn from the same tables, so the legend cannot disagree with
// the window.
#pragma once

#include <cstdint>

struct StateLook {
    uint8_t red, green, blue;
    const char *text; // short text shown in the detail panel
};

// Protocol states 0..12 (ControllerState); the snapshot never holds more.
constexpr uint32_t PROTOCOL_STATE_LOOKS = 13;
// Bus guardian states 0..6 (BusGuardianState).
constexpr uint32_t BUS_GUARDIAN_STATE_LOOKS = 7;

// The look of protocol state `state`; a state outside the table looks like
// state 0 ("?", grey).
const StateLook &protocol_state_look(uint32_t state);
// The look of bus guardian state `state`; a state outside the table looks
// like "?" in grey.
const StateLook &bus_guardian_state_look(uint32_t state);

// The protocol and guardian states' long names for the legend ("INIT",
// "BG_ARMED", ...); "" for the unnamed protocol states 0 and 11.
const char *protocol_state_name(uint32_t state);
const char *bus_guardian_state_name(uint32_t state);
