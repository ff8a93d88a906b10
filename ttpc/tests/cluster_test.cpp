// Whole clusters on the kernel: start-up, mode change, clock
// synchronisation, leaving and rejoining the membership, frame faults on the
// channels, 64 nodes, and repeatability.
#include "ttpc/tests/cluster_support.h"

#include <cmath>

using namespace cluster_test;

namespace {

constexpr double ROUND = 800.0;   // the defaults: 4 slots of 200 macroticks
constexpr double CYCLE = 1600.0;  // two rounds
// Kernel time is counted in microseconds, so SECOND is 1e6 and the 10000.0 passed to run_until in
// start_four is 10 ms.
constexpr double SECOND = 1.0e6;

// Kernel steps by the kind of process that ran them, for the figures.
struct StepTally {
    uint64_t controller = 0, guardian = 0, channel = 0, host = 0, other = 0;
    // Call it from after_step, while current_process() is still the process whose step has just
    // run. rfind(prefix, 0) == 0 tests only for a match at position 0, a "starts with". "CONT02"
    // counts as a controller, while a name such as "CONT02:x" goes to other because of its colon;
    // a process without a name goes there too. The sentinel of run_until is not counted, since its
    // step ends the run before after_step is called.
    void count(const Process *p)
    {
        const std::string name = p->name != nullptr ? p->name : "";
        if (name.rfind("BG - ", 0) == 0)
            ++guardian;
        else if (name.rfind("CH", 0) == 0)
            ++channel;
        else if (name.rfind("HOST", 0) == 0)
            ++host;
        else if (name.rfind("CONT", 0) == 0 && name.find(':') == std::string::npos)
            ++controller;
        else
            ++other;
    }
    void print(const char *what) const
    {
        std::printf("[ figures ] %s: controllers %llu, bus guardians %llu, channels %llu, test hosts %llu, "
                    "other %llu\n",
                    what, (unsigned long long)controller, (unsigned long long)guardian,
                    (unsigned long long)channel, (unsigned long long)host, (unsigned long long)other);
    }
};

// Unlike full_membership, which gives up at the first mismatch, this reports every wrong pair, so
// a failure shows who has lost sight of whom.
void expect_all_membership(const Cluster &cluster, const char *when)
{
    for (int i = 0; i < cluster.n; ++i)
        for (int j = 0; j < cluster.n; ++j)
            EXPECT_EQ(member(cluster, i, j), 1u) << when << ": node " << i << " about node " << j;
}

// Four default nodes in STARTUP with full membership (checked at 10 ms).
void start_four(Cluster &cluster, const std::vector<double> &drift = {},
                const std::function<void(MedlTable *)> &tweak = {})
{
    // build_cluster initialises the simulation again, so the times in this helper count from 0. A
    // failed ASSERT below returns from start_four only, skipping the membership check; the calling
    // test goes on.
    build_cluster(cluster, 4, drift, tweak);
    run_until(cluster, 10000.0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(cluster.node[i]->internal_state, ControllerState::STARTUP) << "node " << i;
    expect_all_membership(cluster, "at 10 ms");
}

// Then a deferred request for mode 1 from node 0's host (the deferred table
// maps it to mode 2): all four reach APPLICATION; returns the time.
double go_to_application(Cluster &cluster)
{
    cluster.host[0]->request_mode = 1;
    cluster.host[0]->request_immediate = 0;
    // The host hands the request over on its next pass, which can be up to one host period away,
    // and only while its controller is in STARTUP or APPLICATION. It then clears the flag, so one
    // call makes one request.
    cluster.host[0]->request_pending = true;
    const double asked = sim_time();
    // The run stops at the step in which the last node enters APPLICATION, so the returned time is
    // that moment. If some node does not get there, the run ends at the limit of 2 * 1600 + 800 =
    // 4000 us and the check below fails.
    run_until(cluster, asked + 2 * CYCLE + ROUND, [&] { return all_in(cluster, ControllerState::APPLICATION); });
    EXPECT_TRUE(all_in(cluster, ControllerState::APPLICATION));
    return sim_time();
}

TEST(Cluster, FourNodesStartUpAndChangeToApplicationAtTheEndOfTheCycle)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    start_four(cluster);
    // first_entry gives -1 for a state that was not entered, so ">= 0" means "entered at some
    // time" and "< 0" means "not entered at all".
    EXPECT_GE(first_entry(cluster, 0, ControllerState::COLDSTART), 0.0) << "node 0 cold-starts";
    for (int i = 1; i < 4; ++i) {
        EXPECT_LT(first_entry(cluster, i, ControllerState::COLDSTART), 0.0) << "node " << i << " integrates";
        EXPECT_GE(first_entry(cluster, i, ControllerState::READY), 0.0) << "node " << i;
    }

    const double asked = sim_time();
    const double application = go_to_application(cluster);
    // These start values make missing entries fail the spread check below. If one node never
    // switches, its -1 becomes the minimum and the spread is huge; if none does, first is -1 and
    // last stays 0, a spread of exactly 1.0, which is not below the limit.
    double first = 1e300, last = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double t = first_entry(cluster, i, ControllerState::APPLICATION);
        first = std::min(first, t);
        last = std::max(last, t);
        // Mode and MEDL position have to be read before the simulation is stepped again, because
        // the position moves on with the slots.
        EXPECT_EQ(cstate_get_mode(cni_cstate(&cluster.node[i]->cni)), 2u);
        EXPECT_EQ(cstate_get_medl_position(cni_cstate(&cluster.node[i]->cni)), 0u)
            << "the change happens when the cycle ends";
    }
    EXPECT_LT(last - first, 1.0) << "all four switch at the end of the same slot";
    // This bound of 3200 us is tighter than the 4000 us that go_to_application waits, so a change
    // that comes late but still comes is caught here.
    EXPECT_LT(application - asked, 2 * CYCLE);

