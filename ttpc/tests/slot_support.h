// Set-up of the slot protocol and controller process unit tests: the
// default medlforge MEDLs of four nodes (loaded once per test program), a
// fresh kernel with both channels and controllers of nodes 0..3 whose
// processes never run unless a test steps the kernel, each initialised
// (LISTEN) and then placed into a running cluster by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ttpc/fp1proc.h"
#include "ttpc/tests/cluster_support.h"
#include "ttpc/update_1/fp1busg.h"

namespace slot_test {

inline void idle_body(Process *)
{
    for (;;)
        passivate();
}

inline std::unique_ptr<MedlTable> default_medl[4];

struct SlotTest : testing::Test {
    static void SetUpTestSuite()
    {
        cluster_test::ForgeDirectory files("");
        ASSERT_TRUE(files.ok());
        for (unsigned i = 0; i < 4; ++i) {
            default_medl[i] = std::make_unique<MedlTable>();
            cluster_test::load_usable_medl(i, default_medl[i].get());
        }
    }

    Channel *channel[2] = {};
    Controller *node[4] = {};

    void SetUp() override
    {
        ASSERT_TRUE(default_medl[0]) << "the MEDL files could not be generated";
        sim_init();
        install_controller_hooks();
        channel_may_transmit = nullptr; // no guardian windows unless a test wants them
        for (int k = 0; k < 2; ++k) {
            channel[k] = channel_create(k == 0 ? "CH1" : "CH2");
            channel_set_index(channel[k], uint32_t(k));
            channel_set_blocked_callback(channel[k], guardian_violation);
        }
        for (int i = 0; i < 4; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "CONT%02d", i);
            node[i] = create_controller(name);
            node[i]->process->body = idle_body;
            node[i]->medl = *default_medl[i];
            attach_channel(node[i], channel[0], 0);
            attach_channel(node[i], channel[1], 1);
            cni_set_controller_on(&node[i]->cni, CNI_ON);
            ASSERT_EQ(init_processing(node[i]), 0);
        }
    }
    void TearDown() override { sim_cleanup(); }

    static uint32_t *cs(Controller *c) { return cni_cstate(&c->cni); }

    // The node runs in `state`, the cluster in `mode` at MEDL position
    // `position` with all four nodes members; its host has answered the
    // life-sign challenge.
    static void place(Controller *c, ControllerState state, uint32_t mode, uint32_t position)
    {
        c->internal_state = state;
        cni_set_protocol_state(&c->cni, uint32_t(state));
        cstate_set_global_time(cs(c), 1000 + 200 * position);
        cstate_set_medl_position(cs(c), position);
        cstate_set_mode(cs(c), mode);
        for (int i = 0; i < 4; ++i)
            cstate_set_membership(cs(c), i, 1);
        cni_set_sync_indicator(&c->cni, 10);
        answer_life_sign(c);
    }
    static void answer_life_sign(Controller *c)
    {
        cni_set_host_life_sign(&c->cni, ~cni_get_controller_life_sign(&c->cni) & 0xFFFFu);
    }
    // Node `from`'s own frames of the current slot, built from its C-state
    // and delivered into `to`'s channel buffers as a channel delivers them.
    static void deliver(Controller *from, Controller *to, bool channel0 = true, bool channel1 = true)
    {
        ASSERT_TRUE(build_own_frames(from));
        for (int k = 0; k < 2; ++k) {
            to->channel_buffer[k] = Frame{};
            if (k == 0 ? channel0 : channel1) {
                to->channel_buffer[k] = from->channel_buffer[k];
                frame_set_reception_status(&to->channel_buffer[k], RECEPTION_COMPLETE);
            }
        }
    }
    // Both channel buffers of `c` as at the end of a slot with the given
    // reception status and no frame worth checking.
    static void received_nothing(Controller *c, uint32_t status0 = 0, uint32_t status1 = 0)
    {
        c->channel_buffer[0] = Frame{};
        c->channel_buffer[1] = Frame{};
        frame_set_reception_status(&c->channel_buffer[0], status0);
        frame_set_reception_status(&c->channel_buffer[1], status1);
    }
    static void counters(Controller *c, uint32_t agreed, uint32_t failed, uint32_t invalid)
    {
        cni_set_agreed_slots(&c->cni, agreed);
        cni_set_failed_slots(&c->cni, failed);
        cni_set_invalid_slots(&c->cni, invalid);
    }
};

} // namespace slot_test
