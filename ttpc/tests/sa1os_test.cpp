// The host operating system against a scripted controller: the CNI access
// hooks are replaced by recorders, and the "controller" is whatever the
// test writes into the CNI and the interrupts it raises from a process of
// its own at chosen times. The real controller is never run here.
#include "ttpc/sa1os.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/medl.h"

namespace {

// One recorded CNI write. Equality is exact, times included, so the expected times in the tests
// must be the very values the simulation clock takes; no tolerance is applied.
struct Write {
    double time;
    uint32_t value;
    bool operator==(const Write &) const = default;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages, so a
// mismatch shows the time and the value instead of raw bytes.
void PrintTo(const Write &write, std::ostream *out) { *out << "(" << write.time << ", " << write.value << ")"; }

// A process that runs one scripted action at its planned time.
struct Actor : Process {
    // Points to a function owned by the fixture's `actions`; the actor does not own it, so the
    // function has to outlive the actor's activation.
    std::function<void()> *action;
};

// Runs the action once per activation and then goes passive. The loop lets the body survive a
// second activation, though at() plans just one.
void actor_body(Process *) {
    for (;;) {
        // The kernel hands back the base type. The downcast holds because this body is given to
        // Actor processes alone, in at().
        Actor *actor = static_cast<Actor *>(current_process());
        (*actor->action)();
        passivate();
    }
}

// Gives each test a fresh simulation with one controller record and one host attached to it. A
// test fills the MEDL and CNI, activates the host with start(), plans controller actions with at()
// and moves the clock with run_until(). Host writes that pass through the two hooks end up in the
// vectors below with their simulation time.
class HostOsTest : public ::testing::Test {
protected:
    // The CNI hooks are plain functions that receive the controller but no test argument, so the
    // recorders reach the running test through this pointer. It is set in SetUp and cleared in
    // TearDown.
    static HostOsTest *fixture;

    std::unique_ptr<Controller> controller = std::make_unique<Controller>();
    HostOs *host = nullptr;
    // Copied while the fixture is constructed, before SetUp replaces the global hooks, so that
    // TearDown can put the previous ones back.
    CniHooks saved_hooks = cni_hooks;
    // Held by pointer because the vector may grow while actors are waiting: growth moves the
    // unique_ptrs, but the functions that the actors point to stay where they are.
    std::vector<std::unique_ptr<std::function<void()>>> actions;
    // What the scripted controller does when it is switched on.
    bool ready_on_switch = true;
    // False leaves the host waiting for integration (HOST_AWAIT_SYNC), which the start-up tests
    // observe; RunningHost sets it so that the host integrates at once.
    bool sync_on_switch = false;
    // Takes in writes of 0 as well as CNI_ON, so its sequence shows both restarts and switch-ons.
    std::vector<Write> controller_on_writes;
    std::vector<Write> timer_writes;
    // Counted by count_restart, so it stays 0 in tests that do not install and enable that hook,
    // even if the host restarts.
    int restarts = 0;
    int startups = 0;

    // The order matters: the simulation must exist before a host process is created, and the CNI
    // must be initialised before the host is attached to it. Clearing the hooks first leaves just
    // the two recorders active. The host is created passive, so a test can still prepare the MEDL
    // and CNI before start().
    void SetUp() override {
        fixture = this;
        sim_init();
        cni_hooks = CniHooks{};
        cni_hooks.write_controller_on = on_controller_on;
        cni_hooks.write_timer_1_time = on_timer_1;
        cni_init(&controller->cni, controller.get());
        host = create_host_os("HOST00");
        attach_controller(host, controller.get());
    }
    // The simulation is cleaned up while `controller` and `actions` still exist; as members they
    // are destroyed after TearDown, so the processes do not outlast what they point to.
    void TearDown() override {
        sim_cleanup();
        cni_hooks = saved_hooks;
        fixture = nullptr;
    }

    Cni *cni() { return &controller->cni; }
    MedlTable *medl() { return &controller->medl; }
    uint32_t *cstate() { return cni_cstate(cni()); }

    // Stands in for the controller's reaction to its on switch. Both indicators are set within the
    // host's own write, so the host finds the outcome when it next looks. cni_write_controller_on
    // comes through here, whereas cni_set_controller_on does not, which lets a script change the
    // flag without leaving a record.
    static void on_controller_on(Controller *c, uint32_t value) {
        fixture->controller_on_writes.push_back({sim_time(), value});
        if (value == CNI_ON) {
            cni_set_ready_indicator(&c->cni, fixture->ready_on_switch ? 10 : 0);
            cni_set_sync_indicator(&c->cni, fixture->sync_on_switch ? 10 : 0);
        }
    }
    static void on_timer_1(Controller *, uint32_t value) {
        fixture->timer_writes.push_back({sim_time(), value});
    }