    std::printf("[ figures ] four nodes: ");
    for (int i = 0; i < 4; ++i)
        std::printf("node %d STARTUP %.6f us APPLICATION %.6f us; ", i,
                    first_entry(cluster, i, ControllerState::STARTUP),
                    first_entry(cluster, i, ControllerState::APPLICATION));
    std::printf("\n");

    // A full second in APPLICATION with full membership throughout.
    const size_t changes = cluster.trace.size();
    // The flag latches: a membership bit that is cleared and set again within the second still
    // fails the test, which a check at the end alone would miss.
    bool lost = false;
    StepTally tally;
    cluster.after_step = [&] {
        lost = lost || !full_membership(cluster);
        tally.count(current_process());
    };
    // cluster.steps has been counting since the cluster was built, so the start-up steps must be
    // taken off to get the figure for this second.
    const uint64_t steps = cluster.steps;
    run_until(cluster, sim_time() + SECOND);
    tally.print("four nodes, one second by process");
    EXPECT_FALSE(lost) << "a membership flag was cleared";
    EXPECT_EQ(cluster.trace.size(), changes) << "no state changed";
    EXPECT_TRUE(all_in(cluster, ControllerState::APPLICATION));
    std::printf("[ figures ] four nodes: %llu kernel steps per simulated second in APPLICATION\n",
                (unsigned long long)(cluster.steps - steps));
}

// ---- clock synchronisation --------------------------------------------------------------

struct SyncWatch {
    int worst_correction = 0; // microticks, as clock_correction holds it (8-bit signed)
    bool sync_error = false;
};

// Takes over the single after_step hook, replacing whatever was there. The hook keeps a reference
// to `watch`, which must therefore live as long as the cluster is stepped with it.
void watch_sync(Cluster &cluster, SyncWatch &watch)
{
    cluster.after_step = [&cluster, &watch] {
        for (int i = 0; i < cluster.n; ++i) {
            const Cni *cni = &cluster.node[i]->cni;
            // The cast restores the sign before the magnitude is taken: a register value of 0xF7
            // is -9 and counts as 9, not as 247.
            watch.worst_correction = std::max(watch.worst_correction,
                                              std::abs(int(int8_t(cni_get_clock_correction(cni)))));
            watch.sync_error = watch.sync_error || cni_get_sync_error(cni) == 1;
        }
    };
}

// Entry i is the drift of node i. Nodes 0 and 1 are the extremes, 2e-4 apart, and node 3 has no
// drift, so the clocks move apart unless they are corrected.
const std::vector<double> drifts = {1e-4, -1e-4, 5e-5, 0.0};

TEST(Cluster, DriftingClocksStaySynchronisedForTenSeconds)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    start_four(cluster, drifts);
    go_to_application(cluster);
    const size_t changes = cluster.trace.size();
    SyncWatch watch;
    // Installed only now, so that corrections made during start-up and the mode change do not
    // enter the maximum.
    watch_sync(cluster, watch);
    // The end is an absolute simulation time: the watched stretch is 10 s less the time already
    // spent on start-up and the mode change.
    run_until(cluster, 10 * SECOND);
    EXPECT_FALSE(watch.sync_error);
    // 0.45 macrotick of 20 microticks.
    EXPECT_LE(watch.worst_correction, 9);
    EXPECT_GT(watch.worst_correction, 0) << "the drifts do need corrections";
    std::printf("[ figures ] drifting clocks: largest clock_correction %d microticks in 10 s\n",
                watch.worst_correction);
    EXPECT_EQ(cluster.trace.size(), changes) << "no node left APPLICATION";
    expect_all_membership(cluster, "after 10 s");
}

