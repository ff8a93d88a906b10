// Protocol states: names, the transition table through set_state, adopting
// the host's state, a new controller and the controller_on / await_command
// writes.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "ttpc/tests/ctrl_support.h"

using namespace ctrl_test;

namespace {

// The permitted changes, row by row, written from the protocol's own
// listing by name (values 0, 11, 13, 14, 15 have no name).
const std::map<int, std::set<std::string>> PERMITTED = {
    {0, {"FREEZE"}},
    {1, {"INIT", "LISTEN", "FREEZE"}},
    {2, {"LISTEN", "COLDSTART", "READY", "PASSIVE", "AWAIT", "SELFTEST", "FREEZE", "DOWNLOAD"}},
    {3, {"LISTEN", "COLDSTART", "STARTUP", "FREEZE"}},
    {4, {"STARTUP", "APPLICATION", "READY", "PASSIVE", "FREEZE"}},
    {5, {"APPLICATION", "READY", "PASSIVE", "FREEZE"}},
    {6, {"STARTUP", "APPLICATION", "READY", "PASSIVE", "FREEZE"}},
    {7, {"READY", "PASSIVE", "AWAIT", "SELFTEST", "FREEZE"}},
    {8, {"AWAIT", "FREEZE", "DOWNLOAD"}},
    {9, {"SELFTEST", "FREEZE"}},
    {10, {"INIT", "FREEZE"}},
    {11, {"FREEZE"}},
    {12, {"FREEZE", "DOWNLOAD"}},
    {13, {"FREEZE"}},
    {14, {"FREEZE"}},
    {15, {"FREEZE"}},
};

// The index is the state's value and the spelling matches PERMITTED, so the two tables are joined
// by name. An empty string marks a value without a name; it stands in no row of PERMITTED, so a
// change to such a value counts as refused.
const char *const NAMES[16] = {"", "INIT", "LISTEN", "COLDSTART", "STARTUP", "APPLICATION", "READY", "PASSIVE",
                               "AWAIT", "SELFTEST", "FREEZE", "", "DOWNLOAD", "", "", ""};

// map::at throws on a missing key, so PERMITTED needs a row for each value 0 to 15, the nameless
// ones too.
bool listed(int from, int to) { return PERMITTED.at(from).count(NAMES[to]) != 0; }

// Strips the blanks that pad a state name to eleven characters. For a string of blanks
// find_last_not_of gives npos, npos + 1 wraps to 0 and the whole string is erased.
std::string trimmed(const char *name)
{
    std::string s = name;
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

} // namespace

TEST(ControllerStateNames, ElevenCharactersOrUnknown)
{
    // Runs four values past the table. The v < 16 test has to come first, because NAMES has no
    // entry to read for 16 to 19.
    for (uint32_t v = 0; v < 20; ++v) {
        const char *name = controller_state_name(v);
        if (v < 16 && NAMES[v][0] != '\0') {
            EXPECT_EQ(std::strlen(name), 11u) << v;
            EXPECT_EQ(trimmed(name), NAMES[v]) << v;
        } else {
            EXPECT_STREQ(name, "Unknown!") << v;
        }
    }
}

TEST(AckStateNames, ElevenCharactersOrUnknown)
{
    const char *const expected[] = {"OK         ", "SEND       ", "CHECK1     ",
                                    "CHECK2     ", "ERROR      ", "DBL_FAILURE"};
    for (uint32_t v = 0; v < 6; ++v)
        EXPECT_STREQ(ack_state_name(v), expected[v]);
    EXPECT_STREQ(ack_state_name(6), "Unknown!");
    EXPECT_STREQ(ack_state_name(255), "Unknown!");
}

TEST_F(ControllerTest, SetStateFollowsEveryCellOfTheTable)
{
    for (int from = 0; from < 16; ++from) {
        for (int to = 0; to < 16; ++to) {
            // The start state is written directly, since many rows could not be reached through
            // set_state from the state the previous cell left. The CNI copy must agree with it,
            // and controller_on is set again because a previous entry into FREEZE cleared it.
            controller->internal_state = ControllerState(from);
            cni_set_protocol_state(cni, uint32_t(from));
            cni_set_controller_on(cni, CNI_ON);
            set_state(controller, ControllerState(to));

            const bool permitted = listed(from, to);
            // The table is compared by itself first, then through its effect. For 5 -> 4 the row
            // of APPLICATION has no STARTUP, so the cell is false and both the internal state and
            // the CNI copy stay 5.
            EXPECT_EQ(state_transition[from][to], permitted) << from << " -> " << to;
            EXPECT_EQ(int(internal()), permitted ? to : from) << from << " -> " << to;
            EXPECT_EQ(cni_get_protocol_state(cni), uint32_t(permitted ? to : from)) << from << " -> " << to;
            // Only an entry into FREEZE switches the controller off.
            EXPECT_EQ(cni_get_controller_on(cni), permitted && to == 10 ? 0u : CNI_ON) << from << " -> " << to;
        }
    }
}

TEST_F(ControllerTest, ApplicationDoesNotGoToStartup)
{
    controller->internal_state = ControllerState::APPLICATION;
    set_state(controller, ControllerState::STARTUP);
    EXPECT_EQ(internal(), ControllerState::APPLICATION);
}

TEST_F(ControllerTest, NewControllerIsFrozenAndItsProcessesAreNamed)
{
    EXPECT_EQ(internal(), ControllerState::FREEZE);
    EXPECT_EQ(cni_get_protocol_state(cni), 10u);
    EXPECT_EQ(cni_get_controller_on(cni), 0u);
    EXPECT_EQ(controller->ack_state, AckState::OK);
    EXPECT_EQ(cni->owner, controller);
    EXPECT_TRUE(controller->await_wake);
    EXPECT_FALSE(controller->frame_wake);
    EXPECT_EQ(controller->end_callback, end_of_transmission);
    EXPECT_EQ(controller->host_interrupt, count_interrupt); // set by the fixture

    EXPECT_STREQ(controller->process->name, "CONT00");
    EXPECT_STREQ(controller->bus_guardian->process->name, "BG - CONT00");
    EXPECT_STREQ(controller->timer_process[0]->name, "CONT00: Timer 1");
    EXPECT_STREQ(controller->timer_process[1]->name, "CONT00: Timer 2");
    EXPECT_STREQ(controller->watchdog_process->name, "CONT00: Watch Dog");
    EXPECT_EQ(controller->bus_guardian->controller, controller);

    EXPECT_EQ(state(controller->process), NEW_PASSIVE);
    EXPECT_EQ(state(controller->timer_process[0]), NEW_PASSIVE);
    EXPECT_EQ(state(controller->timer_process[1]), NEW_PASSIVE);
    EXPECT_EQ(state(controller->watchdog_process), NEW_PASSIVE);
    // The guardian's process is the one of the five that starts out planned, so the first
    // simulation step belongs to it; the others wait until somebody wakes them.
    EXPECT_EQ(state(controller->bus_guardian->process), NEW_PLANNED);

    // The first step runs the guardian, which then waits in "Conf".
    ASSERT_TRUE(sim_step());
    EXPECT_STREQ(bus_guardian_state_label(controller->bus_guardian->state), "Conf");
    EXPECT_EQ(state(controller->process), NEW_PASSIVE);
}

TEST_F(ControllerTest, LongNodeNamesAreCut)
{
    // Of these 39 characters the first 31 are kept. The cut is made before the prefix and suffix
    // are added, so "BG - " and ": Watch Dog" appear in full.
    Controller *other = create_controller("A-NODE-NAME-OF-FORTY-CHARACTERS-1234567");
    EXPECT_STREQ(other->process->name, "A-NODE-NAME-OF-FORTY-CHARACTERS");
    EXPECT_STREQ(other->watchdog_process->name, "A-NODE-NAME-OF-FORTY-CHARACTERS: Watch Dog");
    EXPECT_STREQ(other->bus_guardian->process->name, "BG - A-NODE-NAME-OF-FORTY-CHARACTERS");
}

TEST_F(ControllerTest, ControllerOnWakesOnlyOnAChange)
{
    // A new controller has controller_on 0, so this first write is a change and plans the process,
    // which has not run yet.
    cni_write_controller_on(cni, CNI_ON);
    EXPECT_EQ(state(controller->process), NEW_PLANNED);
    EXPECT_EQ(cni_get_protocol_state(cni), 10u);
    // Lets the process run once and go back to waiting; from here on its state reads PASSIVE or
    // PLANNED without the NEW_ prefix.
    run_until(1.0);
    ASSERT_EQ(state(controller->process), PASSIVE);

    cni_write_controller_on(cni, CNI_ON); // the same value again
    EXPECT_EQ(state(controller->process), PASSIVE);

    cni_write_controller_on(cni, 1); // any other value wakes it for its on-check
    EXPECT_EQ(state(controller->process), PLANNED);
}

TEST_F(ControllerTest, ControllerOnPutsAForeignStateToFreeze)
{
    // Puts both copies of the state on LISTEN while controller_on is still 0. The write below then
    // resets the host's copy alone, and the two differ until the controller runs.
    controller->internal_state = ControllerState::LISTEN;
    cni_set_protocol_state(cni, 2);
    cni_write_controller_on(cni, CNI_ON);
    EXPECT_EQ(cni_get_protocol_state(cni), 10u);
    EXPECT_EQ(internal(), ControllerState::LISTEN); // adopted at the next pass
}

TEST_F(ControllerTest, AwaitCommandWakesOnlyWhenArmed)
{
    controller->await_wake = false;
    cni_write_await_command(cni, CNI_ON);
    EXPECT_EQ(state(controller->process), NEW_PASSIVE);

    // Back to 0 while still disarmed, so that the later CNI_ON is a change of value and not a
    // repeat of the first write.
    cni_write_await_command(cni, 0);
    controller->await_wake = true;
    cni_write_await_command(cni, 1234);
    EXPECT_EQ(state(controller->process), NEW_PASSIVE);
    cni_write_await_command(cni, CNI_ON);
    EXPECT_EQ(state(controller->process), NEW_PLANNED);
}

TEST_F(ControllerTest, AdoptingTheHostStateNeverWritesControllerOn)
{
    // internal is the state before the call, written is what the host left in the CNI; the other
    // two are the internal state and the CNI value after the call.
    struct Case {
        ControllerState internal;
        uint32_t written;
        ControllerState adopted;
        uint32_t protocol_state;
    };
    const Case cases[] = {
        {ControllerState::LISTEN, 10, ControllerState::FREEZE, 10},      // permitted: adopted
        {ControllerState::LISTEN, 12, ControllerState::DOWNLOAD, 12},    // permitted
        {ControllerState::LISTEN, 4, ControllerState::LISTEN, 2},        // refused: written back
        {ControllerState::APPLICATION, 4, ControllerState::APPLICATION, 5},
        {ControllerState::PASSIVE, 8, ControllerState::AWAIT, 8},
        {ControllerState::FREEZE, 1, ControllerState::INIT, 1},
        {ControllerState::STARTUP, 15, ControllerState::STARTUP, 4},     // no state
    };
    // Each case overwrites everything the one before it changed. In the third, LISTEN finds 4 in
    // the CNI; row 2 has no STARTUP, so LISTEN stays and 2 is written back over the 4.
    for (const Case &c : cases) {
        controller->internal_state = c.internal;
        cni_set_controller_on(cni, CNI_ON);
        cni_set_protocol_state(cni, c.written);
        adopt_host_state(controller);
        EXPECT_EQ(internal(), c.adopted) << c.written;
        EXPECT_EQ(cni_get_protocol_state(cni), c.protocol_state) << c.written;
        // This is where adopting differs from set_state: in the first case the node enters FREEZE,
        // yet controller_on keeps the value the host gave it.
        EXPECT_EQ(cni_get_controller_on(cni), CNI_ON) << c.written;
    }
}
