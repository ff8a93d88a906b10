// Whole clusters of real controllers and hosts on the generator's MEDL
// files: they start up, change to mode 2 on node 0's request and keep
// exchanging the measurement text; a node that fails restarts and
// reintegrates with the same task table.
//
// The wiring below is the cluster assembly's order (channels, controllers,
// hosts, channel set-up, drifts and MEDLs, host attachment, host wake-ups),
// without the fault injector.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/hostapp.h"
#include "app/tests/medl_files.h"
#include "fi/faulteval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sl1func.h"

namespace {

struct ClusterCase {
    const char *arguments; // medlforge's command line
    uint32_t n, d, rounds;
};
void PrintTo(const ClusterCase &c, std::ostream *out) { *out << c.arguments; }

std::string case_name(const ::testing::TestParamInfo<ClusterCase> &info) {
    return "n" + std::to_string(info.param.n) + "_r" + std::to_string(info.param.rounds) + "_" +
           std::to_string(info.index);
}

// A process that runs one scripted action at its planned time.
struct Actor : Process {
    void (*action)(void *);
    void *argument;
};

void actor_body(Process *) {
    for (;;) {
        Actor *actor = static_cast<Actor *>(current_process());
        actor->action(actor->argument);
        passivate();
    }
}

class ClusterRun : public ::testing::TestWithParam<ClusterCase> {
protected:
    std::unique_ptr<MedlFiles> files;
    std::vector<Controller *> controllers;
    std::vector<HostRecord> hosts;
    std::vector<std::string> names;
    FaultResults results{};
    bool stopped = false;

    void SetUp() override {
        if (!MedlFiles::available()) GTEST_SKIP() << "medlforge is not part of this build";
        const ClusterCase &c = GetParam();
        files = std::make_unique<MedlFiles>(c.arguments);
        sim_init();
        install_controller_hooks();
        Channel *channels[2] = {channel_create("CH1"), channel_create("CH2")};
        names.resize(2 * c.n);
        hosts.resize(c.n);
        for (uint32_t i = 0; i < c.n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "CONT%02u", i);
            names[i] = name;
            controllers.push_back(create_controller(names[i].c_str()));
        }
        for (uint32_t i = 0; i < c.n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "HOST%02u", i);
            names[c.n + i] = name;
            init_host(&hosts[i], names[c.n + i].c_str());
        }
        for (uint32_t k = 0; k < 2; ++k) {
            channel_set_index(channels[k], k);
            channel_set_blocked_callback(channels[k], guardian_violation);
        }
        // Small, different drifts, as clkdrift.txt would give them.
        for (uint32_t i = 0; i < c.n; ++i) {
            attach_channel(controllers[i], channels[0], 0);
            attach_channel(controllers[i], channels[1], 1);
            set_clock_drift(controllers[i], 1e-5 * (double(i % 3) - 1.0));
            ASSERT_TRUE(files->load(i, &controllers[i]->medl));
        }
        for (uint32_t i = 0; i < c.n; ++i) {
            hosts[i].results = &results;
            ASSERT_EQ(attach_host(&hosts[i], controllers[i], c.n, c.d), 0);
        }
        for (uint32_t i = 0; i < c.n; ++i) process_wake(hosts[i].os, 0.0);
        target_node = 0;
    }
    void TearDown() override {
        if (!controllers.empty()) sim_cleanup();
    }

    void at(double time, void (*action)(void *), void *argument) {
        Actor *actor = kernel_new<Actor>();
        inic_process(actor, actor_body);
        actor->name = "script";
        actor->action = action;
        actor->argument = argument;
        reactivate_delay(actor, time - sim_time());
    }

    // Runs the cluster until simulated time `time`.
    void run_until(double time) {
        stopped = false;
        at(time, [](void *self) { static_cast<ClusterRun *>(self)->stopped = true; }, this);
        while (!stopped) ASSERT_TRUE(sim_step()) << "kernel error at " << sim_time();
    }

    void expect_running_in_mode_2(const char *when) {
        for (uint32_t i = 0; i < GetParam().n; ++i) {
            Cni *cni = &controllers[i]->cni;
            EXPECT_EQ(cni_get_protocol_state(cni), uint32_t(ControllerState::APPLICATION)) << when << " node " << i;
            EXPECT_EQ(cstate_get_mode(cni_cstate(cni)), 2u) << when << " node " << i;
            EXPECT_EQ(cni_get_message_error(cni), 0u) << when << " node " << i;
            EXPECT_EQ(hosts[i].os->state, HOST_RUNNING) << when << " node " << i;
        }
    }

    // Every node holds every other node's measurement text in that node's
    // own messages (received in its N-frames).
    void expect_measurements_received() {
        const std::string text = std::string(HOST_MEASUREMENT_TEXT).substr(0, GetParam().d);
        for (uint32_t sender = 0; sender < GetParam().n; ++sender)
            for (uint32_t k = 0; k < hosts[sender].own_pair_count; ++k)
                for (uint32_t receiver = 0; receiver < GetParam().n; ++receiver) {
                    Cni *cni = &controllers[receiver]->cni;
                    uint32_t position = 2 * hosts[sender].own_pairs[k].cha;
                    std::string got;
                    for (uint32_t i = 0; i < GetParam().d; ++i) got += char(cni_msg_get_data(cni, position, int(i)));
                    EXPECT_EQ(got, text) << "node " << receiver << " from node " << sender << " pair " << k;
                }
    }
};

