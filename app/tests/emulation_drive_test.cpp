// The emulation thread driven the way the window drives it, without the
// window: Run, Trace, Stop, speed changes, snapshot copies, the window's
// settings written from the owner's thread while the stepping thread runs,
// the target table rebound and re-weighted, and Rewind (destroy, build
// anew) over and over. Built with -DTOLVANE_SANITIZE=thread by
// scripts/test-threads.sh, this is the race check of the two threads.
//
// Two properties are checked besides "no race, no crash": the way a run is
// interrupted and paced does not change its trajectory (the fingerprint at a
// fixed stop time is the same for an uninterrupted run and for a run that is
// stopped, traced, resumed and re-paced again and again), and every new run
// starts from time 0 with cleared results.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "app/cluster.h"
#include "app/tests/work_dir.h"
#include "app/va1emthr.h"
#include "fi/faulteval.h"
#include "fi/faultmask.h"
#include "fi/targets.h"
#include "platform/services.h"

namespace {

constexpr uint32_t SLOT = 250;
constexpr int REWINDS = 50;

// What the window owns for the life of the program.
struct WindowSide {
    FaultMask status, control, message, registers;
    TargetEntry table[TARGET_TABLE_SIZE];

    WindowSide()
    {
        build_status_mask(&status);
        build_control_mask(&control);
        build_message_mask(&message, node_count(), data_size());
        build_register_mask(&registers);
        init_target_table(table, &status, &control, &message, &registers);
    }

    // The window's start-up and Rewind hand-over: bind, weigh, apply.
    void apply(TTolvaneThread &thread, TargetAreas areas)
    {
        bind_cluster_targets(table, &thread.ClusterRecord(), target_node.load());
        set_target_weights(table, areas);
        thread.SetFaultTargets(table, TARGET_TABLE_SIZE);
        thread.effect = 2;
        thread.burst_size = 100;
        thread.burst_length = 1.0 * SLOT;
        thread.stream_period = 4.0 * node_count() * SLOT;
        thread.stream_deviance = 0.5 * node_count() * SLOT;
        thread.enabled = 1;
    }
};

class EmulationDrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.default_cluster(4, 4);
        dir.enter();
        read_configuration();
        target_node = 0;
        side = std::make_unique<WindowSide>();
    }

    std::unique_ptr<TTolvaneThread> new_run()
    {
        auto thread = std::make_unique<TTolvaneThread>(true, AssemblyFailure::Report);
        EXPECT_EQ(thread->AssemblyResult(), 0) << thread->AssemblyReport();
        side->apply(*thread, TargetAreas{true, true, true, false});
        return thread;
    }

    static EmulationSnapshot copy(TTolvaneThread &thread)
    {
        auto snapshot = std::make_unique<EmulationSnapshot>();
        thread.CopySnapshot(snapshot.get());
        return *snapshot;
    }

    WorkDir dir;
    std::unique_ptr<WindowSide> side;
};

TEST_F(EmulationDrive, InterruptionsAndPacingLeaveTheTrajectoryAlone)
{
    constexpr double STOP_TIME = 40000.0;
    auto reference = new_run();
    reference->SetStopCondition(STOP_TIME, 0);
    reference->StartRunning();
    while (!reference->Suspended()) sleep_ms(1);
    const EmulationSnapshot expected = copy(*reference);
    reference.reset();
    ASSERT_GE(expected.now, STOP_TIME);

    auto thread = new_run();
    thread->SetStopCondition(STOP_TIME, 0);
    double last_now = 0.0;
    int round = 0;
    for (; copy(*thread).now < STOP_TIME; ++round) {
        ASSERT_LT(round, 100000) << "the run does not reach its stop time";
        // Speeds from the slider's fast end: 0.1, 0.02 and 0.05 ms per pass
        // (positions about 900, 950 and 920), so that a Run between two
        // looks covers a few dozen passes.
        thread->FStepLength = (const double[]){0.1, 0.02, 0.05}[round % 3];
        // Trace; Run and Stop; Run, a speed change and Stop at once; Stop
        // while stopped. (A Trace right after Run could run one pass past
        // the stop time, when the run reached it in between: that is what
        // Trace does, but this run must end at the stop time.)
        switch (round % 4) {
        case 0: thread->SinglePass(true); break;
        case 1: thread->StartRunning(); sleep_ms(1); thread->StopAndWait(); break;
        case 2: thread->StartRunning(); thread->FStepLength = 0.0; thread->StopAndWait(); break;
        default: thread->StopAndWait(); break;
        }
        const EmulationSnapshot now = copy(*thread);
        ASSERT_GE(now.now, last_now);
        last_now = now.now;
    }
    const EmulationSnapshot got = copy(*thread);
    EXPECT_GT(round, 100); // the run was really taken apart
    EXPECT_EQ(got.fingerprint, expected.fingerprint);
    EXPECT_EQ(got.steps, expected.steps);
    EXPECT_EQ(got.now, expected.now);
}

TEST_F(EmulationDrive, RewindsWhileTheWindowWritesItsSettings)
{
    uint64_t total_steps = 0;
    for (int rewind = 0; rewind < REWINDS; ++rewind) {
        auto thread = new_run();
        const EmulationSnapshot fresh = copy(*thread);
        EXPECT_EQ(fresh.now, 0.0);
        EXPECT_EQ(fresh.evaluation_counters[COUNTER_FALL], 0u);
        EXPECT_EQ(fresh.evaluation_counters[COUNTER_INJECTIONS], 0u);

        thread->FStepLength = 0.0;
        thread->StartRunning();
        for (int tick = 0; tick < 12; ++tick) {
            // The window's handlers, each writing one whole value while the
            // stepping thread runs.
            thread->FStepLength = (tick % 2) * 0.01;
            thread->stream_period = (2.0 + tick % 3) * node_count() * SLOT;
            thread->stream_deviance = (tick % 2) * 0.5 * node_count() * SLOT;
            thread->burst_size = uint32_t(tick * 40 % 1001);
            thread->burst_length = (tick % 3) * SLOT;
            thread->effect = uint8_t(tick % 3);
            thread->enabled = tick % 5 != 4 ? 1u : 0u;
            thread->chb_vis_graph = tick % 2 == 0;
            thread->chb_vis_state = tick % 3 != 0;
            thread->chb_vis_membnull = tick % 4 != 0;
            thread->chb_vis_data = tick % 5 != 0;
            thread->chb_vis_results = tick % 6 != 0;
            // "Target Node" and the target check boxes.
            target_node = (rewind + tick) % int32_t(node_count());
            bind_cluster_targets(side->table, &thread->ClusterRecord(), target_node.load());
            set_target_weights(side->table, TargetAreas{tick % 2 == 0, true, tick % 3 != 0, tick % 4 == 0});
            thread->SetFaultTargets(side->table, TARGET_TABLE_SIZE);
            // The refresh, and now and then Trace or Stop and Run.
            copy(*thread);
            if (tick % 4 == 1) thread->SinglePass(true);
            if (tick % 4 == 2) thread->StopAndWait();
            if (tick % 4 == 1 || tick % 4 == 2) thread->StartRunning();
            sleep_ms(1);
        }
        thread->StopAndWait(); // Rewind: stop, destroy, build anew
        const EmulationSnapshot last = copy(*thread);
        EXPECT_GT(last.steps, 0u);
        total_steps += last.steps;
    }
    EXPECT_GT(total_steps, uint64_t(REWINDS));
}

} // namespace
