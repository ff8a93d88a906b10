// The bus guardian on the kernel in simulated time: window timing, the
// error codes, requests, and the channels' question to the sender's
// guardian.
#include <ostream>
#include <vector>

#include "ttpc/tests/ctrl_support.h"

using namespace ctrl_test;

namespace {

struct Sample {
    double time;
    int state;
    uint32_t window_open;
    bool operator==(const Sample &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Sample &s)
{
    return os << "(" << s.time << ", " << s.state << ", " << s.window_open << ")";
}

struct GuardianTest : ControllerTest {
    BusGuardian *g = nullptr;
    std::vector<Sample> trace;
    BusGuardianParams params{};

    void SetUp() override
    {
        ControllerTest::SetUp();
        g = controller->bus_guardian;
        controller->internal_state = ControllerState::STARTUP;
        cni_set_controller_on(cni, CNI_ON);
        params = {50, 10, 30, 100, 0}; // arm phase, slot offset, slot duration, remaining round
        trace.clear();
        run_until(0.0); // the guardian's first step: it waits in BG_CONFIG
    }

    // Every change of the guardian's state or window bit, with its time.
    void run(double until)
    {
        if (trace.empty())
            trace.push_back({sim_time(), g->state, g->window_open});
        run_until(until, [this] {
            const Sample s{sim_time(), g->state, g->window_open};
            if (trace.empty() || trace.back().state != s.state || trace.back().window_open != s.window_open)
                trace.push_back(s);
        });
    }

    void load() { load_guardian_params(g, &params); }
    void expect_failed(int code, int in_state)
    {
        EXPECT_TRUE(g->failed);
        EXPECT_EQ(g->state, BG_NODE_FAILURE);
        EXPECT_EQ(g->error_code, uint32_t(code));
        EXPECT_EQ(g->error_state, uint32_t(in_state));
        EXPECT_EQ(g->window_open, 0u);
        EXPECT_EQ(g->transmit_request, 0u);
        EXPECT_EQ(cni_get_bus_guardian_error(cni), 1u);
        EXPECT_EQ(internal(), ControllerState::FREEZE);
        EXPECT_EQ(cni_get_controller_on(cni), 0u);
    }
};

} // namespace

TEST(BusGuardianLook, LabelsAndColours)
{
    struct Case {
        const char *label;
        uint8_t r, g, b;
    };
    const Case cases[] = {{"Init", 192, 192, 192},  {"Conf", 192, 192, 192}, {"Arm", 64, 192, 255},
                          {"St.Tim", 255, 255, 0},  {"Enab.", 0, 255, 0},    {"Dis.", 255, 176, 0},
                          {"N.Fail", 255, 0, 0}};
    for (uint32_t s = 0; s < 7; ++s) {
        EXPECT_STREQ(bus_guardian_state_label(s), cases[s].label);
        const BgColour c = bus_guardian_state_colour(s);
        EXPECT_EQ(c.red, cases[s].r);
        EXPECT_EQ(c.green, cases[s].g);
        EXPECT_EQ(c.blue, cases[s].b);
    }
    EXPECT_STREQ(bus_guardian_state_label(7), "");
}

TEST_F(GuardianTest, LoadingArmsWithoutWaking)
{
    EXPECT_STREQ(bus_guardian_state_label(g->state), "Conf");
    params = {0x12345, -1, 7, 8, 0}; // masked to 16 bits
    load();
    EXPECT_EQ(g->state, BG_ARMED);
    EXPECT_EQ(g->arm_phase, 0x2345u);
    EXPECT_EQ(g->slot_offset, 0xffffu);
    EXPECT_EQ(g->channel_mask, 3u);
    EXPECT_EQ(g->configuring, 0u);
    // A passive guardian stays passive: no arm phase runs out.
    run(100000.0);
    EXPECT_EQ(state(g->process), PASSIVE);
    EXPECT_EQ(g->state, BG_ARMED);
    EXPECT_FALSE(g->failed);
}

TEST_F(GuardianTest, WindowOpensAfterTheOffsetAndClosesAfterTheDuration)
{
    load();
    at(20.0, [this] { EXPECT_EQ(guardian_request(g, 1), 0); });
    at(45.0, [this] {
        EXPECT_TRUE(may_transmit(g, 0));
        EXPECT_TRUE(may_transmit(g, 1));
        EXPECT_FALSE(may_transmit(g, 2));
        EXPECT_EQ(guardian_request(g, 0), 0); // dropped inside the window
    });
    run(200.0);
    const std::vector<Sample> expected = {
        {0.0, BG_ARMED, 0},   {20.0, BG_START_TIMING, 0}, {30.0, BG_ENABLED, 1},
        {60.0, BG_DISABLED, 0}, {160.0, BG_ARMED, 0},
    };
    EXPECT_EQ(trace, expected);
    EXPECT_FALSE(g->failed);
}

TEST_F(GuardianTest, SlotOffsetZeroOpensAtOnce)
{
    params.bg_slot_offset = 0;
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(35.0, [this] { guardian_request(g, 0); });
    run(100.0);
    const std::vector<Sample> expected = {{0.0, BG_ARMED, 0}, {20.0, BG_ENABLED, 1}, {50.0, BG_DISABLED, 0}};
    EXPECT_EQ(trace, expected);
    EXPECT_FALSE(g->failed);
}

TEST_F(GuardianTest, MissedArmPhaseFailsWithCode4)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(45.0, [this] { guardian_request(g, 0); });
    run(209.0); // armed again at 160
    EXPECT_EQ(g->state, BG_ARMED);
    run(211.0);
    // No new request within the arm phase after the remaining round.
    expect_failed(BG_ERROR_NO_REQUEST, BG_ARMED);
    EXPECT_EQ(trace.back(), (Sample{210.0, BG_NODE_FAILURE, 0}));
    EXPECT_EQ(cni_get_interrupt_status(cni, INTERRUPT_PROTOCOL_ERROR), 1u);
}

