// A small cluster on the kernel for the protocol tests: MEDL files written
// by medlforge in a fresh directory, channels and controllers wired as the
// cluster assembly wires them, and a minimal test host per node.
//
// The test host is a kernel process that, every `period` microseconds,
// writes controller_on (65535 while switched on, else 0), answers the
// life-sign challenge unless told to stop, keeps the messages that its node
// sends marked valid, and hands its controller one mode-change request when
// asked to (once the node is STARTUP or APPLICATION).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel/dorval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/fp1slot.h"
#include "ttpc/medl.h"
#include "ttpc/sl1func.h"

namespace cluster_test {

// A fresh working directory holding the files of one medlforge run; the
// previous working directory is restored and the files removed at the end.
class ForgeDirectory {
public:
    explicit ForgeDirectory(const std::string &options)
    {
        std::string pattern = testing::TempDir() + "ctrl2_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr || getcwd(previous_, sizeof previous_) == nullptr ||
            chdir(pattern.c_str()) != 0)
            return;
        directory_ = pattern;
        const std::string command = std::string(MEDLFORGE_PATH) + " " + options + " > forge.out 2>&1";
        ok_ = std::system(command.c_str()) == 0;
    }
    ~ForgeDirectory()
    {
        if (directory_.empty())
            return;
        if (DIR *dir = opendir(".")) {
            while (dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    std::remove(entry->d_name);
            closedir(dir);
        }
        if (chdir(previous_) == 0)
            rmdir(directory_.c_str());
    }
    ForgeDirectory(const ForgeDirectory &) = delete;
    ForgeDirectory &operator=(const ForgeDirectory &) = delete;
    bool ok() const { return ok_; }

private:
    std::string directory_;
    char previous_[4096] = {};
    bool ok_ = false;
};

// Loads node `node`'s MEDL from the current directory and checks that it
// can run.
inline void load_usable_medl(unsigned node, MedlTable *medl)
{
    int line = 0;
    ASSERT_EQ(load_medl(node, medl, &line), MEDL_LOADED) << "node " << node << " line " << line;
    ASSERT_EQ(check_medl(medl).result, MEDL_USABLE) << "node " << node;
}

// ---- the test host ----------------------------------------------------------------

constexpr int OWN_MESSAGE_CAPACITY = 2 * MAX_TRANSMISSION_CYCLE_LENGTH;

struct TestHost : Process {
    Controller *controller;
    double period;          // microseconds between two passes
    bool switched_on;       // controller_on 65535 (else 0)
    bool answering;         // answers the life-sign challenge
    bool request_pending;   // a mode-change request waits to be handed over
    uint32_t request_mode;  // 0..3
    uint32_t request_immediate;
    int own_message_count;
    uint32_t own_messages[OWN_MESSAGE_CAPACITY]; // byte positions of the messages its node sends
    char name_text[16];
};

inline bool in_slot_cycle_sending_state(const Controller *controller)
{
    return controller->internal_state == ControllerState::STARTUP ||
           controller->internal_state == ControllerState::APPLICATION;
}

inline void test_host_body(Process *)
{
    for (;;) {
        auto *host = static_cast<TestHost *>(current_process());
        Controller *controller = host->controller;
        Cni *cni = &controller->cni;
        cni_write_controller_on(cni, host->switched_on ? CNI_ON : 0);
        if (host->answering)
            cni_set_host_life_sign(cni, ~cni_get_controller_life_sign(cni) & 0xFFFFu);
        for (int i = 0; i < host->own_message_count; ++i)
            cni_msg_set_status(cni, host->own_messages[i], CNI_MESSAGE_VALID);
        if (host->request_pending && in_slot_cycle_sending_state(controller)) {
            cni_set_mode_change_request(cni, host->request_immediate, host->request_mode);
            host->request_pending = false;
        }
        hold(host->period);
    }
}

// The messages that the node sends in any mode: N-frame channels of its own
// slots within the cluster cycle.
inline void collect_own_messages(TestHost *host)
{
    const MedlTable *medl = &host->controller->medl;
    host->own_message_count = 0;
    for (int p = 0; p < MAX_TRANSMISSION_CYCLE_LENGTH; ++p) {
        const SlotControlEntry *slot = &medl->slot_control_entry[p];
        if (logical_name_equal(&slot->logical_name, &medl->role_list.logical_name))
            for (int mode = 0; mode < MAX_MODE_COUNT; ++mode) {
                const ModeAddressEntry *e = &medl->mode_address_entry[mode][p];
                const int32_t is_i[2] = {e->ia, e->ib};
                const int32_t address[2] = {e->cni_address_cha, e->cni_address_chb};
                for (int c = 0; c < 2; ++c) {
                    const uint32_t a = medl_bits(address[c], 14);
                    if (medl_bits(is_i[c], 1) == 0 && a != CNI_NO_MESSAGE &&
                        host->own_message_count < OWN_MESSAGE_CAPACITY)
                        host->own_messages[host->own_message_count++] = cni_message_position(a);
                }
            }
        if (medl_bits(slot->eot, 1) == 1)
            break;
    }
}

// ---- the cluster ----------------------------------------------------------------------

struct StateChange {
    double time;
    int node;
    ControllerState state;
    bool operator==(const StateChange &) const = default;
};

struct Cluster {
    int n = 0;
    Channel *channel[2] = {};
    Controller *node[MAX_SRU_COUNT] = {};
    TestHost *host[MAX_SRU_COUNT] = {};
    uint64_t steps = 0;
    std::vector<StateChange> trace;           // every change of an internal state
    ControllerState last[MAX_SRU_COUNT] = {};
    std::function<void()> after_step;         // runs after every step
};

inline void sentinel_body(Process *)
{
    for (;;)
        passivate();
}

// Builds the cluster from the MEDL files of the current directory: channels
// "CH1" and "CH2", controllers "CONT%02d" with the given drifts and their
// hosts, which start at time 0. `tweak` may change each MEDL after loading.
inline void build_cluster(Cluster &cluster, int n, const std::vector<double> &drift,
                          const std::function<void(MedlTable *)> &tweak = {})
{
    sim_init();
    install_controller_hooks();
    cluster = Cluster{};
    cluster.n = n;
    cluster.channel[0] = channel_create("CH1");
    cluster.channel[1] = channel_create("CH2");
    for (int k = 0; k < 2; ++k) {
        channel_set_index(cluster.channel[k], uint32_t(k));
        channel_set_blocked_callback(cluster.channel[k], guardian_violation);
    }
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "CONT%02d", i);
        Controller *c = create_controller(name);
        cluster.node[i] = c;
        attach_channel(c, cluster.channel[0], 0);
        attach_channel(c, cluster.channel[1], 1);
        set_clock_drift(c, i < int(drift.size()) ? drift[size_t(i)] : 0.0);
        load_usable_medl(unsigned(i), &c->medl);
        if (tweak)
            tweak(&c->medl);
        cluster.last[i] = c->internal_state;
    }
    for (int i = 0; i < n; ++i) {
        auto *host = kernel_new<TestHost>();
        inic_process(host, test_host_body);
        std::snprintf(host->name_text, sizeof host->name_text, "HOST%02d", i);
        host->name = host->name_text;
        host->controller = cluster.node[i];
        host->period = medl_bits(cluster.node[i]->medl.controller_cfg_params.tdma_round_length, 15) / 2.0;
        host->switched_on = true;
        host->answering = true;
        collect_own_messages(host);
        cluster.host[i] = host;
        process_wake(host, 0.0);
    }
}