TEST_P(ClusterRun, ReachesMode2AndExchangesTheMeasurements) {
    run_until(100000.0);
    expect_running_in_mode_2("after 100 ms");
    expect_measurements_received();
    EXPECT_EQ(results.fallen_nodes[0], 0u);
    EXPECT_EQ(results.fp_count, 0u);
    EXPECT_EQ(results.last_fall_time, 0.0);
}

TEST_P(ClusterRun, AFailedNodeRestartsAndReintegrates) {
    run_until(50000.0);
    expect_running_in_mode_2("before the fault");
    at(50000.0, [](void *c) { guardian_violation(static_cast<Controller *>(c)); }, controllers[1]);
    run_until(50001.0);
    EXPECT_EQ(results.fallen_nodes[0], 1u << 1);
    EXPECT_EQ(results.fp_count, 1u);
    EXPECT_EQ(results.last_fall_time, 50000.0);
    run_until(150000.0);
    expect_running_in_mode_2("after the restart");
    EXPECT_GT(results.last_start_time, 50000.0);
    EXPECT_EQ(results.last_fall_time, 50000.0) << "a later fall";
    // The same table as before the restart: evaluation, one life-sign task
    // per round, measurement, each once.
    const HostOs *os = hosts[1].os;
    ASSERT_EQ(os->task_count, GetParam().rounds + 2);
    std::map<std::string, uint32_t> count;
    for (uint32_t i = 0; i < os->task_count; ++i) {
        ++count[os->tasks[i].name];
        if (i > 0) {
            EXPECT_LE(os->tasks[i - 1].offset, os->tasks[i].offset);
        }
    }
    EXPECT_EQ(count, (std::map<std::string, uint32_t>{
                         {"evaluation", 1}, {"lifesign update", GetParam().rounds}, {"measurement", 1}}));
}

// The generator's defaults; the other layout with an odd node count and
// three rounds (own N-frames in rounds 0 and 2); eight nodes.
INSTANTIATE_TEST_SUITE_P(Layouts, ClusterRun,
                         ::testing::Values(ClusterCase{"n4 d4 r2 l1", 4, 4, 2},
                                           ClusterCase{"n3 d4 r3 l0", 3, 4, 3},
                                           ClusterCase{"n8 d8 r2 l1", 8, 8, 2}),
                         case_name);

} // namespace