    // Slots of the given durations; eor after the positions listed, eot at
    // the last slot unless `eot` is false. The node sends in slot `node`.
    void set_slots(const std::vector<uint32_t> &durations, const std::vector<int> &eor, bool eot = true,
                   int node = 0) {
        // Writes the listed positions and leaves the rest of the table as it is. The eor and eot
        // flags are set but not cleared, so a test that calls this repeatedly on one table has to
        // zero it in between.
        for (size_t p = 0; p < durations.size(); ++p) {
            medl()->slot_control_entry[p].sru_slot_duration = int32_t(durations[p]);
            // Slot positions repeat after 64 entries: with 512 durations, entry 64 gets position 0
            // again.
            medl()->slot_control_entry[p].logical_name.slot_position = int32_t(p % 64);
        }
        for (int p : eor) medl()->slot_control_entry[p].eor = 1;
        if (eot) medl()->slot_control_entry[durations.size() - 1].eot = 1;
        medl()->role_list.logical_name.slot_position = node;
        // With this length the membership vector has 16 flags, which ModeChangeGoal relies on.
        medl()->controller_cfg_params.c_state_length = 3;
    }

    // Plans `action` to run in a process of its own at the absolute simulation time `time`, which
    // must not lie before the current time. Actions may call the host's interrupt routine, since
    // they run as a process beside the host.
    void at(double time, std::function<void()> action) {
        actions.push_back(std::make_unique<std::function<void()>>(std::move(action)));
        Actor *actor = kernel_new<Actor>();
        inic_process(actor, actor_body);
        actor->name = "script";
        actor->action = actions.back().get();
        // The kernel expects a delay from now, so the absolute time is converted.
        reactivate_delay(actor, time - sim_time());
    }

    // Runs every event planned up to and including `time`; the run stops
    // just after it.
    void run_until(double time) {
        // The stop marker is planned at the next representable double after `time`. Events at
        // exactly `time` therefore come first, whatever the order in which they were planned, and
        // the clock ends a hair beyond `time`.
        bool done = false;
        at(std::nextafter(time, INFINITY), [&done] { done = true; });
        for (int steps = 0; !done; ++steps) {
            // Bounds a run whose events keep renewing themselves without the clock advancing. A
            // failed ASSERT returns from run_until alone; the calling test continues with the
            // failure recorded.
            ASSERT_LT(steps, 100000) << "the run does not reach " << time;
            ASSERT_TRUE(sim_step());
        }
    }

    void start() { reactivate_delay(host, 0.0); }

    // The controller raises interrupt `source` (status flag, then the routine).
    void raise(int source) {
        cni_set_interrupt_status(cni(), source, 1);
        host_interrupt(host);
    }

