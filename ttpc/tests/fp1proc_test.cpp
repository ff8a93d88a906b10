// The controller process: host-written states, LISTEN, cold start and the
// integration from LISTEN.
#include "ttpc/tests/slot_support.h"

#include "ttpc/fp1clock.h"

using namespace cluster_test;
using namespace slot_test;

namespace {

// Relies on first_entry giving a negative time for a state the node has not entered; time 0 counts
// as visited.
bool visited(const Cluster &cluster, int node, ControllerState state)
{
    return first_entry(cluster, node, state) >= 0.0;
}

// A cluster of the default MEDLs' node 0 alone, with `tweak` applied.
struct LoneNode : testing::Test {
    std::unique_ptr<ForgeDirectory> files;
    Cluster cluster;
    // Borrowed from the cluster and null until start() has run.
    Controller *c = nullptr;

    // Takes the place of SetUp because the tests differ in their MEDL changes, which must be in
    // place when the cluster is built. A test calls it once, before it touches c.
    void start(const std::function<void(MedlTable *)> &tweak = {})
    {
        files = std::make_unique<ForgeDirectory>("");
        ASSERT_TRUE(files->ok());
        build_cluster(cluster, 1, {}, tweak);
        c = cluster.node[0];
    }
    // The simulation is cleaned up first, so the directory outlives it.
    void TearDown() override
    {
        sim_cleanup();
        files.reset();
    }
};

// A guardian window that opens at the listen request and stays open for
// 65535 us, so that every cold start attempt of a lone node may go out.
void open_listen_window(MedlTable *medl)
{
    medl->implementation_params.listen_cold_start_period_params = {6, 0, 65535, 0, 0};
}

struct ColdStartSend {
    double time;
    int channel;
};

TEST_F(LoneNode, ColdStartFramesAlternateBetweenTheChannels)
{
    start(open_listen_window);
    std::vector<ColdStartSend> sends;
    // Holds what the previous step saw on each channel. A frame occupies its channel over a span
    // of time, so only the change from idle to busy is recorded as a send.
    bool on_air[2] = {false, false};
    cluster.after_step = [&] {
        for (int k = 0; k < 2; ++k) {
            const bool now = cluster.channel[k]->busy && cluster.channel[k]->sender == c;
            if (now && !on_air[k])
                sends.push_back({sim_time(), k});
            on_air[k] = now;
        }
    };
    run_until(cluster, 5000.0);
    ASSERT_GE(sends.size(), 4u);
    // The first attempt comes near 1600 and the others follow 800 apart: 2400, 3200, 4000 and 4800
    // on channels 1, 0, 1 and 0. Five attempts fit before 5000; the test asks for at least four.
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].channel, int(i % 2)) << "attempt " << i;
        if (i > 0) {
            EXPECT_NEAR(sends[i].time - sends[i - 1].time, 800.0, 0.01) << "one round plus the timeout apart";
        }
    }
    EXPECT_NEAR(sends[0].time, 1600.0, 0.01) << "the listen timeout: two rounds";
    EXPECT_EQ(cni_get_cold_start_count(&c->cni), sends.size());
    EXPECT_EQ(c->internal_state, ControllerState::COLDSTART);
}

TEST_F(LoneNode, AfterMaxColdStartEntryAttemptsTheNodeListensWithoutTimeout)
{
    // start() takes a single tweak, so this one calls open_listen_window itself. Without the open
    // window the attempts might not go out on a channel.
    start([](MedlTable *medl) {
        open_listen_window(medl);
        medl->controller_cfg_params.max_cold_start_entry = 3;
    });
    // With the timing of the test above the three attempts are over by about 3200, so the node has
    // had ample time to fall back to LISTEN and stay there.
    run_until(cluster, 20000.0);
    EXPECT_EQ(c->internal_state, ControllerState::LISTEN);
    EXPECT_EQ(cni_get_cold_start_count(&c->cni), 3u);
    // A pending timeout would show as a planned process. PASSIVE means that only a wake from
    // outside, such as an arriving frame, can move the node on.
    EXPECT_EQ(state(c->process), PASSIVE) << "waiting for a frame without a timeout";
    EXPECT_EQ(cluster.channel[0]->receiver_count, 1u);
}

TEST_F(LoneNode, WithoutTheColdStartFlagANodeNeverLeavesListen)
{
    start([](MedlTable *medl) { medl->controller_cfg_params.cf = 0; });
    // More than thirty listen timeouts of 1600 each, so a cold start at a later timeout would show
    // up as well.
    run_until(cluster, 50000.0);
    EXPECT_EQ(c->internal_state, ControllerState::LISTEN);
    EXPECT_EQ(cni_get_cold_start_count(&c->cni), 0u);
    EXPECT_EQ(state(c->process), PASSIVE);
}