TEST_F(GuardianTest, RequestInStartTimingFailsWithCode3)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(25.0, [this] {
        ASSERT_EQ(g->state, BG_START_TIMING);
        g->transmit_request = 0; // a request word that reads 0 here
        EXPECT_EQ(guardian_request(g, 1), 1);
    });
    run(100.0);
    expect_failed(BG_ERROR_NOT_ARMED, BG_START_TIMING);
}

TEST_F(GuardianTest, RequestWhileDisabledFailsWithCode3)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(40.0, [this] { guardian_request(g, 0); });
    at(100.0, [this] { EXPECT_EQ(guardian_request(g, 1), 1); }); // too early
    run(120.0);
    expect_failed(BG_ERROR_NOT_ARMED, BG_DISABLED);
}

TEST_F(GuardianTest, RequestStillRaisedAtTheCloseFailsWithCode6)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    run(59.0);
    EXPECT_EQ(g->state, BG_ENABLED);
    run(61.0);
    // The window closes first, then the raised request fails the guardian.
    expect_failed(BG_ERROR_WINDOW, BG_DISABLED);
    EXPECT_EQ(trace.back(), (Sample{60.0, BG_NODE_FAILURE, 0}));
}

TEST_F(GuardianTest, DropAfterTheWindowFailsWithCode6)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(59.0, [this] { g->transmit_request = 0; }); // (dropped without a check)
    at(70.0, [this] {
        g->transmit_request = 1;
        EXPECT_EQ(guardian_request(g, 0), 1);
    });
    run(100.0);
    expect_failed(BG_ERROR_WINDOW, BG_DISABLED);
}

TEST_F(GuardianTest, RaisingTwiceReportsAnErrorWithoutFailing)
{
    load();
    at(20.0, [this] {
        EXPECT_EQ(guardian_request(g, 1), 0);
        EXPECT_EQ(guardian_request(g, 1), 1);
    });
    at(45.0, [this] {
        EXPECT_EQ(guardian_request(g, 0), 0);
        EXPECT_EQ(guardian_request(g, 0), 0); // dropping twice is no error
    });
    run(100.0);
    EXPECT_FALSE(g->failed);
    EXPECT_EQ(g->state, BG_DISABLED);
}

TEST_F(GuardianTest, RequestWithoutParametersFailsWithCode5)
{
    EXPECT_EQ(guardian_request(g, 1), 1);
    expect_failed(BG_ERROR_NO_CHANNEL, BG_CONFIG);
}

