/*
 * Turns a protocol or bus guardian state number into its colour and short text, or into its long
 * name, by direct index into constant tables. The lookups check the number against the table's
 * length first, so a number out of range still gives a valid entry or an empty name.
 */
#include "app/window/va1main_states.h"

namespace {

// The position is the state number, so this table and PROTOCOL_NAMES must keep the same order.
constexpr StateLook PROTOCOL_LOOKS[PROTOCOL_STATE_LOOKS] = {
    {128, 128, 128, "?"},     {255, 0, 0, "Init"},      {255, 176, 0, "List."}, {255, 255, 0, "Co.St."},
    {0, 255, 0, "St.up"},     {0, 255, 0, "Appl."},     {64, 192, 255, "Ready"}, {255, 255, 255, "Pass."},
    {192, 192, 192, "Await"}, {192, 192, 192, "Test"},  {255, 0, 0, "Freez"},   {128, 128, 128, "?"},
    {192, 192, 192, "Down."},
};

constexpr StateLook GUARDIAN_LOOKS[BUS_GUARDIAN_STATE_LOOKS] = {
    {192, 192, 192, "Init"}, {192, 192, 192, "Conf"}, {64, 192, 255, "Arm"}, {255, 255, 0, "St.Tim"},
    {0, 255, 0, "Enab."},    {255, 176, 0, "Dis."},   {255, 0, 0, "N.Fail"},
};

// Needed because guardian entry 0 is the real state Init and cannot stand for an unknown number.
constexpr StateLook UNKNOWN_GUARDIAN_LOOK = {128, 128, 128, "?"};

constexpr const char *PROTOCOL_NAMES[PROTOCOL_STATE_LOOKS] = {
    "",        "INIT",   "LISTEN", "COLDSTART", "STARTUP", "APPLICATION", "READY",
    "PASSIVE", "AWAIT",  "SELFTEST", "FREEZE",  "",        "DOWNLOAD",
};

constexpr const char *GUARDIAN_NAMES[BUS_GUARDIAN_STATE_LOOKS] = {
    "BG_INIT", "BG_CONFIG", "BG_ARMED", "BG_START_TIMING", "BG_ENABLED", "BG_DISABLED", "BG_NODE_FAILURE",
};

} // namespace

const StateLook &protocol_state_look(uint32_t state)
{
    // State 12 gives the last entry, 13 and above give entry 0.
    return PROTOCOL_LOOKS[state < PROTOCOL_STATE_LOOKS ? state : 0];
}

const StateLook &bus_guardian_state_look(uint32_t state)
{
    return state < BUS_GUARDIAN_STATE_LOOKS ? GUARDIAN_LOOKS[state] : UNKNOWN_GUARDIAN_LOOK;
}

const char *protocol_state_name(uint32_t state)
{
    return state < PROTOCOL_STATE_LOOKS ? PROTOCOL_NAMES[state] : "";
}

const char *bus_guardian_state_name(uint32_t state)
{
    return state < BUS_GUARDIAN_STATE_LOOKS ? GUARDIAN_NAMES[state] : "";
}
