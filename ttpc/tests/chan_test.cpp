/*
 * Exercises a broadcast channel against the simulation kernel, with plain records standing in for
 * controllers. Each test attaches receivers, starts a transmission from node 0 and steps the
 * kernel until its calendar is empty; the callbacks append to one shared log, which is then
 * compared in order and in time. Receivers must be attached before the send, since a busy channel
 * refuses them. The received buffers are finally judged by `frame_result`, which depends on the
 * receiver's own C-state as well as on the frame.
 */
#include "ttpc/fp1chan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/dorval.h"
#include "ttpc/sl1func.h"

namespace {

// Stand-ins for controllers: a receive buffer per node and a log of every
// callback, as a controller's reception callback would see them.
struct Node {
    Frame buffer; // the node's frame record for the channel
    CState cstate;
};

// Controller pointers here are only disguised `Node` addresses, so `node_of` is valid only for
// pointers made by `as_controller`. The highest index in use is 65, in the capacity test.
Node nodes[70];
Controller *as_controller(int i) { return reinterpret_cast<Controller *>(&nodes[i]); }
int node_of(Controller *c) { return int(reinterpret_cast<Node *>(c) - nodes); }

// Callbacks without a frame log phase -1 and zeros. The defaulted comparison compares times
// exactly, with no tolerance.
struct Event {
    std::string what;
    int node;
    int phase;
    uint32_t reception_status;
    uint32_t collision;
    double time;
    bool operator==(const Event &) const = default;
};
std::vector<Event> events;
bool guardian_open = true;

// The copy comes first, so the corrupted mark set at the start phase lasts until the end phase
// overwrites it with the final frame. A transmission that never completes therefore leaves the
// buffer corrupted. The log takes the status from `frame`, not from the buffer, which is why a
// start is logged with 2 while the buffer holds 1.
void receive(Controller *receiver, uint32_t, int phase, const Frame *frame)
{
    Node *node = reinterpret_cast<Node *>(receiver);
    node->buffer = *frame;
    if (phase == CHANNEL_PHASE_START)
        frame_set_reception_status(&node->buffer, RECEPTION_CORRUPTED);
    events.push_back({"rx", node_of(receiver), phase, frame_get_reception_status(frame), frame_get_collision(frame),
                      sim_time()});
}

void end_of_transmission(Controller *sender)
{
    events.push_back({"end", node_of(sender), -1, 0, 0, sim_time()});
}

void blocked(Controller *sender)
{
    events.push_back({"blocked", node_of(sender), -1, 0, 0, sim_time()});
}

// The value is 15625/512, which a double holds exactly, so the event times can be tested for
// equality.
constexpr double N_FRAME_4_BYTES = 30.517578125; // 56 bits + 8

class ChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        sim_init();
        std::memset(nodes, 0, sizeof nodes);
        events.clear();
        guardian_open = true;
        // The lambda reads the global on each call, so a test can change the guardian's answer
        // between the start and the end of a transmission.
        channel_may_transmit = [](Controller *, uint32_t) { return guardian_open; };
        channel = channel_create("CH1");
        channel_set_index(channel, 0);
        channel_set_blocked_callback(channel, blocked);
        // Node 0 sends an N-frame of 4 bytes with its C-state.
        Frame *f = &nodes[0].buffer;
        // The length field is one less than the number of bytes: 3 goes with the four bytes 0x20
        // to 0x23.
        frame_set_payload_length(f, 3);
        for (int i = 0; i < 4; ++i)
            frame_set_byte(f, i, uint32_t(0x20 + i));
        cstate_set_global_time(nodes[0].cstate.words, 800);
        // The CRC comes last because it covers the C-state; changing the global time afterwards
        // would make the check fail.
        frame_set_crc(f, frame_crc(f, nodes[0].cstate.words, 3));
    }
    void TearDown() override
    {
        // The hook is a global that outlives the fixture, so it is cleared here.
        channel_may_transmit = nullptr;
        sim_cleanup();
    }
    void attach(int node)
    {
        // Sharing node 0's C-state lets the receiver compute the sender's CRC. A failed ASSERT
        // below leaves only this helper, not the calling test.
        nodes[node].cstate = nodes[0].cstate;
        ASSERT_EQ(channel_attach(channel, as_controller(node), &nodes[node].buffer, receive), 0);
    }
    int send(int node) { return channel_send(channel, as_controller(node), &nodes[node].buffer, end_of_transmission); }
    // Runs the kernel until the calendar is empty.
    void run()
    {
        // Stepping ends when nothing is planned, which the kernel records as an error; taking it
        // keeps it from lingering.
        while (sim_step()) {
        }
        KernelError e;
        take_error(&e); // the empty calendar
    }
    Channel *channel = nullptr;
};