TEST_F(LoneNode, DownloadWrittenByTheHostInListenFreezesWithStateError)
{
    // Clearing cf keeps the node in LISTEN, so whatever moves it below comes from the host's
    // write.
    start([](MedlTable *medl) { medl->controller_cfg_params.cf = 0; });
    run_until(cluster, 100.0);
    ASSERT_EQ(c->internal_state, ControllerState::LISTEN);
    cni_set_protocol_state(&c->cni, uint32_t(ControllerState::DOWNLOAD));
    cni_write_await_command(&c->cni, CNI_ON); // wakes the listening controller; its pass ends
    // Stops at the first sight of the error. The host switches the node on again soon after, and
    // the INIT that follows would clear the flag before it could be checked.
    run_until(cluster, 200.0, [&] { return cni_get_state_error(&c->cni) == 1; });
    EXPECT_EQ(cni_get_state_error(&c->cni), 1u);
    EXPECT_TRUE(visited(cluster, 0, ControllerState::FREEZE));
    EXPECT_EQ(c->internal_state, ControllerState::FREEZE);
    EXPECT_EQ(cni_get_controller_on(&c->cni), 0u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_PROTOCOL_ERROR), 1u);
    EXPECT_EQ(cni_get_ready_indicator(&c->cni), 0u);
    EXPECT_EQ(cni_get_sync_indicator(&c->cni), 0u);

    // The host switches it on again: INIT clears the error and the enables.
    cni_set_interrupt_enable(&c->cni, INTERRUPT_MODE_CHANGE, 1);
    run_until(cluster, 1000.0);
    EXPECT_EQ(c->internal_state, ControllerState::LISTEN);
    EXPECT_EQ(cni_get_state_error(&c->cni), 0u);
    // The enable bit was set after the freeze, so reading 0 shows that INIT has run since then.
    EXPECT_EQ(cni_get_interrupt_enable(&c->cni, INTERRUPT_MODE_CHANGE), 0u);
    EXPECT_EQ(cni_get_ready_indicator(&c->cni), 10u);
}

TEST_F(LoneNode, ANodeThatFindsAChannelBusyWaitsAHundredMacroticksAndTriesAgain)
{
    start();
    // Clears the transmit hook so that the send of the hand-made node below does not depend on it.
    channel_may_transmit = nullptr;
    Controller *other = create_controller("CONT09");
    other->medl.controller_cfg_params.c_state_length = 15; // a 264-bit frame: 129.7 us on the channel
    build_cold_start_frame(other, 0);
    // Sent at the start of the run, the frame keeps channel 0 busy until about 130. The tries at 0
    // and 100 fall into that time, the one at 200 does not; the checks at 50, 150 and 250 lie
    // between the tries.
    ASSERT_EQ(channel_send(cluster.channel[0], other, &other->channel_buffer[0], end_of_transmission), 0);
    // Adds up both channels, because a node that finds channel 0 busy must let go of the idle
    // channel 1 too.
    auto attached = [&] { return cluster.channel[0]->receiver_count + cluster.channel[1]->receiver_count; };
    run_until(cluster, 50.0);
    EXPECT_EQ(c->internal_state, ControllerState::LISTEN);
    EXPECT_EQ(attached(), 0u) << "detached from both";
    run_until(cluster, 150.0);
    EXPECT_EQ(attached(), 0u) << "the second try at 100 found the channel still busy";
    run_until(cluster, 250.0);
    EXPECT_EQ(attached(), 2u) << "the third try at 200 attached to both";
}

// Four default nodes, in STARTUP at 10 ms.
struct RunningCluster : testing::Test {
    std::unique_ptr<ForgeDirectory> files;
    Cluster cluster;
    // The ten milliseconds are simulated anew for each test, so the times in the test bodies count
    // from 10000 and not from 0.
    void SetUp() override
    {
        files = std::make_unique<ForgeDirectory>("");
        ASSERT_TRUE(files->ok());
        build_cluster(cluster, 4, {});
        run_until(cluster, 10000.0);
    }
    void TearDown() override
    {
        sim_cleanup();
        files.reset();
    }
};