TEST(Cluster, DriftingClocksWithoutClockSynchronisationFail)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    // build_cluster applies the tweak to each controller's own MEDL after load_usable_medl has
    // checked it, so the check sees the tables as they were written, and all nodes run with cs
    // cleared in every slot.
    start_four(cluster, drifts, [](MedlTable *medl) {
        for (SlotControlEntry &slot : medl->slot_control_entry)
            slot.cs = 0;
    });
    // All four must be in APPLICATION before the next run, whose condition would otherwise hold at
    // its first step and prove nothing about drift.
    go_to_application(cluster);
    // run_until returns true only when the condition stopped it; reaching 10 s with all nodes
    // still in APPLICATION returns false and fails the test.
    const bool failed = run_until(cluster, 10 * SECOND, [&] {
        for (int i = 0; i < cluster.n; ++i)
            if (cluster.node[i]->internal_state != ControllerState::APPLICATION)
                return true;
        return false;
    });
    EXPECT_TRUE(failed) << "every node stayed in APPLICATION for 10 s without clock synchronisation";
    std::printf("[ figures ] without clock synchronisation the first node left APPLICATION at %.1f us\n",
                sim_time());
}

// ---- leaving and rejoining ----------------------------------------------------------------

// Whether every other node counts `node` as a member (value 1) or none does (0).
bool seen_by_all(const Cluster &cluster, int node, uint32_t value)
{
    for (int i = 0; i < cluster.n; ++i)
        if (i != node && member(cluster, i, node) != value)
            return false;
    return true;
}

TEST(Cluster, AHostThatStopsAnsweringMakesItsNodePassiveUntilItAnswersAgain)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    start_four(cluster);
    go_to_application(cluster);
    // Only the life-sign answer stops; the host goes on writing controller_on and marking its
    // messages valid, so the silence is the single cause of what follows.
    cluster.host[2]->answering = false;
    // Both conditions are awaited because the node's own state and the views of the other three
    // need not change in the same step.
    run_until(cluster, sim_time() + CYCLE + ROUND, [&] {
        return cluster.node[2]->internal_state == ControllerState::PASSIVE && seen_by_all(cluster, 2, 0);
    });
    EXPECT_EQ(cluster.node[2]->internal_state, ControllerState::PASSIVE);
    EXPECT_TRUE(seen_by_all(cluster, 2, 0));
    EXPECT_EQ(member(cluster, 2, 2), 0u);

    // It stays out while its host is silent.
    run_until(cluster, sim_time() + 2 * CYCLE);
    EXPECT_EQ(cluster.node[2]->internal_state, ControllerState::PASSIVE);
    EXPECT_TRUE(seen_by_all(cluster, 2, 0));

    cluster.host[2]->answering = true;
    // full_membership also covers node 2's own view of itself, which was 0 while it was passive.
    run_until(cluster, sim_time() + 3 * CYCLE, [&] { return full_membership(cluster); });
    EXPECT_TRUE(full_membership(cluster));
    EXPECT_EQ(cluster.node[2]->internal_state, ControllerState::APPLICATION);
}

TEST(Cluster, ASwitchedOffNodeLeavesWithinARoundAndRejoinsWithinThreeCycles)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    start_four(cluster);
    go_to_application(cluster);
    cluster.host[3]->switched_on = false;
    // Both writes are needed. The direct one takes effect now instead of at the host's next pass,
    // so that `off` is the true switching time; without the cleared flag, that next pass would
    // write CNI_ON again.
    cni_write_controller_on(&cluster.node[3]->cni, 0);
    const double off = sim_time();
    // The others evaluate its slot once per round; the wake margins of their
    // waits add a few picoseconds.
    run_until(cluster, off + ROUND + 0.001, [&] { return seen_by_all(cluster, 3, 0); });
    EXPECT_TRUE(seen_by_all(cluster, 3, 0)) << "removed within one round";
    EXPECT_EQ(cluster.node[3]->internal_state, ControllerState::FREEZE);
    run_until(cluster, off + 3 * CYCLE);
    EXPECT_EQ(cluster.node[3]->internal_state, ControllerState::FREEZE);

    cluster.host[3]->switched_on = true;
    // As when switching off, the direct write makes `on` the exact start of the three-cycle limit,
    // and the host's flag keeps the value from being overwritten with 0.
    cni_write_controller_on(&cluster.node[3]->cni, CNI_ON);
    const double on = sim_time();
    run_until(cluster, on + 3 * CYCLE, [&] { return full_membership(cluster); });
    EXPECT_TRUE(full_membership(cluster)) << "a member again within three cluster cycles";
    EXPECT_EQ(cluster.node[3]->internal_state, ControllerState::APPLICATION);
    std::printf("[ figures ] node 3 was a member again %.1f us after it was switched on\n", sim_time() - on);
}

