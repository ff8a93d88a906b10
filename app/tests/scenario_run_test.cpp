// Scenario runs on the demo cluster (four nodes of the generator's default
// schedule: slots of 200 macroticks of 1 us, node i sends in slot i, a
// round of 800 us), checked against what the protocol must do: a node
// switched off and on again reintegrates within the rounds its start-up
// takes, one flipped C-state membership flag is caught by the frame check
// and clique avoidance at the slots the protocol says, a lone node retries
// its cold start, and the other commands change what they name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cluster.h"
#include "app/scenario_run.h"
#include "app/tests/work_dir.h"
#include "fi/sl1fault.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sa1os.h"

namespace {

constexpr uint32_t NODES = 4;
constexpr double SLOT = 200.0;         // us: 200 macroticks of 20 microticks at 20 per us
constexpr double ROUND = NODES * SLOT; // us
constexpr uint32_t APPLICATION = 5;
constexpr uint32_t FREEZE = 10;

// What one node shows after a step.
struct NodeView {
    uint32_t state = 0;
    uint32_t membership = 0; // bit j: membership flag of position j
    uint32_t errors = 0;     // the error flag words 144..153, 186, 190 as bits
    int8_t host_state = 0;
};

// The error flags, one bit each, in word order.
constexpr int ERROR_WORDS[] = {144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 186, 190};

class ScenarioCluster {
public:
    ScenarioCluster()
    {
        dir_.default_cluster(int(NODES), 4);
        dir_.enter();
        read_configuration();
    }
    ~ScenarioCluster()
    {
        if (built_) sim_cleanup();
    }

    // Builds the cluster with fault injection off and starts `scenario`.
    void start(const std::string &scenario)
    {
        std::vector<std::string> errors;
        ASSERT_TRUE(parse_scenario(scenario, "test.txt", NODES, &run_.script, &errors)) << errors.front();
        sim_init();
        built_ = true;
        std::string report;
        ASSERT_EQ(assemble_cluster(cluster_.get(), &report), ASSEMBLY_BUILT) << report;
        set_enabled(cluster_->fault_injector, 0);
        run_.cluster = cluster_.get();
        start_scenario(&run_);
    }

    NodeView view(uint32_t node) const
    {
        const Cni *cni = &cluster_->controllers[node]->cni;
        NodeView v;
        v.state = cni_get_protocol_state(cni);
        for (uint32_t j = 0; j < NODES; ++j) v.membership |= cstate_get_membership(cni_cstate(cni), int(j)) << j;
        for (size_t k = 0; k < std::size(ERROR_WORDS); ++k) v.errors |= (cni->words[ERROR_WORDS[k]] & 1u) << k;
        v.host_state = cluster_->hosts[node].os->state;
        return v;
    }

    // Steps until simulated time passes `until`, calling `watch` after
    // every step.
    void run_until(double until, const std::function<void()> &watch = {})
    {
        while (sim_time() < until) {
            ASSERT_TRUE(sim_step()) << "kernel error at " << sim_time();
            if (watch) watch();
        }
    }