TEST_F(RunningCluster, FreezeWrittenByTheHostWithControllerOnRestartsThroughInit)
{
    Controller *c = cluster.node[2];
    ASSERT_EQ(c->internal_state, ControllerState::STARTUP);
    // A marker for INIT, which clears the enables; the bit is read back after the restart.
    cni_set_interrupt_enable(&c->cni, INTERRUPT_MODE_CHANGE, 1);
    // Once true it stays true. Looking only at the end would miss a controller_on that was cleared
    // and set again by the host in between.
    bool switched_off = false;
    cluster.after_step = [&] { switched_off = switched_off || cni_get_controller_on(&c->cni) != CNI_ON; };
    // Remembers the end of the trace, so that trace[before] is the first entry made after the
    // host's write. FREEZE and INIT are left again within the same pass and so do not appear
    // there.
    const size_t before = cluster.trace.size();
    cni_set_protocol_state(&c->cni, uint32_t(ControllerState::FREEZE));
    run_until(cluster, 10400.0);
    EXPECT_FALSE(switched_off) << "adopting FREEZE does not write controller_on";
    ASSERT_GT(cluster.trace.size(), before);
    EXPECT_EQ(cluster.trace[before].state, ControllerState::LISTEN) << "FREEZE, INIT and LISTEN in one pass";
    EXPECT_EQ(cni_get_interrupt_enable(&c->cni, INTERRUPT_MODE_CHANGE), 0u) << "INIT ran";
    // Allows up to 4800 for the node to integrate and be acknowledged as a member, and stops as
    // soon as the membership is full.
    run_until(cluster, 10400.0 + 3 * 1600.0, [&] { return full_membership(cluster); });
    EXPECT_TRUE(full_membership(cluster));
}

TEST_F(RunningCluster, ANodeMovedFromPassiveToAwaitIsFrozenByItsWatchdog)
{
    Controller *c = cluster.node[1];
    // With its host no longer answering the life-sign, the node drops to PASSIVE, one of the
    // states from which AWAIT is permitted.
    cluster.host[1]->answering = false;
    run_until(cluster, 11000.0);
    ASSERT_EQ(c->internal_state, ControllerState::PASSIVE);
    cni_set_protocol_state(&c->cni, uint32_t(ControllerState::AWAIT));
    run_until(cluster, 11400.0, [&] { return c->internal_state == ControllerState::AWAIT; });
    ASSERT_EQ(c->internal_state, ControllerState::AWAIT);
    // The guardian armed at the last ba slot would fail first (its request
    // is never dropped in AWAIT); silence it to watch the watchdog alone.
    process_stop(c->bus_guardian->process);
    run_until(cluster, 16000.0, [&] { return c->internal_state == ControllerState::FREEZE; });
    EXPECT_EQ(c->internal_state, ControllerState::FREEZE);
    EXPECT_EQ(cni_get_watchdog_error(&c->cni), 1u) << "the armed watchdog expired in AWAIT";
    // Rules out the other way into FREEZE, so the freeze is the watchdog's work.
    EXPECT_EQ(cni_get_bus_guardian_error(&c->cni), 0u);
}

// ---- integration from LISTEN, on hand-made frames ----------------------------------------

// Node 0's frame of the slot at position 0 in `mode`, received by node 1,
// which is listening (INIT done) and had the reception begin now.
struct Integration : SlotTest {
    // Prepares one reception without using the channel. build_cold_start_frame serves for all the
    // modes here, as it makes an I-frame that carries node 0's C-state, whatever mode that holds.
    void frame_in(uint32_t mode)
    {
        place(node[0], ControllerState::APPLICATION, mode, 0);
        // The frame must show node 1 as no member; after integration node 1 finds its own flag 0
        // in the adopted C-state.
        cstate_set_membership(cs(node[0]), 1, 0);
        build_cold_start_frame(node[0], 0);
        node[1]->channel_buffer[0] = node[0]->channel_buffer[0];
        // A freshly built frame has RECEPTION_NONE, so the copy is marked complete by hand, as an
        // undisturbed reception would leave it.
        frame_set_reception_status(&node[1]->channel_buffer[0], RECEPTION_COMPLETE);
        node[1]->reception_start_time[0] = sim_time();
        ASSERT_TRUE(frame_check_i_frame(&node[1]->channel_buffer[0]));
        // Confirms the precondition of integrate_from_listen; a second frame_in in the same test
        // therefore needs a node that is still listening.
        ASSERT_EQ(node[1]->internal_state, ControllerState::LISTEN);
    }
};

// mode_after differs from frame_mode in one case: a cold start frame carries mode 0 and the node
// continues in mode 1.
struct IntegrationCase {
    uint32_t frame_mode;
    bool host_alive;
    ControllerState after;
    uint32_t mode_after;
};

class IntegrationByMode : public Integration, public testing::WithParamInterface<IntegrationCase> {};