// Steps until every event planned before `time` has run (events at `time`
// itself that were planned before this call run as well), recording the
// state changes; stops early when `until` (checked after every step) holds.
// Returns whether `until` stopped it.
inline bool run_until(Cluster &cluster, double time, const std::function<bool()> &until = {})
{
    auto *sentinel = kernel_new<Process>();
    inic_process(sentinel, sentinel_body);
    sentinel->name = "test sentinel";
    process_wake(sentinel, time - sim_time());
    bool stopped = false;
    for (;;) {
        if (!sim_step()) {
            ADD_FAILURE() << "kernel error in a step at " << sim_time();
            break;
        }
        if (current_process() == sentinel)
            break;
        ++cluster.steps;
        for (int i = 0; i < cluster.n; ++i) {
            const ControllerState s = cluster.node[i]->internal_state;
            if (s != cluster.last[i]) {
                cluster.trace.push_back({sim_time(), i, s});
                cluster.last[i] = s;
            }
        }
        if (cluster.after_step)
            cluster.after_step();
        if (until && until()) {
            stopped = true;
            break;
        }
    }
    process_stop(sentinel);
    return stopped;
}

// ---- views ------------------------------------------------------------------------

inline uint32_t member(const Cluster &cluster, int observer, int node)
{
    return cstate_get_membership(cni_cstate(&cluster.node[observer]->cni), node);
}

// Every node's C-state counts all n nodes as members.
inline bool full_membership(const Cluster &cluster)
{
    for (int i = 0; i < cluster.n; ++i)
        for (int j = 0; j < cluster.n; ++j)
            if (member(cluster, i, j) != 1)
                return false;
    return true;
}

inline bool all_in(const Cluster &cluster, ControllerState state)
{
    for (int i = 0; i < cluster.n; ++i)
        if (cluster.node[i]->internal_state != state)
            return false;
    return true;
}

// The time at which `node` first entered `state`; -1 if never.
inline double first_entry(const Cluster &cluster, int node, ControllerState state)
{
    for (const StateChange &change : cluster.trace)
        if (change.node == node && change.state == state)
            return change.time;
    return -1.0;
}

} // namespace cluster_test
