// INIT processing: what it clears and sets, the own position, and a MEDL
// without the node's own slot.
#include <cstring>

#include "ttpc/tests/ctrl_support.h"

using namespace ctrl_test;

namespace {

// Every data bit of every CNI word set, as a fault injector could leave it.
void fill_cni(Cni *cni)
{
    for (int w = 1; w < CNI_WORD_COUNT; ++w)
        cni->words[w] = bit_mask(cni_word_width(w));
}

} // namespace

TEST_F(ControllerTest, InitClearsTheCniAndKeepsControllerOn)
{
    fill_cni(cni);
    cni_set_protocol_state(cni, 10);
    controller->internal_state = ControllerState::FREEZE;

    ASSERT_EQ(init_processing(controller), 0);

    // Expected words, from the CNI layout: all 0 but the silent slots, the
    // ready indicator, the new protocol state, the own logical name and
    // controller_on. Words without a field were never set.
    for (int w = 1; w < CNI_WORD_COUNT; ++w) {
        uint32_t expected = 0;
        if (w >= 70 && w <= 133)
            expected = 1;
        else if (w == 137)
            expected = 10;
        else if (w == 142)
            expected = 2; // LISTEN
        else if (w == 171)
            expected = 1; // ps
        else if (w == 172)
            expected = 3; // slot_position
        else if (w == 221)
            expected = 0xffff;
        EXPECT_EQ(cni->words[w], expected) << "word " << w;
    }
    EXPECT_EQ(internal(), ControllerState::LISTEN);
}

TEST_F(ControllerTest, InitResetsThePrivateState)
{
    std::memset(controller->channel_buffer, 0xff, sizeof controller->channel_buffer);
    controller->saved_status_update_counter = 7;
    controller->update_counter_copy[0] = controller->update_counter_copy[1] = 3;
    controller->first_successor = 9;
    controller->own_position = 63;
    for (int &v : controller->deviation_ring)
        v = -5;
    controller->deviation_index = 3;
    controller->arrival_deviation[0] = controller->arrival_deviation[1] = 17;
    controller->pending_interrupt = controller->first_arm = controller->role_parameters = controller->sending = true;
    controller->pending_correction = 12;
    controller->ack_state = AckState::CHECK2;
    controller->internal_state = ControllerState::FREEZE;

    ASSERT_EQ(init_processing(controller), 0);

    const Frame zero{};
    for (const Frame &f : controller->channel_buffer)
        EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);
    EXPECT_EQ(controller->saved_status_update_counter, 0u);
    EXPECT_EQ(controller->update_counter_copy[0] + controller->update_counter_copy[1], 0u);
    EXPECT_EQ(controller->first_successor, 0u);
    EXPECT_EQ(controller->own_position, 5u); // membership_pos of MEDL position 2
    for (int v : controller->deviation_ring)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(controller->deviation_index, 0u);
    EXPECT_EQ(controller->arrival_deviation[0] + controller->arrival_deviation[1], 0);
    EXPECT_FALSE(controller->pending_interrupt || controller->first_arm || controller->role_parameters ||
                 controller->sending);
    EXPECT_EQ(controller->pending_correction, 0);
    EXPECT_EQ(controller->ack_state, AckState::OK);
    EXPECT_TRUE(logical_name_equal(&controller->node_logical_name, &controller->medl.role_list.logical_name));
}

TEST_F(ControllerTest, OwnPositionComesFromTheFirstMatchingSlot)
{
    // A second own slot later in the table, and a name that differs only in
    // the leading word (which is not compared) earlier.
    controller->medl.slot_control_entry[7].logical_name = {0, 1, 3, 0};
    controller->medl.slot_control_entry[7].membership_pos = 40;
    controller->medl.slot_control_entry[1].logical_name = {9, 1, 3, 0};
    controller->medl.slot_control_entry[1].membership_pos = 70; // masked to 6 bits: 6
    ASSERT_EQ(init_processing(controller), 0);
    EXPECT_EQ(own_slot_position(controller), 1);
    EXPECT_EQ(controller->own_position, 6u);
}

TEST_F(ControllerTest, MedlWithoutOwnSlotFreezesWithMedlError)
{
    controller->medl.role_list.logical_name = {0, 0, 60, 9}; // no slot carries it
    ASSERT_EQ(check_medl(&controller->medl).result, MEDL_NO_OWN_SLOT);
    cni_set_controller_on(cni, CNI_ON);
    cni_set_interrupt_enable(cni, INTERRUPT_PROTOCOL_ERROR, 1); // cleared by INIT itself

    EXPECT_EQ(init_processing(controller), 1);
    EXPECT_EQ(own_slot_position(controller), -1);
    EXPECT_EQ(controller->own_position, 0u);
    EXPECT_EQ(cni_get_medl_error(cni), 1u);
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_PROTOCOL_ERROR), 1u);
    EXPECT_EQ(host_calls, 0);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
    EXPECT_EQ(cni_get_protocol_state(cni), 10u);
    EXPECT_EQ(cni_get_controller_on(cni), 0u);
    EXPECT_EQ(cni_get_ready_indicator(cni), 0u);
}

TEST_F(ControllerTest, CurrentEntriesStayInsideTheMedl)
{
    uint32_t *cs = cni_cstate(cni);
    struct Case {
        uint32_t mode_word, position_word;
        int mode, position;
    };
    // Raw words as a fault injector can leave them (only the field's bits).
    const Case cases[] = {{0, 0, 0, 0}, {30, 511, 30, 511}, {31, 511, 0, 511}, {31, 0, 0, 0}, {7, 300, 7, 300}};
    for (const Case &c : cases) {
        cs[CSTATE_MODE] = c.mode_word;
        cs[CSTATE_MEDL_POSITION] = c.position_word;
        EXPECT_EQ(mode_index(controller), c.mode);
        EXPECT_EQ(current_slot_entry(controller), &controller->medl.slot_control_entry[c.position]);
        EXPECT_EQ(current_address_entry(controller), &controller->medl.mode_address_entry[c.mode][c.position]);
    }
}

TEST_F(ControllerTest, EveryCniBitSetKeepsTheControllerInsideItsRecords)
{
    // The largest value a fault injector can leave in each word. Under the
    // sanitizer build a read outside the MEDL or the CNI would stop here.
    install_controller_hooks();
    fill_cni(cni);
    SlotControlEntry *slot = &controller->medl.slot_control_entry[511];
    slot->syf = 1;
    slot->cs = 1;
    slot->delay_correction = 63;
    controller->arrival_deviation[0] = INT32_MIN;
    controller->arrival_deviation[1] = INT32_MAX;
    controller->internal_state = ControllerState::APPLICATION;

    adopt_host_state(controller); // protocol_state 15: no state, written back
    EXPECT_EQ(cni_get_protocol_state(cni), 5u);
    EXPECT_EQ(current_slot_entry(controller), slot);
    EXPECT_EQ(current_address_entry(controller), &controller->medl.mode_address_entry[0][511]);
    clock_synchronisation(controller);
    EXPECT_EQ(time_check(controller), 0); // both read 0xffff
    for (int source = 0; source < INTERRUPT_COUNT; ++source)
        raise_interrupt(controller, source);
    deliver_pending_interrupt(controller);
    EXPECT_EQ(open_status_update(controller), 1); // 0xffff is odd
    host_life_sign_check(controller);
    reprogram_timer(controller, 1, true);
    reprogram_timer(controller, 2, false);
    run_until(100000.0);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
}