TEST_P(IntegrationByMode, AdoptsTheCStateAndTheClock)
{
    const IntegrationCase k = GetParam();
    frame_in(k.frame_mode);
    if (k.host_alive)
        answer_life_sign(node[1]);
    // Set beforehand, so that the 0 expected below proves that integration clears the sender's
    // silent flag.
    cni_set_silent_slot(&node[1]->cni, 0, 1);
    integrate_from_listen(node[1], 0);
    Controller *c = node[1];
    EXPECT_EQ(c->internal_state, k.after);
    EXPECT_EQ(cstate_get_mode(cs(c)), k.mode_after);
    EXPECT_EQ(cni_get_local_time_low(&c->cni), 1000u) << "the frame's global time at its reception start";
    // The slot is 200 macroticks long: 1000 + 200 = 1200, and the position moves from 0 to 1. The
    // local time above still shows 1000 because no simulated time has passed since the reception
    // began.
    EXPECT_EQ(cstate_get_global_time(cs(c)), 1200u) << "then the slot is left";
    EXPECT_EQ(cstate_get_medl_position(cs(c)), 1u);
    EXPECT_EQ(cstate_get_membership(cs(c), 0), 1u);
    EXPECT_EQ(cstate_get_membership(cs(c), 1), 0u);
    EXPECT_EQ(cni_get_silent_slot(&c->cni, 0), 0u);
    EXPECT_EQ(cni_get_sync_indicator(&c->cni), 10u);
    // The frame used for integration already counts as an agreed slot, so the counters are not all
    // zero at the node's next own slot.
    EXPECT_EQ(cni_get_agreed_slots(&c->cni), 1u);
    EXPECT_TRUE(c->first_arm);
    EXPECT_TRUE(c->role_parameters);
    EXPECT_EQ(c->bus_guardian->state, BG_ARMED);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MODE_CHANGE), 1u);
    EXPECT_EQ(cni_get_interrupt_status(&c->cni, INTERRUPT_MEMBERSHIP_CHANGE), 1u);
}

// Modes 2..30 integrate PASSIVE whatever the host; mode 1 (and a cold start
// frame's mode 0) READY; any other mode by the host life-sign.
INSTANTIATE_TEST_SUITE_P(Modes, IntegrationByMode,
                         testing::Values(IntegrationCase{1, false, ControllerState::READY, 1},
                                         IntegrationCase{0, false, ControllerState::READY, 1},
                                         IntegrationCase{3, true, ControllerState::PASSIVE, 3},
                                         IntegrationCase{2, false, ControllerState::PASSIVE, 2},
                                         IntegrationCase{31, true, ControllerState::READY, 31},
                                         IntegrationCase{31, false, ControllerState::PASSIVE, 31}));

TEST_F(Integration, ANodeWithAMultiplexIdIgnoresAColdStartFrame)
{
    // Mode 0 makes this a cold start frame. The checks below show that refusing it leaves the
    // state, the sync indicator and the counters untouched.
    frame_in(0);
    node[1]->node_logical_name.multiplex_id = 1;
    integrate_from_listen(node[1], 0);
    EXPECT_EQ(node[1]->internal_state, ControllerState::LISTEN);
    EXPECT_EQ(cni_get_sync_indicator(&node[1]->cni), 0u);
    EXPECT_EQ(cni_get_agreed_slots(&node[1]->cni), 0u);
    EXPECT_FALSE(node[1]->first_arm);

    frame_in(1); // a running cluster's frame is fine
    integrate_from_listen(node[1], 0);
    EXPECT_EQ(node[1]->internal_state, ControllerState::READY);
}

TEST_F(SlotTest, ColdStartIsAllowedByCfAndTheAttemptLimit)
{
    Controller *c = node[0];
    EXPECT_TRUE(cold_start_allowed(c));
    // A count of 1 is below the limit of 2 and passes, a count of 2 is not. A limit of 0 means no
    // limit, which is why the same count of 2 passes again below; with cf 0 the answer is no
    // whatever the count.
    c->medl.controller_cfg_params.max_cold_start_entry = 2;
    cni_set_cold_start_count(&c->cni, 1);
    EXPECT_TRUE(cold_start_allowed(c));
    cni_set_cold_start_count(&c->cni, 2);
    EXPECT_FALSE(cold_start_allowed(c));
    c->medl.controller_cfg_params.max_cold_start_entry = 0;
    EXPECT_TRUE(cold_start_allowed(c));
    c->medl.controller_cfg_params.cf = 0;
    EXPECT_FALSE(cold_start_allowed(c));
}

} // namespace