    // Restart hook. Besides counting, it switches the controller off through the recorded write
    // path, so controller_on_writes shows a 0 at the moment of the restart.
    static void count_restart(void *argument) {
        HostOsTest *test = static_cast<HostOsTest *>(argument);
        ++test->restarts;
        cni_write_controller_on(&test->controller->cni, 0);
    }
    static void count_startup(void *argument) { ++static_cast<HostOsTest *>(argument)->startups; }
    static void no_op(void *) {}
};

HostOsTest *HostOsTest::fixture = nullptr;

// ---- creation and the task table -----------------------------------------------

TEST_F(HostOsTest, CreationGivesTheInitialValues) {
    // The clock is moved away from 0 first. At time 0 a last_activity that was merely zeroed could
    // not be told from one taken from the clock.
    run_until(12.5);
    HostOs *later = create_host_os("HOST01");
    EXPECT_EQ(state(later), NEW_PASSIVE);
    EXPECT_STREQ(later->name, "HOST01");
    EXPECT_EQ(later->state, HOST_OFF);
    EXPECT_EQ(later->restart_delay, 250.0);
    EXPECT_GT(sim_time(), 12.0);
    EXPECT_EQ(later->last_activity, sim_time());
    EXPECT_EQ(later->task_count, 0u);
    EXPECT_EQ(later->controller, nullptr);
    // These two concern the host made in SetUp: attaching it must have registered the interrupt
    // routine, with the host as its argument.
    EXPECT_EQ(controller->host_interrupt, host_interrupt);
    EXPECT_EQ(controller->host_interrupt_argument, host);
}

TEST_F(HostOsTest, TasksAreOrderedByOffsetAndEqualOffsetsKeepTheirOrder) {
    // The values are not read; the addresses serve to tell the tasks apart by their argument.
    int a, b, c;
    EXPECT_EQ(add_task(host, "late", 755, ~0u, no_op, &a), 0);
    // add_task returns the index at which the task was inserted: this one goes to 0 and pushes
    // "late" to 1, and the next, with an equal offset, goes behind it at 1.
    EXPECT_EQ(add_task(host, "first five", 5, ~0u, no_op, &b), 0);
    EXPECT_EQ(add_task(host, "second five", 5, ~0u, no_op, &c), 1);
    ASSERT_EQ(host->task_count, 3u);
    EXPECT_STREQ(host->tasks[0].name, "first five");
    EXPECT_STREQ(host->tasks[1].name, "second five");
    EXPECT_STREQ(host->tasks[2].name, "late");
    EXPECT_EQ(host->tasks[1].argument, &c);
}

// The table holds ten tasks. Refusal is reported as -1 and must leave the count and the first
// entry as they were, even though offset 0 belongs at the front of the order.
TEST_F(HostOsTest, AFullTableRefusesTheEleventhTask) {
    for (uint32_t i = 0; i < 10; ++i) ASSERT_GE(add_task(host, "t", 10 * i, ~0u, no_op, nullptr), 0);
    EXPECT_EQ(add_task(host, "one too many", 0, ~0u, no_op, nullptr), -1);
    EXPECT_EQ(host->task_count, 10u);
    EXPECT_EQ(host->tasks[0].offset, 0u);
    EXPECT_STREQ(host->tasks[0].name, "t");
}

TEST_F(HostOsTest, LongTaskNamesAreCut) {
    std::string name(100, 'x');
    add_task(host, name.c_str(), 0, ~0u, no_op, nullptr);
    // Comparing as std::string also proves that a terminator directly follows the 63rd character.
    EXPECT_EQ(std::string(host->tasks[0].name), std::string(63, 'x'));
}

using HostOsDeathTest = HostOsTest;
// The flag is one bit wide, so its largest value is bit_mask(1) = 1 and 2 trips the assertion.
// EXPECT_DEATH executes the call in a child process, so this process and its host carry on.
TEST_F(HostOsDeathTest, ALifeSignFlagAboveOneIsABrokenInvariant) {
    set_lifesign_tasks(host, 1);
    EXPECT_EQ(host->add_lifesign_tasks, 1u);
    EXPECT_DEATH(set_lifesign_tasks(host, 2),
                 "Assertion failed: \\(_value <= bit_mask\\(1\\)\\), file ttpc/sa1os");
}

// ---- cycle timing and life-sign tasks --------------------------------------------

struct TimingCase {
    const char *what;
    std::vector<uint32_t> durations;
    std::vector<int> eor;
    int node;
    uint32_t round_length, cycle_length, slot_count, round_count, phase;
    // In table order, that is ascending; empty where no life-sign task is expected.
    std::vector<uint32_t> lifesign_offsets;
};
void PrintTo(const TimingCase &c, std::ostream *out) { *out << c.what; }

class CycleTiming : public HostOsTest, public ::testing::WithParamInterface<TimingCase> {};

// host_cycle_timing must come first, since the life-sign tasks are placed with the round length,
// round count and phase it stores. For two 250-unit slots and node 1 the node's slot starts at
// 250: phase (250 + 500 - 101) mod 500 = 149, offset (500 + 149 - 50) mod 500 = 99. Without an eor
// the round count is 0, so no task is added.
TEST_P(CycleTiming, FollowsTheMedl) {
    const TimingCase &c = GetParam();
    set_slots(c.durations, c.eor, true, c.node);
    host_cycle_timing(host);
    EXPECT_EQ(host->round_length, c.round_length);
    EXPECT_EQ(host->cycle_length, c.cycle_length);
    EXPECT_EQ(host->slot_count, c.slot_count);
    EXPECT_EQ(host->round_count, c.round_count);
    EXPECT_EQ(host->lifesign_phase, c.phase);
    host_add_lifesign_tasks(host);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < host->task_count; ++i) {
        EXPECT_STREQ(host->tasks[i].name, "lifesign update");
        EXPECT_EQ(host->tasks[i].mode_mask, 0xFFFFFFFFu);
        offsets.push_back(host->tasks[i].offset);
    }
    EXPECT_EQ(offsets, c.lifesign_offsets);
}

// Phase (slot_start[n] + round - 101) mod round, task offset
// (round + phase - 50) mod round + r x round.
INSTANTIATE_TEST_SUITE_P(
    Medl, CycleTiming,
    ::testing::Values(
        TimingCase{"two nodes, one round, node 1", {250, 250}, {1}, 1, 500, 500, 2, 1, 149, {99}},
        TimingCase{"node 0, a round of 1000", {250, 250, 250, 250}, {3}, 0, 1000, 1000, 4, 1, 899, {849}},
        TimingCase{"two rounds: two tasks a round apart", {200, 200, 200, 200}, {1, 3}, 1, 400, 800, 4, 2,
                   99, {49, 449}},
        TimingCase{"no eor: the round is the cycle, no life-sign task", {300, 300, 300}, {}, 2, 900, 900, 3,
                   0, 499, {}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// 2 x slot_count waits of an average slot, or, when that ends sooner, the
// controller's listen timeout (startup_timeout + 2 rounds), its cold start's
// answer (a round and startup_timeout more) and one slot.
TEST_F(HostOsTest, TheIntegrationWaitOutlastsTheControllersOwnColdStart) {
    struct Case {
        const char *what;
        std::vector<uint32_t> durations;
        std::vector<int> eor;
        int32_t startup_timeout, round_length;
        uint32_t waits;
    };
    // In the first case 2 x 4 slots give 8 waits, but two rounds (1600), the answer (800) and a
    // slot (200) make 2600, or 13 waits of 200. In the third, 600 + 1600 + 800 + 600 + 200 = 3800
    // gives 19, more than 2 x 8. In the second the 13 waits fall short of 16, so 16 stands.
    const Case cases[] = {
        {"one round a cycle, node 0", {200, 200, 200, 200}, {3}, 0, 800, 13},
        {"two rounds a cycle, node 0: 2 x 8 slots", {200, 200, 200, 200, 200, 200, 200, 200}, {3, 7}, 0, 800, 16},
        {"two rounds a cycle, node 3", {200, 200, 200, 200, 200, 200, 200, 200}, {3, 7}, 600, 800, 19},
        {"no round length in the table", {250, 250}, {1}, 0, 0, 4},
    };
    for (const Case &c : cases) {
        // Needed because set_slots leaves old flags in place: the first case's eot at position 3
        // would otherwise end the eight-slot cycle of the second after four slots.
        std::memset(medl()->slot_control_entry, 0, sizeof medl()->slot_control_entry);
        set_slots(c.durations, c.eor);
        host->controller->medl.controller_cfg_params.startup_timeout = c.startup_timeout;
        // The configured round length is independent of the slot durations; the last case leaves
        // it 0 although its slots add up to 500.
        host->controller->medl.controller_cfg_params.tdma_round_length = c.round_length;
        host_cycle_timing(host);
        EXPECT_EQ(host_integration_waits(host), c.waits) << c.what;
    }
}

// A task whose offset lies beyond a cycle shorter than it runs at the
// offset's place within the cycle.
TEST_F(HostOsTest, AnOffsetBeyondTheCycleIsTakenWithinIt) {
    // The cycle is 4 x 141 = 564, so offset 755 is stored as 755 - 564 = 191. The timing must be
    // computed before the tasks are added, because add_task reduces with the cycle length. From
    // 191 the distance to offset 5 runs over the cycle's end: 5 - 191 + 564 = 378.
    set_slots({141, 141, 141, 141}, {1, 3});
    host_cycle_timing(host);
    ASSERT_EQ(host->cycle_length, 564u);
    EXPECT_EQ(add_task(host, "measurement", 755, ~0u, no_op, nullptr), 0);
    EXPECT_EQ(add_task(host, "evaluation", 5, ~0u, no_op, nullptr), 0);
    EXPECT_EQ(host->tasks[1].offset, 191u);
    EXPECT_EQ(host_task_distance(host, 191, 5), 378u);
}

TEST_F(HostOsTest, TheWalkStopsAtThe512thPositionWithoutEot) {
    std::vector<uint32_t> durations(512, 100);
    // With no eot set, the walk has to end by itself after entry 511. The eor flags split the 512
    // slots into two rounds of 256 x 100 = 25600.
    set_slots(durations, {255, 511}, false);
    host_cycle_timing(host);
    EXPECT_EQ(host->slot_count, 512u);
    EXPECT_EQ(host->cycle_length, 51200u);
    EXPECT_EQ(host->round_length, 25600u);
    EXPECT_EQ(host->round_count, 2u);
    EXPECT_EQ(host->slot_start[511], 51100u);
}

TEST_F(HostOsTest, SlotDurationsAreTakenTo16Bits) {
    // 65636 keeps its low 16 bits, 100, so the second slot starts at 100 and the cycle is 100 +
    // 200 = 300.
    set_slots({65536 + 100, 200}, {1});
    host_cycle_timing(host);
    EXPECT_EQ(host->slot_start[1], 100u);
    EXPECT_EQ(host->cycle_length, 300u);
}

// The phase is a remainder by the round length, so a zero round needs an answer of its own: phase
// 0, and no life-sign task although an eor is present.
TEST_F(HostOsTest, ARoundOfLengthZeroGivesPhaseZeroAndNoTask) {
    set_slots({0, 0}, {1});
    host_cycle_timing(host);
    EXPECT_EQ(host->round_length, 0u);
    EXPECT_EQ(host->lifesign_phase, 0u);
    host_add_lifesign_tasks(host);
    EXPECT_EQ(host->task_count, 0u);
}

// ---- start-up ------------------------------------------------------------------

TEST_F(HostOsTest, StartUpRunsTheInitialisationTaskAndEnablesTheInterrupts) {
    set_slots({250, 250}, {1});
    // Static because a lambda passed as a plain function pointer cannot capture a local. It is
    // reset here since it keeps its value if the test is repeated within one process.
    static int init_runs;
    init_runs = 0;
    set_init_task(host, [](void *) { ++init_runs; }, nullptr);
    start();
    // Stopping at 19 and again at 20 brackets the moment at which the host checks the ready
    // indicator and moves on.
    run_until(19.0);
    EXPECT_EQ(host->state, HOST_AWAIT_READY);
    EXPECT_EQ(controller_on_writes, (std::vector<Write>{{0.0, CNI_ON}}));
    run_until(20.0);
    EXPECT_EQ(init_runs, 1);
    EXPECT_EQ(host->state, HOST_AWAIT_SYNC);
    EXPECT_EQ(cni_get_interrupt_enable(cni(), INTERRUPT_TIMER_1), 1u);
    EXPECT_EQ(cni_get_interrupt_enable(cni(), INTERRUPT_MEMBERSHIP_CHANGE), 1u);
    EXPECT_EQ(cni_get_interrupt_enable(cni(), INTERRUPT_MODE_CHANGE), 1u);
    EXPECT_EQ(host->retries, 3u); // 2 x 2 slots, one wait already begun
    EXPECT_EQ(host->task_count, 0u); // an initialisation task decides on life-sign tasks itself
}

TEST_F(HostOsTest, WithoutAnInitialisationTaskTheLifeSignTasksAreAdded) {
    // The same table as the two-round timing case with node 1: phase 99, hence offsets 49 and 449.
    set_slots({200, 200, 200, 200}, {1, 3}, true, 1);
    start();
    run_until(20.0);
    ASSERT_EQ(host->task_count, 2u);
    EXPECT_EQ(host->tasks[0].offset, 49u);
    EXPECT_EQ(host->tasks[1].offset, 449u);
}

TEST_F(HostOsTest, WithoutIntegrationTheHostWaitsTwiceTheSlotCountAndRestarts) {
    set_slots({250, 250}, {1});
    // The host answers with the 16-bit complement of the controller's life sign: 0x1234 becomes
    // 0xEDCB.
    cni_set_controller_life_sign(cni(), 0x1234);
    start();
    run_until(1020.0 - 1.0);
    EXPECT_EQ(host->state, HOST_AWAIT_SYNC);
    EXPECT_EQ(cni_get_host_life_sign(cni()), 0xEDCBu);
    run_until(1300.0);
    // 20 (state 1) + 4 waits of 250 each, then the error state; 250 later
    // the host is off and switches the controller on again.
    EXPECT_EQ(controller_on_writes, (std::vector<Write>{{0.0, CNI_ON}, {1020.0, 0}, {1270.0, CNI_ON}}));
}

TEST_F(HostOsTest, AControllerNotReadyRestartsTheNode) {
    set_slots({250, 250}, {1});
    // The host checks 20 after switching on, finds the indicator 0 and switches the controller
    // off; the restart delay of 250 brings the next switch-on at 270.
    ready_on_switch = false;
    start();
    run_until(280.0); // and again at 290
    EXPECT_EQ(controller_on_writes, (std::vector<Write>{{0.0, CNI_ON}, {20.0, 0}, {270.0, CNI_ON}}));
}

TEST_F(HostOsTest, AControllerSwitchedOnWhileTheHostIsOffIsAnError) {
    set_slots({250, 250}, {1});
    // Set directly and so not recorded; the single write expected below is the host's own 0.
    cni_set_controller_on(cni(), CNI_ON);
    start();
    run_until(1.0);
    EXPECT_EQ(controller_on_writes, (std::vector<Write>{{0.0, 0}}));
    EXPECT_EQ(host->state, HOST_OFF);
}

// ---- the running node ----------------------------------------------------------------

// A node that integrates at once (mode 2), with the given tasks.
class RunningHost : public HostOsTest {
protected:
    // The tasks receive pointers to these elements as arguments, so the vector must not be resized
    // once the host is running.
    std::vector<uint32_t> offsets;
    // Either empty, which makes each task eligible in every mode, or one mask per offset.
    std::vector<uint32_t> masks;
    std::vector<std::pair<double, uint32_t>> runs; // (time, offset) of every task run
    uint32_t goal_members = 0; // non-zero: the initialisation sets a goal for request 1

    static void record_run(void *argument) {
        // The downcast is valid because init, which installs this routine, is used by RunningHost
        // tests alone.
        static_cast<RunningHost *>(fixture)->runs.push_back({sim_time(), *static_cast<uint32_t *>(argument)});
    }
    // Initialisation task. It runs again after a restart, when the table has been emptied and the
    // restart hook disabled, so the tasks and hooks are set up here rather than in the test
    // bodies.
    static void init(void *argument) {
        RunningHost *self = static_cast<RunningHost *>(argument);
        for (size_t i = 0; i < self->offsets.size(); ++i)
            add_task(self->host, "task", self->offsets[i], self->masks.empty() ? ~0u : self->masks[i],
                     record_run, &self->offsets[i]);
        set_restart_hook(self->host, count_restart, self);
        enable_restart_hook(self->host, 1);
        set_startup_hook(self->host, count_startup, self);
        enable_startup_hook(self->host, 1);
        if (self->goal_members != 0) set_mode_change_goal(self->host, self->goal_members, 1);
    }
    // Brings the host through start-up to just after time 20, when the first scheduling has been
    // done. The CNI values must be in place before start(), because the host integrates and
    // schedules in that same pass; `offsets`, `masks` and `goal_members` must be set before the
    // call, since init reads them.
    void start_running(uint32_t mode, uint32_t local_time, uint32_t global_time, uint32_t position) {
        sync_on_switch = true;
        cstate_set_mode(cstate(), mode);
        cni_set_local_time_low(cni(), local_time);
        cstate_set_global_time(cstate(), global_time);
        cstate_set_medl_position(cstate(), position);
        set_init_task(host, init, this);
        start();
        run_until(20.0);
    }
    // The controller's timer 1 expires at the programmed time.
    void fire_timer(double at_time) {
        at(at_time, [this] {
            // Simulation time and the controller's local time are separate here: the event happens
            // at `at_time`, while the CNI clock is set to whatever the host programmed.
            // next_task_time is read when the action runs, not when it is planned.
            cni_set_local_time_low(cni(), host->next_task_time);
            raise(INTERRUPT_TIMER_1);
        });
        run_until(at_time);
    }
};

struct SchedulingCase {
    const char *what;
    uint32_t local_time, global_time, position;
    std::vector<uint32_t> offsets;
    uint32_t first_time;  // next_task_time after the first scheduling
    uint32_t first_offset;
    uint32_t second_time; // after the chosen task has run
};
void PrintTo(const SchedulingCase &c, std::ostream *out) { *out << c.what; }

class FirstScheduling : public RunningHost, public ::testing::WithParamInterface<SchedulingCase> {};

// In the third case the clock is 899 - 1000 = -101 from the start of slot 1, so the cycle position
// is 250 - 101 = 149. Task 300 lies 151 ahead, giving 899 + 151 = 1050. After it, task 5 is 5 -
// 300 + 500 = 205 away, giving 1255. Sums beyond 65535 wrap, as the first two cases show.
TEST_P(FirstScheduling, ProgramsTimer1AndWrapsAt65536) {
    const SchedulingCase &c = GetParam();
    set_slots({250, 250}, {1});
    offsets = c.offsets;
    start_running(2, c.local_time, c.global_time, c.position);
    ASSERT_EQ(host->state, HOST_RUNNING);
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(host->next_task_time, c.first_time);
    // current_task is an index into the sorted table, so the task is identified through its
    // offset.
    EXPECT_EQ(host->tasks[host->current_task].offset, c.first_offset);
    EXPECT_EQ(timer_writes.back(), (Write{20.0, c.first_time}));
    fire_timer(30.0);
    EXPECT_EQ(runs, (std::vector<std::pair<double, uint32_t>>{{30.0, c.first_offset}}));
    EXPECT_EQ(host->next_task_time, c.second_time);
    EXPECT_EQ(timer_writes.back(), (Write{30.0, c.second_time}));
    EXPECT_EQ(restarts, 0);
}

// Cycle of two 250-unit slots (500). Position = slot_start + (time - global
// time) as a signed 16-bit difference, reduced into the cycle.
INSTANTIATE_TEST_SUITE_P(
    Wraps, FirstScheduling,
    ::testing::Values(
        // 65500 + 100 = 65600 -> 64; the only task again a full cycle later.
        SchedulingCase{"first scheduling wraps", 65500, 65480, 0, {120}, 64, 120, 564},
        // 65480 + 500 (equal offsets: a full cycle) -> 444.
        SchedulingCase{"later scheduling wraps", 65380, 65380, 0, {100}, 65480, 100, 444},
        // After the end-of-slot evaluation: global time already names slot 1
        // (action time 1000), the clock is 101 short: position 149, task 300.
        SchedulingCase{"clock behind the global time", 899, 1000, 1, {5, 300}, 1050, 300, 1255},
        // The same at the cycle's end: position 450, so task 5 of the next cycle.
        SchedulingCase{"clock behind at the cycle start", 450, 500, 0, {5, 300}, 505, 5, 800}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// One timer interrupt at local time 100 serves both tasks with that offset. The scheduling that
// follows must skip past the pair to index 2, or the second would be planned a full cycle later.
TEST_F(RunningHost, TasksWithEqualOffsetsRunInOneServiceInTableOrder) {
    set_slots({250, 250}, {1});
    offsets = {100, 100, 400};
    start_running(2, 0, 0, 0);
    fire_timer(30.0);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].second, 100u);
    EXPECT_EQ(runs[1].second, 100u);
    EXPECT_EQ(host->current_task, 2u);
    EXPECT_EQ(host->next_task_time, 400u);
}

struct ModeCase {
    uint32_t mode;
    uint32_t chosen_offset;
};
void PrintTo(const ModeCase &c, std::ostream *out) { *out << "mode " << c.mode; }

class ModeMask : public RunningHost, public ::testing::WithParamInterface<ModeCase> {};

// Offsets 100 (every mode but modes 1 and 0), 200 (mode 0 only: bit 31),
// 300 (all modes).
TEST_P(ModeMask, SelectsTheTasksOfTheCurrentMode) {
    set_slots({250, 250}, {1});
    offsets = {100, 200, 300};
    // Bit 0 stands for mode 1 and bit 31 for mode 0. The first mask therefore excludes modes 1 and
    // 0, the second admits mode 0 alone, and mode 31 falls under the first.
    masks = {~1u & ~(1u << 31), 1u << 31, ~0u};
    start_running(GetParam().mode, 0, 0, 0);
    EXPECT_EQ(host->tasks[host->current_task].offset, GetParam().chosen_offset);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeMask,
                         ::testing::Values(ModeCase{1, 300}, ModeCase{2, 100}, ModeCase{0, 200},
                                           ModeCase{31, 100}));

// Mode 1 puts the host in HOST_FIRST_MODE rather than HOST_RUNNING. The nearer task at 100
// excludes that mode, both at the first scheduling and at the one after the run.
TEST_F(RunningHost, InMode1TheTaskOfOtherModesIsSkipped) {
    set_slots({250, 250}, {1});
    offsets = {100, 300};
    masks = {~1u, ~0u};
    start_running(1, 0, 0, 0);
    ASSERT_EQ(host->state, HOST_FIRST_MODE);
    fire_timer(30.0);
    EXPECT_EQ(runs, (std::vector<std::pair<double, uint32_t>>{{30.0, 300}}));
    EXPECT_EQ(host->next_task_time, 800u); // 300 + a full cycle
}

TEST_F(RunningHost, NoTaskEligibleAfterARunIsAnError) {
    set_slots({250, 250}, {1});
    offsets = {100};
    masks = {~1u};
    start_running(2, 0, 0, 0);
    // The mode changes after the first scheduling has found the task, so it is the search for a
    // successor that comes up empty.
    cstate_set_mode(cstate(), 1);
    fire_timer(30.0);
    EXPECT_EQ(restarts, 1);
}

// Init adds nothing here. Reaching HOST_RUNNING shows that scheduling an empty table is accepted;
// the error arises when the timer interrupt is served.
TEST_F(RunningHost, AnEmptyTableIsAnErrorWhenTheTimerFires) {
    set_slots({250, 250}, {1});
    start_running(2, 0, 0, 0);
    ASSERT_EQ(host->state, HOST_RUNNING);
    fire_timer(30.0);
    EXPECT_EQ(restarts, 1);
}

TEST_F(RunningHost, AnInterruptAtAnotherTimeRunsNoTask) {
    set_slots({250, 250}, {1});
    offsets = {100};
    start_running(2, 0, 0, 0);
    at(30.0, [this] {
        // The only task is programmed for local time 100, so at 50 nothing is due, yet the
        // interrupt must still be served and its flag cleared.
        cni_set_local_time_low(cni(), 50);
        raise(INTERRUPT_MEMBERSHIP_CHANGE);
    });
    run_until(30.0);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(cni_get_interrupt_status(cni(), INTERRUPT_MEMBERSHIP_CHANGE), 0u);
    EXPECT_EQ(restarts, 0);
}

struct ErrorInterruptCase {
    int source;
    int restarts;
};
void PrintTo(const ErrorInterruptCase &c, std::ostream *out) { *out << "source " << c.source; }

class ErrorInterrupt : public RunningHost, public ::testing::WithParamInterface<ErrorInterruptCase> {};

TEST_P(ErrorInterrupt, ControllerAndProtocolErrorsRestartTheNode) {
    set_slots({250, 250}, {1});
    offsets = {100};
    start_running(2, 0, 0, 0);
    at(30.0, [this] {
        // Local time 50 lies before the task at 100, so the outcome depends on the interrupt
        // source alone.
        cni_set_local_time_low(cni(), 50);
        raise(GetParam().source);
    });
    run_until(30.0);
    EXPECT_EQ(restarts, GetParam().restarts);
    EXPECT_EQ(cni_get_interrupt_status(cni(), GetParam().source), 0u);
    if (GetParam().restarts != 0) {
        EXPECT_EQ(controller_on_writes.back(), (Write{30.0, 0}));
        EXPECT_EQ(host->state, HOST_OFF);
    }
}

// Two sources lead to a restart; the other two are acknowledged by clearing the flag and have no
// further effect.
INSTANTIATE_TEST_SUITE_P(Sources, ErrorInterrupt,
                         ::testing::Values(ErrorInterruptCase{INTERRUPT_CONTROLLER_ERROR, 1},
                                           ErrorInterruptCase{INTERRUPT_PROTOCOL_ERROR, 1},
                                           ErrorInterruptCase{INTERRUPT_HOST_ERROR, 0},
                                           ErrorInterruptCase{INTERRUPT_USER_1, 0}));

TEST_F(RunningHost, AFrozenControllerIsFoundAtTheNextPass) {
    set_slots({250, 250}, {1});
    offsets = {100};
    start_running(2, 0, 0, 0);
    // No interrupt accompanies the change, so the host sleeps on until its hold ends at 20 + 500.
    // The round is 500 as well, so the inactivity check does not cause this restart (see
    // TaskTimeout). The restart delay then leads to 520 + 250 = 770.
    at(100.0, [this] { cni_set_controller_on(cni(), 0); });
    run_until(519.0);
    EXPECT_EQ(restarts, 0);
    run_until(520.0); // the hold of one cycle from time 20 ends
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(host->state, HOST_OFF);
    run_until(770.0);
    EXPECT_EQ(host->state, HOST_AWAIT_READY); // off, reset, switched on again
    EXPECT_EQ(controller_on_writes.back(), (Write{770.0, CNI_ON}));
}

struct TimeoutCase {
    std::vector<int> eor;
    int restarts; // after one cycle without a task
};
void PrintTo(const TimeoutCase &c, std::ostream *out) { *out << c.eor.size() << " rounds"; }

class TaskTimeout : public RunningHost, public ::testing::WithParamInterface<TimeoutCase> {};

// The timer never fires: after one cycle (500) the host looks again.
TEST_P(TaskTimeout, MoreThanARoundWithoutTaskActivityRestarts) {
    set_slots({250, 250}, GetParam().eor);
    offsets = {100};
    start_running(2, 0, 0, 0);
    run_until(520.0);
    EXPECT_EQ(restarts, GetParam().restarts);
}

INSTANTIATE_TEST_SUITE_P(Rounds, TaskTimeout,
                         ::testing::Values(TimeoutCase{{1}, 0},     // round 500: exactly a round
                                           TimeoutCase{{0, 1}, 1})); // round 250

TEST_F(RunningHost, ARestartClearsTheTableAndTheInitialisationFillsItAgain) {
    set_slots({250, 250}, {1});
    offsets = {100, 300};
    start_running(2, 0, 0, 0);
    // The restart at 30 leads to the off state at 30 + 250 = 280, and the ready check 20 later
    // runs the initialisation at 300.
    at(30.0, [this] { raise(INTERRUPT_PROTOCOL_ERROR); });
    run_until(30.0);
    EXPECT_EQ(restarts, 1);
    run_until(290.0); // off at 280, reset: the table is empty until the initialisation
    EXPECT_EQ(host->state, HOST_AWAIT_READY);
    EXPECT_EQ(host->task_count, 0u);
    EXPECT_EQ(host->restart_hook.enabled, 0u);
    run_until(300.0);
    EXPECT_EQ(host->task_count, 2u);
    EXPECT_EQ(startups, 2);
    EXPECT_EQ(restarts, 1);
}

// ---- mode-change goal and interrupt reporting ---------------------------------------------

struct GoalCase {
    int members;
    uint32_t deferred;
    uint32_t expected_mode_bits; // mode_change_mode after one pass in state 5
};
void PrintTo(const GoalCase &c, std::ostream *out) {
    *out << c.members << " members, deferred " << c.deferred;
}

class ModeChangeGoal : public RunningHost, public ::testing::WithParamInterface<GoalCase> {};

// The goal is three members. The extra member 20 lies outside the counted flags, so the two-member
// case would request the change if it were counted. A deferred change already pending in the
// C-state also suppresses the request.
TEST_P(ModeChangeGoal, RequestsTheDeferredChangeOnceEnoughNodesAreMembers) {
    set_slots({250, 250}, {1});
    offsets = {100};
    for (int i = 0; i < GetParam().members; ++i) cstate_set_membership(cstate(), i, 1);
    cstate_set_membership(cstate(), 20, 1); // beyond the 16 flags of c_state_length 3
    cstate_set_deferred_mode_change(cstate(), GetParam().deferred);
    // Preset to 1 so that a request for a deferred change is seen to clear it, while a pass
    // without a request leaves it alone.
    cni_set_mode_change_immediate(cni(), 1);
    goal_members = 3;
    start_running(1, 0, 0, 0);
    ASSERT_EQ(host->state, HOST_FIRST_MODE);
    // Joins the two mode bits into one number; the shift binds tighter than the bitwise or.
    EXPECT_EQ(cni_get_mode_change_mode(cni(), 0) | cni_get_mode_change_mode(cni(), 1) << 1,
              GetParam().expected_mode_bits);
    EXPECT_EQ(cni_get_mode_change_immediate(cni()), GetParam().expected_mode_bits == 1 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Members, ModeChangeGoal,
                         ::testing::Values(GoalCase{2, 0, 0}, GoalCase{3, 0, 1}, GoalCase{3, 1, 0}));

TEST_F(HostOsTest, InterruptReportingSwitchesSixSourcesOnChange) {
    const int reported[] = {0, 1, 2, 3, 6, 7};
    set_interrupt_reporting(host, 1);
    for (int i = 0; i < INTERRUPT_COUNT; ++i) {
        bool expected = std::find(std::begin(reported), std::end(reported), i) != std::end(reported);
        EXPECT_EQ(cni_get_interrupt_enable(cni(), i), expected ? 1u : 0u) << i;
    }
    // Cleared behind the host's back: if the second call with the same setting wrote the enables
    // again, this one would return to 1.
    cni_set_interrupt_enable(cni(), 0, 0);
    set_interrupt_reporting(host, 1); // unchanged: nothing is written
    EXPECT_EQ(cni_get_interrupt_enable(cni(), 0), 0u);
    set_interrupt_reporting(host, 0);
    for (int i = 0; i < INTERRUPT_COUNT; ++i) EXPECT_EQ(cni_get_interrupt_enable(cni(), i), 0u) << i;
}

// ---- messages and small queries -----------------------------------------------------------------

TEST_F(HostOsTest, MessagesAreWrittenAtTheirByteAddress) {
    const uint8_t bytes[] = {'a', 'b', 'c'};
    // The offset 1 moves the text to bytes 9 to 11; bytes 8 and 12 are checked below to show that
    // its neighbours stay 0.
    write_message(host, 3, 1, bytes, 3); // address 3 -> byte 6; data from byte 8
    mark_message_valid(host, 3);
    EXPECT_EQ(cni_get_message_byte(cni(), 8), 0u);
    EXPECT_EQ(cni_get_message_byte(cni(), 9), uint32_t('a'));
    EXPECT_EQ(cni_get_message_byte(cni(), 11), uint32_t('c'));
    EXPECT_EQ(cni_get_message_byte(cni(), 12), 0u);
    EXPECT_EQ(cni_get_message_byte(cni(), 7), 0x80u); // status nibble 8, update counter 0
}

TEST_F(HostOsTest, NodeNumberAndModeComeFromTheMedlAndTheCState) {
    // The node number is the position modulo 64, so 69 yields 5.
    medl()->role_list.logical_name.slot_position = 64 + 5;
    cstate_set_mode(cstate(), 2);
    EXPECT_EQ(node_number(host), 5u);
    EXPECT_EQ(current_mode(host), 2u);
}

// Both calls come from one action, before the host can run, so the counter reaches 2. The host
// then serves them in a single pass at the same time, 40, and sets the counter back to 0.
TEST_F(HostOsTest, AnInterruptCountsAndWakesTheHostAtOnce) {
    set_slots({250, 250}, {1});
    sync_on_switch = true;
    start();
    run_until(20.0); // state 6, holding one cycle
    ASSERT_EQ(host->state, HOST_RUNNING);
    ASSERT_EQ(host->evtime, 520.0);
    uint32_t counted = 0;
    at(40.0, [this, &counted] {
        host_interrupt(host);
        host_interrupt(host);
        counted = host->pending_interrupts;
    });
    run_until(40.0);
    EXPECT_EQ(counted, 2u);
    EXPECT_EQ(host->pending_interrupts, 0u);
    EXPECT_EQ(host->evtime, 540.0); // the hold started over at the interrupt
}

} // namespace
