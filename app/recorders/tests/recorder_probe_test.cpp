// The waveform against the model itself: a probe beside the recorder reads
// every node's controller and host after every kernel step of the same run
// (the true protocol state, the CNI copy, every error flag, the host's
// state and its own restart count) and the waveform must show exactly what
// the probe saw, at the times it saw it. The recorder looks only at what a
// step's process can change; the probe looks at everything.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cluster.h"
#include "app/recorders/recorder.h"
#include "app/recorders/tests/vcd_reader.h"
#include "app/recorders/vcd.h"
#include "app/tests/window_faults.h"
#include "app/tests/work_dir.h"
#include "app/va1emthr.h"
#include "platform/services.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sa1os.h"

namespace {

constexpr uint32_t NODES = 4;

// The CNI words the probe reads for each flag, by the waveform's names.
const std::pair<const char *, int> FLAG_WORDS[] = {
    {"bus_guardian_error", cni_word::bus_guardian_error},
    {"clique_error", cni_word::clique_error},
    {"sync_error", cni_word::sync_error},
    {"membership_failure_error", cni_word::membership_failure_error},
    {"medl_error", cni_word::medl_error},
    {"blackout_error", cni_word::blackout_error},
    {"state_error", cni_word::state_error},
    {"own_slot_error", cni_word::own_slot_error},
    {"mode_violation_error", cni_word::mode_violation_error},
    {"message_error", cni_word::message_error},
    {"consistency_error", cni_word::consistency_error},
    {"consistency_error_cause", cni_word::consistency_error_cause},
    {"watchdog_error", cni_word::watchdog_error},
};

// (ns, value): the last value of each moment, without repeats.
using History = std::vector<std::pair<int64_t, int64_t>>;

void note_value(History *h, int64_t t, int64_t value)
{
    if (!h->empty() && h->back().first == t) h->pop_back();
    if (!h->empty() && h->back().second == value) return;
    h->emplace_back(t, value);
}

struct Probe {
    Recorder *recorder = nullptr;
    Cluster *cluster = nullptr;
    std::map<std::string, History> seen; // "CONTnn.signal"
    uint32_t raised[NODES][std::size(FLAG_WORDS)] = {};

    void look()
    {
        const int64_t t = vcd_nanoseconds(sim_time());
        for (uint32_t i = 0; i < NODES; ++i) {
            const Controller *c = cluster->controllers[i];
            const HostOs *os = cluster->hosts[i].os;
            char name[16];
            std::snprintf(name, sizeof name, "CONT%02u.", i);
            const std::string node = name;
            note_value(&seen[node + "internal_state"], t, int64_t(c->internal_state));
            note_value(&seen[node + "protocol_state"], t, c->cni.words[cni_word::protocol_state]);
            note_value(&seen[node + "host_state"], t, os->state);
            note_value(&seen[node + "mode"], t, cni_cstate(&c->cni)[CSTATE_MODE]);
            for (size_t e = 0; e < std::size(FLAG_WORDS); ++e) {
                History &h = seen[node + FLAG_WORDS[e].first];
                const int64_t value = c->cni.words[FLAG_WORDS[e].second];
                if (value != 0 && (h.empty() || h.back().second == 0)) ++raised[i][e];
                note_value(&h, t, value);
            }
        }
    }
};

// The waveform's changes of a signal in the same form.
History history_of(const VcdTrace &trace)
{
    History h;
    for (const VcdChange &c : trace.changes) note_value(&h, c.time, vcd_value_at(trace, c.time));
    return h;
}

class RecorderProbe : public ::testing::Test {
protected:
    WorkDir dir;
    WindowFaults faults;

    void SetUp() override
    {
        if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
        dir.default_cluster(NODES, 4);
        dir.put("clkdrift.txt", "0.00005\n-0.00003\n0.00001\n-0.00004\n");
        dir.enter();
        read_configuration();
    }
};

TEST_F(RecorderProbe, TheWaveformShowsTheControllersOwnStatesFlagsAndRestarts)
{
    auto t = std::make_unique<TTolvaneThread>(true);
    faults.apply(t.get(), TargetAreas{true, true, true, true}); // the channels' CRC too
    t->SetStopCondition(3e6, 0);
    RecorderOptions options;
    options.vcd_path = (dir.path() / "run.vcd").string();
    options.measure = true;
    std::string error;
    Probe probe;
    probe.cluster = &t->ClusterRecord();
    probe.recorder = recorder_create(probe.cluster, NODES, options, &error);
    ASSERT_NE(probe.recorder, nullptr) << error;
    probe.look();
    t->SetObserver(StepObserver{&probe,
                                [](void *self) {
                                    Probe *p = static_cast<Probe *>(self);
                                    recorder_step(p->recorder);
                                    p->look();
                                },
                                nullptr});
    t->StartRunning();
    while (!t->Suspended()) sleep_ms(1);
    ASSERT_TRUE(recorder_finish(probe.recorder, &error)) << error;
    const Measurements m = recorder_measurements(probe.recorder);
    uint32_t restarts[NODES];
    for (uint32_t i = 0; i < NODES; ++i) restarts[i] = probe.cluster->hosts[i].os->restarts;
    const uint32_t fp = probe.cluster->fault_results.fp_count;
    t.reset();
    recorder_destroy(probe.recorder);

    std::ifstream in(options.vcd_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    VcdFile f;
    ASSERT_TRUE(read_vcd(text, &f, &error)) << error;
    for (const auto &[name, history] : probe.seen) {
        ASSERT_EQ(f.signals.count(name), 1u) << name;
        EXPECT_EQ(history_of(f.signals.at(name)), history) << name;
    }
    // The run shows what the test is about: falls by several flags, the
    // true state apart from the CNI copy, a pass through the error state
    // that no state between two steps shows.
    uint32_t kinds = 0, apart = 0, non_target = 0, hidden_passes = 0;
    for (uint32_t i = 0; i < NODES; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "CONT%02u.", i);
        const std::string node = name;
        for (size_t e = 0; e < std::size(FLAG_WORDS); ++e) kinds += probe.raised[i][e] != 0 && i == 0 ? 1 : 0;
        const History &cni = probe.seen[node + "protocol_state"], &own = probe.seen[node + "internal_state"];
        apart += cni != own ? 1 : 0;
        // One restart event per pass of the host through its error state,
        // a fall event for each pass that called the restart hook.
        const size_t restart_events = f.signals.at(node + "restart").changes.size();
        const size_t fall_events = f.signals.at(node + "fall").changes.size();
        EXPECT_EQ(restart_events, restarts[i]) << node;
        EXPECT_EQ(restart_events, m.nodes[i].host_restarts) << node;
        EXPECT_EQ(fall_events, m.nodes[i].falls) << node;
        if (i != 0) non_target += uint32_t(fall_events);
        size_t into_off = 0;
        const History &host = probe.seen[node + "host_state"];
        for (size_t k = 1; k < host.size(); ++k) into_off += host[k].second == HOST_OFF ? 1 : 0;
        hidden_passes += uint32_t(restart_events - into_off);
    }
    EXPECT_EQ(non_target, fp);
    EXPECT_GE(kinds, 3u);
    EXPECT_GT(apart, 0u);
    EXPECT_GT(hidden_passes, 0u);
}

} // namespace