// ---- frame faults on the channels ------------------------------------------------------------

// Flips one bit of the CRC of node `sender`'s next frame on the given channels
// while it is on the channel.
void corrupt_next_frame(Cluster &cluster, int sender, bool channel0, bool channel1, bool &done)
{
    done = false;
    cluster.after_step = [&cluster, sender, channel0, channel1, &done] {
        Channel *a = cluster.channel[0];
        Channel *b = cluster.channel[1];
        // A frame stays on the channel over several steps, and a second XOR would restore the bit,
        // so `done` limits the fault to one step. Channel 0 is the trigger even when only channel
        // 1 is to be hit; channel 1 is touched only if it carries the same sender's frame at that
        // step.
        if (done || !a->busy || a->sender != cluster.node[sender])
            return;
        if (channel0)
            *channel_word(a, CHANNEL_CRC) ^= 1u;
        if (channel1 && b->busy && b->sender == cluster.node[sender])
            *channel_word(b, CHANNEL_CRC) ^= 1u;
        done = true;
    };
}

TEST(Cluster, ACrcFaultOnOneChannelIsSurvivedAndOnBothRemovesTheSenderForAWhile)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    start_four(cluster);
    go_to_application(cluster);

    bool done = false;
    corrupt_next_frame(cluster, 1, true, false, done);
    bool lost = false;
    // after_step is taken by the fault, so the stop condition does the watching here. It returns
    // false every time, which lets the run go on for the full two cycles.
    run_until(cluster, sim_time() + 2 * CYCLE, [&] {
        lost = lost || !full_membership(cluster);
        return false;
    });
    // Without this check the test would also pass if no frame had been hit.
    EXPECT_TRUE(done);
    EXPECT_FALSE(lost) << "the other channel carried the frame";
    EXPECT_TRUE(all_in(cluster, ControllerState::APPLICATION));

    corrupt_next_frame(cluster, 1, true, true, done);
    run_until(cluster, sim_time() + 2 * ROUND, [&] { return done && seen_by_all(cluster, 1, 0); });
    EXPECT_TRUE(done);
    EXPECT_TRUE(seen_by_all(cluster, 1, 0)) << "the others removed the sender";
    const double removed = sim_time();
    cluster.after_step = {};
    run_until(cluster, removed + 3 * CYCLE, [&] { return full_membership(cluster); });
    EXPECT_TRUE(full_membership(cluster)) << "a member again within three cluster cycles";
    // The count is 1 after both faults: the frame lost on one channel did not add to it, and
    // rejoining did not reset it.
    EXPECT_EQ(cni_get_membership_failures(&cluster.node[1]->cni), 1u);
    std::printf("[ figures ] node 1 was a member again %.1f us after its removal\n", sim_time() - removed);
}

// ---- 64 nodes --------------------------------------------------------------------------------

TEST(Cluster, SixtyFourNodesReachFullMembershipWithinOneSecond)
{
    ForgeDirectory files("n64");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    build_cluster(cluster, 64, {});
    // No mode change is requested in this test, so STARTUP is the state in which the nodes settle
    // and in which the following second is measured.
    const bool full = run_until(cluster, SECOND, [&] {
        return all_in(cluster, ControllerState::STARTUP) && full_membership(cluster);
    });
    // An ASSERT, because the figures below describe a running cluster and would mean nothing if it
    // had not formed.
    ASSERT_TRUE(full);
    std::printf("[ figures ] 64 nodes: full membership at %.1f us\n", sim_time());
    const uint64_t steps = cluster.steps;
    const double from = sim_time();
    const size_t changes = cluster.trace.size();
    StepTally tally;
    cluster.after_step = [&] { tally.count(current_process()); };
    run_until(cluster, from + SECOND);
    tally.print("64 nodes, one second by process");
    EXPECT_EQ(cluster.trace.size(), changes) << "no state changed while running";
    EXPECT_TRUE(full_membership(cluster));
    std::printf("[ figures ] 64 nodes: %llu kernel steps per simulated second in STARTUP\n",
                (unsigned long long)(cluster.steps - steps));
}