TEST_F(GuardianTest, DropDuringTheArmPhaseIsReportedOnce)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(45.0, [this] { guardian_request(g, 0); });
    at(170.0, [this] { // armed since 160, its arm phase runs until 210
        g->transmit_request = 1; // a request the guardian has not seen
        EXPECT_EQ(guardian_request(g, 0), 1);
    });
    run(300.0);
    // The end of the arm phase at 210 adds no second failure.
    expect_failed(BG_ERROR_WINDOW, BG_ARMED);
    EXPECT_EQ(trace.back(), (Sample{170.0, BG_NODE_FAILURE, 0}));
}

TEST_F(GuardianTest, LoadAndRequestRestartAFailedGuardian)
{
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    run(65.0); // failed with code 6 at 60
    ASSERT_TRUE(g->failed);
    at(70.0, [this] {
        load();
        EXPECT_EQ(guardian_request(g, 1), 0);
    });
    run(85.0);
    EXPECT_FALSE(g->failed);
    EXPECT_EQ(g->state, BG_ENABLED);
    EXPECT_EQ(trace.back(), (Sample{80.0, BG_ENABLED, 1}));
}

TEST_F(GuardianTest, DriftScalesEveryWaitOfAGuardianOnItsOwnTiming)
{
    g->delay = guardian_delay;
    g->drift = 0.5;
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(40.0, [this] { guardian_request(g, 0); });
    run(400.0);
    // d(x) = 1.5 x: offset 15, duration 45, remaining round 150, arm phase 75.
    const std::vector<Sample> expected = {{0.0, BG_ARMED, 0},     {20.0, BG_START_TIMING, 0}, {35.0, BG_ENABLED, 1},
                                          {80.0, BG_DISABLED, 0}, {230.0, BG_ARMED, 0},      {305.0, BG_NODE_FAILURE, 0}};
    EXPECT_EQ(trace, expected);
}

// A controller's guardian counts macroticks of the controller's clock (q =
// 20 microticks, 25 of them a microsecond at drift 0.25: 0.8 us a
// macrotick), and a correction step of the clock moves the end of its wait.
TEST_F(GuardianTest, CountsMacroticksOfTheControllersClockAndFollowsItsSteps)
{
    set_clock_drift(controller, 0.25);
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(40.0, [this] { guardian_request(g, 0); });
    at(45.0, [this] { guardian_clock_moved(g, 4.0); }); // the clock stepped 4 us ahead
    run(400.0);
    // offset 8, duration 24 (ends at 52, moved to 48), remaining round 80,
    // arm phase 40.
    const std::vector<Sample> expected = {{0.0, BG_ARMED, 0},     {20.0, BG_START_TIMING, 0}, {28.0, BG_ENABLED, 1},
                                          {48.0, BG_DISABLED, 0}, {128.0, BG_ARMED, 0},      {168.0, BG_NODE_FAILURE, 0}};
    EXPECT_EQ(trace, expected);
}

TEST_F(GuardianTest, ChannelsAskTheSendersGuardian)
{
    Channel *channel = channel_create("CH1");
    channel_set_index(channel, 0);
    channel_set_blocked_callback(channel, guardian_violation);
    attach_channel(controller, channel, 0);
    load();
    at(10.0, [this, channel] {
        // Window closed: the channel refuses and the controller freezes.
        EXPECT_EQ(channel_send(channel, controller, &controller->channel_buffer[0], end_of_transmission), 1);
        EXPECT_EQ(cni_get_bus_guardian_error(cni), 1u);
        EXPECT_FALSE(g->failed);
    });
    run(20.0);
    EXPECT_EQ(internal(), ControllerState::FREEZE);
}

TEST_F(GuardianTest, EndOfTransmissionDropsTheRequest)
{
    Channel *channel = channel_create("CH1");
    channel_set_index(channel, 0);
    channel_set_blocked_callback(channel, guardian_violation);
    params.bg_slot_duration = 100;
    load();
    at(20.0, [this] { guardian_request(g, 1); });
    at(35.0, [this, channel] {
        ASSERT_TRUE(guardian_permits(controller, 0));
        controller->channel_buffer[0] = Frame{};
        frame_set_frame_type(&controller->channel_buffer[0], FRAME_TYPE_I);
        frame_set_payload_length(&controller->channel_buffer[0], 3);
        EXPECT_EQ(channel_send(channel, controller, &controller->channel_buffer[0], end_of_transmission), 0);
    });
    run(200.0);
    EXPECT_FALSE(g->failed);
    EXPECT_EQ(g->transmit_request, 0u);
    EXPECT_EQ(cni_get_bus_guardian_error(cni), 0u);
}