TEST_F(ChannelTest, RecordLayoutAndProcessName)
{
    frame_set_crc(&channel->frame, 0xBEEF);
    EXPECT_EQ(*channel_word(channel, 75), 0xBEEFu);
    channel_set_index(channel, 1);
    EXPECT_EQ(*channel_word(channel, 0), 1u);
    EXPECT_STREQ(channel->process->name, "CH1");
    EXPECT_EQ(state(channel->process), NEW_PASSIVE);
}

TEST_F(ChannelTest, FrameReachesEveryReceiverAfterItsTransmissionTime)
{
    attach(1);
    attach(2);
    ASSERT_EQ(send(0), 0);
    EXPECT_EQ(channel->busy, 1u);
    run();
    const std::vector<Event> expected = {
        {"rx", 1, 0, 2, 0, 0.0},
        {"rx", 2, 0, 2, 0, 0.0},
        {"rx", 1, 1, 2, 0, N_FRAME_4_BYTES},
        {"rx", 2, 1, 2, 0, N_FRAME_4_BYTES},
        {"end", 0, -1, 0, 0, N_FRAME_4_BYTES},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(channel->busy, 0u);
    // A completed transmission empties the receiver list, so a node has to attach again for each
    // frame.
    EXPECT_EQ(channel->receiver_count, 0u);
    EXPECT_EQ(frame_get_reception_status(&channel->frame), 0u);
    EXPECT_EQ(frame_result(&nodes[1].buffer, nodes[1].cstate.words, 3), 8);
    // A receiver whose C-state differs computes another CRC.
    cstate_set_global_time(nodes[2].cstate.words, 801);
    // Node 2 now holds time 801 against the sender's 800, so the same intact frame gives 4 instead
    // of 8.
    EXPECT_EQ(frame_result(&nodes[2].buffer, nodes[2].cstate.words, 3), 4);
}

TEST_F(ChannelTest, SecondSendCollidesAndCorruptsTheFirstFrame)
{
    attach(1);
    ASSERT_EQ(send(0), 0);
    nodes[3].buffer = nodes[0].buffer;
    EXPECT_EQ(send(3), 1);
    run();
    // Three events mean that the colliding sender gets no end callback of its own, and the first
    // transmission still ends at its original time.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Event{"rx", 1, 1, 1, 1, N_FRAME_4_BYTES}));
    EXPECT_EQ(events[2], (Event{"end", 0, -1, 0, 0, N_FRAME_4_BYTES}));
    // Status 1 with the collision flag gives 3; status 1 without it gives 2, as the abort test
    // shows.
    EXPECT_EQ(frame_result(&nodes[1].buffer, nodes[1].cstate.words, 3), 3);
    EXPECT_EQ(frame_get_collision(&channel->frame), 0u); // cleared with the transmission
}

TEST_F(ChannelTest, GuardianRefusalAtTheStartTransmitsNothing)
{
    attach(1);
    guardian_open = false;
    EXPECT_EQ(send(0), 1);
    EXPECT_EQ(channel->busy, 0u);
    EXPECT_EQ(state(channel->process), NEW_PASSIVE);
    run();
    EXPECT_EQ(events, (std::vector<Event>{{"blocked", 0, -1, 0, 0, 0.0}}));
    EXPECT_EQ(channel->receiver_count, 1u);
}

TEST_F(ChannelTest, GuardianClosingDuringTheTransmissionDropsTheFrame)
{
    attach(1);
    ASSERT_EQ(send(0), 0);
    // The guardian is asked again when the transmission time is over. A refusal then replaces both
    // the end-phase reception and the sender's end callback with the blocked callback.
    guardian_open = false;
    run();
    const std::vector<Event> expected = {
        {"rx", 1, 0, 2, 0, 0.0},
        {"blocked", 0, -1, 0, 0, N_FRAME_4_BYTES},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(frame_result(&nodes[1].buffer, nodes[1].cstate.words, 3), 2); // corrupted since its start
    EXPECT_EQ(channel->busy, 0u);
    EXPECT_EQ(channel->receiver_count, 1u); // receivers stay attached
    EXPECT_EQ(frame_get_reception_status(&channel->frame), 0u);
}

TEST_F(ChannelTest, AbortEndsTheTransmissionAtOnceWithACorruptedFrame)
{
    attach(1);
    ASSERT_EQ(send(0), 0);
    channel_abort(channel, as_controller(1)); // not the sender: ignored
    EXPECT_EQ(channel->busy, 1u);
    // The abort delivers the end phase and the sender's callback at time 0.0 and takes the process
    // off the calendar, so the later run adds no events.
    channel_abort(channel, as_controller(0));
    EXPECT_EQ(channel->busy, 0u);
    EXPECT_FALSE(process_is_planned(channel->process));
    run();
    const std::vector<Event> expected = {
        {"rx", 1, 0, 2, 0, 0.0},
        {"rx", 1, 1, 1, 0, 0.0},
        {"end", 0, -1, 0, 0, 0.0},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(frame_result(&nodes[1].buffer, nodes[1].cstate.words, 3), 2);
    channel_abort(channel, as_controller(0)); // idle: ignored
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(ChannelTest, ReceiverAttachingWhileBusyIsNotAttached)
{
    attach(1);
    ASSERT_EQ(send(0), 0);
    // The late node gets a copy of the frame marked corrupted, but no callback, so its result
    // stays 2 even after the transmission ends well.
    EXPECT_EQ(channel_attach(channel, as_controller(2), &nodes[2].buffer, receive), 1);
    EXPECT_EQ(frame_get_reception_status(&nodes[2].buffer), 1u);
    EXPECT_EQ(frame_get_payload_length(&nodes[2].buffer), 3u); // the channel's frame was copied
    run();
    for (const Event &e : events)
        EXPECT_NE(e.node, 2);
    EXPECT_EQ(frame_result(&nodes[2].buffer, nodes[2].cstate.words, 3), 2);
}

TEST_F(ChannelTest, TheSenderDoesNotReceiveItsOwnFrame)
{
    attach(0);
    attach(1);
    ASSERT_EQ(send(0), 0);
    // Sending removes the sender from the list, and node 1 moves to the front. Status 2 in node
    // 0's buffer confirms this, since a start callback would have left 1.
    EXPECT_EQ(channel->receiver_count, 1u);
    EXPECT_EQ(channel->receivers[0], as_controller(1));
    EXPECT_EQ(frame_get_reception_status(&nodes[0].buffer), 2u);
}

TEST_F(ChannelTest, DetachMovesLaterEntriesDown)
{
    attach(1);
    attach(2);
    attach(3);
    channel_detach(channel, as_controller(2));
    channel_detach(channel, as_controller(9)); // not attached: nothing
    ASSERT_EQ(channel->receiver_count, 2u);
    // The remaining receivers keep their order of attaching, which is also the order of delivery.
    EXPECT_EQ(channel->receivers[0], as_controller(1));
    EXPECT_EQ(channel->receivers[1], as_controller(3));
}

TEST_F(ChannelTest, AttachBeyondTheSixtyFourthReceiverIsRefused)
{
    for (int i = 1; i <= MAX_SRU_COUNT; ++i)
        attach(i);
    BlockedCallback before = channel->blocked_callback;
    EXPECT_EQ(channel_attach(channel, as_controller(65), &nodes[65].buffer, receive), 2);
    EXPECT_EQ(channel->receiver_count, uint32_t(MAX_SRU_COUNT));
    // The refused attach must not disturb other channel fields; it returns 2 and marks the node's
    // buffer corrupted.
    EXPECT_EQ(channel->blocked_callback, before);
    EXPECT_EQ(frame_get_reception_status(&nodes[65].buffer), 1u);
    ASSERT_EQ(send(0), 0);
    run();
    int ends = 0;
    for (const Event &e : events)
        ends += e.what == "rx" && e.phase == 1;
    EXPECT_EQ(ends, MAX_SRU_COUNT - 0); // the sender (node 0) was never a receiver
}

} // namespace