// ---- repeatability ---------------------------------------------------------------------------

struct ScenarioRun {
    std::vector<StateChange> trace;
    uint64_t steps;
};

// Needs the MEDL files in the current directory; the caller keeps one ForgeDirectory for both
// runs, so they load the same tables. build_cluster initialises the kernel again, which lets the
// second run start from time 0 like the first.
ScenarioRun run_scenario()
{
    Cluster cluster;
    build_cluster(cluster, 4, drifts);
    run_until(cluster, 10000.0);
    go_to_application(cluster);
    cluster.host[2]->answering = false;
    run_until(cluster, sim_time() + 2 * CYCLE);
    cluster.host[2]->answering = true;
    // An absolute end time, the same for both runs. The phases before it end by 10000 + 4000 +
    // 3200 = 17200 us at the latest, which leaves node 2 at least 12800 us to rejoin.
    run_until(cluster, 30000.0);
    return {cluster.trace, cluster.steps};
}

TEST(Cluster, TheSameCaseRunTwiceGivesTheSameStatesAtTheSameTimes)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    const ScenarioRun first = run_scenario();
    const ScenarioRun second = run_scenario();
    // Guards against two equal but nearly empty traces, which would satisfy the comparison without
    // showing anything.
    EXPECT_GT(first.trace.size(), 15u);
    // StateChange compares its time as an exact double, so there is no tolerance: the slightest
    // shift in an event fails the test.
    EXPECT_EQ(first.trace, second.trace);
    // The step count also reveals differences in scheduling that leave the state changes
    // untouched.
    EXPECT_EQ(first.steps, second.steps);
}

} // namespace

// ---- an unanswered cold start ------------------------------------------------------------------

// Node 0 alone (the hosts of nodes 1..3 never switch their controllers on):
// its cold start stays unanswered, and it sends the next cold start frame
// one round (plus its start-up timeout, 0) after each one, on the two
// channels by turns, without its bus guardian failing it.
TEST(Cluster, AnUnansweredColdStartIsRetriedWithoutAGuardianError)
{
    ForgeDirectory files("");
    ASSERT_TRUE(files.ok());
    Cluster cluster;
    build_cluster(cluster, 4, {});
    // build_cluster has only scheduled the hosts and no step has run yet, so their first pass at
    // time 0 already writes 0 and these controllers are not switched on even briefly.
    for (int i = 1; i < 4; ++i)
        cluster.host[i]->switched_on = false;
    struct Sent {
        double time;
        int channel;
    };
    std::vector<Sent> sent;
    bool guardian_error = false;
    cluster.after_step = [&] {
        for (int c = 0; c < 2; ++c) {
            const Channel *ch = cluster.channel[c];
            // A frame is seen at several steps while it occupies the channel; sightings within 1
            // us of the last recorded one, on either channel, count as the same frame. The
            // recorded time is that of the first sighting.
            if (ch->busy && ch->sender == cluster.node[0] && (sent.empty() || sim_time() - sent.back().time > 1.0))
                sent.push_back({sim_time(), c});
        }
        guardian_error = guardian_error || cni_get_bus_guardian_error(&cluster.node[0]->cni) == 1;
    };
    run_until(cluster, 10 * CYCLE);
    EXPECT_FALSE(guardian_error);
    EXPECT_EQ(cluster.node[0]->internal_state, ControllerState::COLDSTART);
    // first_entry returns the literal -1.0 when the state was not entered, so the exact comparison
    // is sound.
    EXPECT_EQ(first_entry(cluster, 0, ControllerState::FREEZE), -1.0) << "never frozen";
    // The run lasts 16000 us, or 20 rounds. Frames at the start of rounds 2 to 19 make 19 - 2 + 1
    // = 18. It is an ASSERT because the loop below checks times and channels by index.
    ASSERT_EQ(sent.size(), 18u) << "the first at 2 rounds, then one a round, the last at 19 rounds";
    for (size_t k = 0; k < sent.size(); ++k) {
        // The last frame, k = 17, is due at 1600 + 17 * 800 = 15200 us and, being odd, on channel
        // 1.
        EXPECT_NEAR(sent[k].time, 2 * ROUND + double(k) * ROUND, 0.01) << "cold start frame " << k;
        EXPECT_EQ(sent[k].channel, int(k % 2)) << "cold start frame " << k;
    }
}