    Cluster &cluster() { return *cluster_; }
    ScenarioRun &run() { return run_; }

private:
    WorkDir dir_;
    std::unique_ptr<Cluster> cluster_ = std::make_unique<Cluster>();
    ScenarioRun run_;
    bool built_ = false;
};

#define NEED_GENERATOR() \
    if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build"

// True when every node is in APPLICATION and all agree that all are members.
bool all_agree(ScenarioCluster &c)
{
    for (uint32_t i = 0; i < NODES; ++i) {
        const NodeView v = c.view(i);
        if (v.state != APPLICATION || v.membership != 0xFu) return false;
    }
    return true;
}

// Records the first time each node's view changes in a watched way.
struct Change {
    double time;
    uint32_t node;
    NodeView before, after;
};

class Recorder {
public:
    explicit Recorder(ScenarioCluster *c) : c_(c)
    {
        for (uint32_t i = 0; i < NODES; ++i) last_[i] = c->view(i);
    }
    void operator()()
    {
        for (uint32_t i = 0; i < NODES; ++i) {
            const NodeView v = c_->view(i);
            const NodeView &l = last_[i];
            if (v.state != l.state || v.membership != l.membership || v.errors != l.errors ||
                v.host_state != l.host_state)
                changes.push_back({sim_time(), i, l, v});
            last_[i] = v;
        }
    }
    // Changes of node `node` after `from`.
    std::vector<Change> of(uint32_t node, double from) const
    {
        std::vector<Change> list;
        for (const Change &change : changes)
            if (change.node == node && change.time >= from) list.push_back(change);
        return list;
    }
    std::vector<Change> changes;

private:
    ScenarioCluster *c_;
    NodeView last_[NODES];
};

std::string describe(const std::vector<Change> &changes)
{
    std::string text;
    char line[160];
    for (const Change &c : changes) {
        std::snprintf(line, sizeof line, "%.6f node %u state %u->%u members %x->%x errors %x->%x host %d->%d\n", c.time,
                      c.node, c.before.state, c.after.state, c.before.membership, c.after.membership, c.before.errors,
                      c.after.errors, c.before.host_state, c.after.host_state);
        text += line;
    }
    return text;
}

// ---- a node switched off and on again ------------------------------------------
// Node 2 off at 10 ms, the action time of its own slot: it never sends
// there, the others drop it at that slot's end-of-slot evaluation (T + D -
// 101 = 10099) and go on as three. On at 30 ms, again its own slot's action
// time: the host resets and switches the controller on, the controller
// listens, integrates on the next I-frame of another node (PASSIVE), answers
// its host's life-sign challenge and sends in one of its own slots (MEDL
// positions 2 and 6, round offset 400); the others take it back at that
// slot's evaluation. That needs more than one round (the next own slot
// after an integration, the life-sign challenge that the integration issues
// answered in time) and at most three (an I-frame comes within five slots,
// the own slot within a round, one more round if the host's answer comes
// after the pre-send check).
TEST(ScenarioRun, NodeSwitchedOffAndOnReintegrates)
{
    NEED_GENERATOR();
    ScenarioCluster c;
    c.start("at 10 ms off 2\nat 30 ms on 2\n");
    c.run_until(10000.0 - 1.0);
    ASSERT_TRUE(all_agree(c)) << "the cluster is not up before the switch-off";
    Recorder record(&c);
    double agreed_again = 0.0;
    c.run_until(40000.0, [&] {
        record();
        if (agreed_again == 0.0 && sim_time() > 30000.0 && all_agree(c)) agreed_again = sim_time();
    });
    SCOPED_TRACE(describe(record.changes));
    EXPECT_EQ(c.run().effect_times[0], 10000.0);
    EXPECT_EQ(c.run().effect_times[1], 30000.0);

    // Off: the host goes off and the controller freezes at once (its next
    // step, at the same time); both stay so, the host does not restart it.
    const std::vector<Change> node2 = record.of(2, 0.0);
    ASSERT_GE(node2.size(), 2u);
    EXPECT_EQ(node2[0].time, 10000.0);
    EXPECT_EQ(node2[0].after.host_state, HOST_OFF);
    EXPECT_EQ(node2[1].time, 10000.0);
    EXPECT_EQ(node2[1].after.state, FREEZE);
    for (const Change &change : node2) {
        if (change.time < 30000.0) {
            EXPECT_EQ(change.after.host_state, HOST_OFF) << change.time;
            if (&change != &node2[0]) {
                EXPECT_EQ(change.after.state, FREEZE) << change.time;
            }
        }
        EXPECT_NE(change.after.host_state, HOST_ERROR) << change.time;
        EXPECT_EQ(change.after.errors, 0u) << change.time;
    }

    // The others drop it at the end of its slot and go on, with no error.
    for (uint32_t i : {0u, 1u, 3u}) {
        const std::vector<Change> changes = record.of(i, 0.0);
        ASSERT_EQ(changes.size(), 2u) << "node " << i;
        EXPECT_NEAR(changes[0].time, 10099.0, 0.01) << "node " << i;
        EXPECT_EQ(changes[0].after.membership, 0xBu) << "node " << i;
        for (const Change &change : changes) {
            EXPECT_EQ(change.after.state, APPLICATION) << "node " << i;
            EXPECT_EQ(change.after.errors, 0u) << "node " << i;
        }
    }

    // On: member again in every view at the evaluation of one of its slots.
    ASSERT_GT(agreed_again, 0.0) << "node 2 did not reintegrate";
    const double taken = agreed_again - 30000.0;
    EXPECT_GT(taken, ROUND);
    EXPECT_LE(taken, 3 * ROUND);
    EXPECT_NEAR(std::fmod(agreed_again - (SLOT - 101.0), ROUND), 2 * SLOT, 0.01) << agreed_again;
    ::testing::Test::RecordProperty("reintegration_us", std::to_string(taken));
    std::printf("node 2 member again in all four views %.6f us after it was switched on (%.2f rounds)\n", taken,
                taken / ROUND);
}

// ---- one flipped C-state membership flag ------------------------------------------
// At 20150 node 1's membership flag of node 3 is cleared: after node 0's
// slot (MEDL position 4, evaluated at 20099), before node 1's own slot
// (action time 20200). Its counters since its last own slot are fine, so
// it sends, but every frame's CRC covers the sender's C-state: the three
// others find both of node 1's frames incorrect at that slot's evaluation
// (20299, frame status 4) and drop it. Node 1 in turn finds every frame of
// the next round incorrect against its own C-state (dropping each sender)
// and its acknowledgement never comes; at the pre-send check of its next
// own slot (21000 - 40) clique avoidance finds failed >= agreed slots:
// clique_error and FREEZE. Its host restarts it; the others see no error.
TEST(ScenarioRun, FlippedMembershipFlagIsCaughtByFrameCheckAndCliqueAvoidance)
{
    NEED_GENERATOR();
    ScenarioCluster c;
    c.start("at 20150 clear 1 membership[3] 0\n");
    c.run_until(20000.0);
    ASSERT_TRUE(all_agree(c));
    Recorder record(&c);
    uint32_t frame_status[NODES][2] = {};
    c.run_until(22000.0, [&] {
        record();
        if (std::fabs(sim_time() - 20299.0) < 0.01)
            for (uint32_t i = 0; i < NODES; ++i) {
                frame_status[i][0] = cni_get_frame_status_a(&c.cluster().controllers[i]->cni);
                frame_status[i][1] = cni_get_frame_status_b(&c.cluster().controllers[i]->cni);
            }
    });
    SCOPED_TRACE(describe(record.changes));
    EXPECT_EQ(c.run().effect_times[0], 20150.0);

    for (uint32_t i : {0u, 2u, 3u}) {
        const std::vector<Change> changes = record.of(i, 0.0);
        ASSERT_FALSE(changes.empty()) << "node " << i;
        EXPECT_NEAR(changes.front().time, 20299.0, 0.01) << "node " << i;
        EXPECT_EQ(changes.front().after.membership, 0xDu) << "node " << i;
        EXPECT_EQ(frame_status[i][0], 4u) << "node " << i;
        EXPECT_EQ(frame_status[i][1], 4u) << "node " << i;
        for (const Change &change : changes) {
            EXPECT_EQ(change.after.errors, 0u) << "node " << i;
            EXPECT_EQ(change.after.state, APPLICATION) << "node " << i;
        }
    }

    const std::vector<Change> node1 = record.of(1, 0.0);
    ASSERT_GE(node1.size(), 4u);
    EXPECT_EQ(node1[0].time, 20150.0);
    EXPECT_EQ(node1[0].after.membership, 0x7u); // the cleared flag
    EXPECT_NEAR(node1[1].time, 20499.0, 0.01);  // node 2's frames incorrect: dropped
    EXPECT_EQ(node1[1].after.membership, 0x3u);
    EXPECT_NEAR(node1[2].time, 20899.0, 0.01); // node 0's (node 3's came back and went again)
    EXPECT_EQ(node1[2].after.membership, 0x2u);
    EXPECT_NEAR(node1[3].time, 20960.0, 0.01);
    EXPECT_EQ(node1[3].after.state, FREEZE);
    EXPECT_EQ(node1[3].after.errors, 1u << 1) << "clique_error and nothing else"; // word 145
    EXPECT_TRUE(all_agree(c)) << "node 1 is back after its host's restart";
}

// ---- a lone node --------------------------------------------------------------------
// Nodes 1 to 3 off from time 0, before their hosts switch their controllers
// on: node 0 listens, cold-starts, hears nothing and must try again at
// every cold-start period (round + startup_timeout = 800 us) without being
// charged a bus guardian error for it. Its host
// still restarts it when no integration comes within its wait: that is the
// host's start-up rule, not an error of the controller.
TEST(ScenarioRun, LoneNodeRetriesItsColdStartWithoutGuardianError)
{
    NEED_GENERATOR();
    ScenarioCluster c;
    c.start("at 0 off 1\nat 0 off 2\nat 0 off 3\n");
    Recorder record(&c);
    std::vector<std::pair<double, uint32_t>> attempts; // time, count after it
    uint32_t last = 0;
    c.run_until(10000.0, [&] {
        record();
        const uint32_t count = cni_get_cold_start_count(&c.cluster().controllers[0]->cni);
        if (count > last) attempts.push_back({sim_time(), count});
        last = count;
    });
    SCOPED_TRACE(describe(record.changes));
    for (const Change &change : record.of(0, 0.0))
        EXPECT_EQ(change.after.errors & 1u, 0u) << "bus_guardian_error at " << change.time;
    for (uint32_t i = 1; i < NODES; ++i) EXPECT_TRUE(record.of(i, 1.0).empty()) << "node " << i << " woke up";
    ASSERT_FALSE(attempts.empty());
    uint32_t most = 0;
    for (size_t k = 0; k < attempts.size(); ++k) {
        most = std::max(most, attempts[k].second);
        if (k > 0 && attempts[k].second == attempts[k - 1].second + 1) {
            EXPECT_NEAR(attempts[k].first - attempts[k - 1].first, ROUND, 0.01);
        }
    }
    EXPECT_GE(most, 2u) << "the cold start was not retried";

}

// ---- the other commands ---------------------------------------------------------------
// A drift jump inside the last 40 macroticks before an action time (the
// pre-send check at 15160, the action time 15200): the controller's wait
// ends at the same clock reading on the new clock, so the time check at
// the action time still agrees and nothing else changes.
TEST(ScenarioRun, DriftJumpKeepsTheSlotTiming)
{
    NEED_GENERATOR();
    ScenarioCluster c;
    c.start("at 15170 drift 3 -0.0005\nat 15170 drift 1 0.0005\n");
    Recorder record(&c);
    c.run_until(25000.0, std::ref(record));
    SCOPED_TRACE(describe(record.changes));
    EXPECT_EQ(c.cluster().controllers[3]->clock_drift, -0.0005);
    EXPECT_EQ(c.cluster().controllers[1]->clock_drift, 0.0005);
    EXPECT_TRUE(record.of(0, 15000.0).empty()) << "node 0 changed after the jump";
    for (const Change &change : record.changes) EXPECT_EQ(change.after.errors, 0u) << change.time;
    EXPECT_TRUE(all_agree(c));
}

// Fault injection off from the start; one burst at 5 ms (it counts as one
// injection burst, and no other burst comes); a bit of a message word set;
// a CRC bit of channel CH2's frame flipped; faults on again at 8 ms start
// the stream at once.
TEST(ScenarioRun, FaultsBurstBitsAndCrc)
{
    NEED_GENERATOR();
    ScenarioCluster c;
    c.start("at 0 faults on\nat 0 faults off\nat 5 ms burst\nat 5ms set 2 300 31\nat 6 ms crc 1 3\n"
            "at 6 ms crc 1 3\nat 6 ms crc 1 4\nat 8ms faults on\nat 9 ms clear 2 300 31\n");
    Cluster &cluster = c.cluster();
    uint32_t *message = &cluster.controllers[2]->cni.words[300];
    uint32_t crc_before = 0;
    c.run_until(5000.0 - 1.0);
    EXPECT_EQ(cluster.fault_results.injections, 0u);
    EXPECT_EQ(*message & 0x80000000u, 0u);
    c.run_until(5500.0);
    EXPECT_EQ(cluster.fault_results.injections, 1u) << "one burst at 5 ms";
    EXPECT_EQ(*message & 0x80000000u, 0x80000000u);
    // The frame held by CH2 just before and just after the step at 6 ms.
    uint32_t crc_after = 0;
    c.run_until(6000.0 + 1.0, [&] {
        const uint32_t crc = *channel_word(cluster.channels[1], CHANNEL_CRC);
        if (c.run().next == 4) crc_before = crc;
        if (c.run().next == 7 && crc_after == 0) crc_after = crc | 0x10000u;
    });
    EXPECT_EQ((crc_after & 0xFFFFu) ^ crc_before, 1u << 4) << "bit 3 twice, bit 4 once";
    c.run_until(8000.0 - 1.0);
    EXPECT_EQ(cluster.fault_results.injections, 1u) << "no stream while off";
    EXPECT_EQ(cluster.fault_injector->enabled, 0u);
    c.run_until(9000.0 + 1.0);
    EXPECT_EQ(cluster.fault_injector->enabled, 1u);
    EXPECT_GE(cluster.fault_results.injections, 2u) << "the stream runs again";
    EXPECT_EQ(*message & 0x80000000u, 0u);
    for (size_t i = 0; i < c.run().effect_times.size(); ++i)
        EXPECT_EQ(c.run().effect_times[i], c.run().script.commands[i].time) << i;
}

} // namespace
