/*
 * Measures what single-bit faults do to a simulated cluster by comparing faulty runs with a
 * fault-free golden run. The plan fixes the time window, the fault instants, the bits to hit and
 * the grouping into chunks. For a chunk, the parent steps the golden run up to each instant and
 * forks a child per experiment; the child corrupts its own copy of the simulation and runs on
 * until its state digest equals the golden one, the horizon ends or the run fails. A scout child
 * goes first and leaves the golden digests and message data in shared memory, against which the
 * experiments compare. Results come back through a second shared block and become rows that can be
 * written as text and read back.
 */
#include "scan/scan.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "app/cluster.h"
#include "app/scenario_file.h"
#include "app/state_digest.h"
#include "app/va1emthr.h"
#include "batch/settings.h"
#include "fi/faulteval.h"
#include "kernel/dorval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sa1os.h"

namespace {

// One round is the node count times this, so four nodes give a round of 1000 us.
constexpr double SLOT_US = 250.0;
constexpr uint32_t APPLICATION_STATE = 5;
constexpr uint64_t STALL_STEPS = 100000;         // steps at one time: the experiment stands still
constexpr double STARTUP_LIMIT_US = 10e6;        // a cluster not up after 10 s is refused
// Sizes GoldenRecord::instants. The scout writes one entry per instant of its chunk, so a chunk
// must not hold more instants than this.
constexpr uint32_t MAX_CHUNK_INSTANTS = 256;

// The golden run, stepped on this thread: the emulation thread object,
// never started (no thread exists, so fork() copies the whole simulation),
// with the same after-step work as in tolvane-batch.
class TScanRun : public TTolvaneThread {
public:
    TScanRun() : TTolvaneThread(true, AssemblyFailure::Report, nullptr) {}
    // False means that the simulation step failed; the after-step work is then skipped and the
    // caller must stop stepping.
    bool Step()
    {
        if (!sim_step()) return false;
        AfterStep();
        return true;
    }
};

// start_golden fills this; cluster() and next() dereference `run`, so they may be called only
// while it is set.
struct Golden {
    std::unique_ptr<TScanRun> run;
    std::unique_ptr<FaultTargets> targets;
    uint32_t nodes = 0;
    Cluster *cluster() { return &run->ClusterRecord(); }
    // Time of the next pending event. The loops below compare it with instants and check times, so
    // the state "at t" means that events before t have run and those at t are still pending.
    double next() { return cluster_next_event_time(cluster(), nodes); }
};

// The golden run as tolvane-batch --faults off --target N builds it.
bool start_golden(Golden *g, int32_t target, std::string *error)
{
    g->nodes = node_count();
    g->run = std::make_unique<TScanRun>();
    // Assembly problems are reported through the result, not by a failing constructor, so this
    // test must come before the cluster is used.
    if (g->run->AssemblyResult() != ASSEMBLY_BUILT) {
        *error = "the cluster cannot be assembled: " + g->run->AssemblyReport();
        return false;
    }
    g->targets = std::make_unique<FaultTargets>();
    build_fault_targets(g->targets.get(), g->nodes, data_size());
    BatchOptions options;
    options.faults = false;
    options.target = target;
    options.limit = 0;
    // No time limit: the loops that step the golden run decide where it ends, through instants,
    // check times and the horizon.
    options.time_s = std::numeric_limits<double>::infinity();
    apply_options(g->run.get(), g->targets.get(), options, g->nodes);
    g->run->SetStopCondition(std::numeric_limits<double>::infinity(), 0);
    g->run->chb_vis_graph = false;
    g->run->chb_vis_membnull = false;
    g->run->chb_vis_state = false;
    g->run->chb_vis_data = false;
    g->run->chb_vis_results = false;
    return true;
}

// Steps until the next step would be at `t` or later.
bool run_before(Golden *g, double t)
{
    // Events at exactly `t` stay pending, so a fault applied afterwards is in place before they
    // run. If the run is already at or past `t`, nothing is stepped.
    while (g->next() < t)
        if (!g->run->Step()) return false;
    return true;
}

// An empty cluster counts as not up, so the start-up loop cannot end on a vacuous truth.
bool all_in_application(Cluster *c, uint32_t nodes)
{
    for (uint32_t i = 0; i < nodes; ++i)
        if (cni_get_protocol_state(&c->controllers[i]->cni) != APPLICATION_STATE) return false;
    return nodes != 0;
}

// ---- fault sites -------------------------------------------------------------------
void add_mask_sites(std::vector<FaultSite> *sites, ScanArea area, const FaultMask &mask, uint32_t data_size)
{
    // Only bits set in the mask become sites, by ascending word and then bit. The position in this
    // list is the site number used in experiments and rows, so a change of order changes what
    // stored rows mean.
    for (uint32_t w = 0; w < mask.count; ++w)
        for (uint32_t b = 0; b < 32; ++b) {
            if ((mask.words[w] >> b & 1u) == 0) continue;
            FaultSite s{area, w, b, "", b};
            if (area == AREA_MESSAGE) {
                // Message bytes are counted from the start of the message area, least significant
                // byte of a word first, and a record takes data_size + 2 bytes. With 16 data
                // bytes, word offset 5 and bit 10 give byte 5 * 4 + 1 = 21, so record 1, position
                // 3: field msg1.data1, field bit 2.
                const uint32_t byte = (w - CNI_MESSAGE_AREA) * 4 + b / 8;
                const uint32_t record = byte / (data_size + 2), in_record = byte % (data_size + 2);
                s.field = "msg" + std::to_string(record) +
                          (in_record == 1 ? std::string(".status") : ".data" + std::to_string(in_record - 2));
                s.field_bit = b % 8;
            } else {
                s.field = cni_word_name(w);
                // Words without a name are labelled by their number, so the field text is not left
                // empty.
                if (s.field.empty()) s.field = "word" + std::to_string(w);
            }
            sites->push_back(s);
        }
}

// Takes its masks from the same build_fault_targets call as the golden run. The areas are appended
// in a fixed order, which keeps site numbers stable for the same settings.
std::vector<FaultSite> fault_sites(const ScanSettings &settings, uint32_t nodes, uint32_t data_size)
{
    FaultTargets t;
    build_fault_targets(&t, nodes, data_size);
    std::vector<FaultSite> sites;
    if (settings.areas[AREA_STATUS]) add_mask_sites(&sites, AREA_STATUS, t.status_mask, data_size);
    if (settings.areas[AREA_CONTROL]) add_mask_sites(&sites, AREA_CONTROL, t.control_mask, data_size);
    if (settings.areas[AREA_MESSAGE]) add_mask_sites(&sites, AREA_MESSAGE, t.message_mask, data_size);
    // For these sites `word` is a channel number, 0 or 1, and not an index into the CNI words;
    // code that uses a site must look at its area first.
    if (settings.areas[AREA_CRC])
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t b = 0; b < 16; ++b) sites.push_back({AREA_CRC, ch, b, ch == 0 ? "CH1.crc" : "CH2.crc", b});
    return sites;
}

// Points into the live simulation, so writing through the result is the fault itself. Channels
// belong to the whole cluster, hence `target` plays no part for a CRC site.
uint32_t *site_word(Cluster *c, int32_t target, const FaultSite &s)
{
    if (s.area == AREA_CRC) return channel_word(c->channels[s.word], CHANNEL_CRC);
    return &c->controllers[target]->cni.words[s.word];
}

// ---- the golden record (written by the scout into shared memory) -------------------
constexpr uint32_t MAX_GRID = 1u << 14;
constexpr uint32_t MAX_DATA_BYTES = 2048;     // 128 messages of 16 bytes
constexpr uint32_t MAX_DATA_ENTRIES = 1u << 15;
constexpr uint32_t SITE_WORDS = CNI_WORD_COUNT + 2; // the target's CNI, then the two CRC words

// Golden state at one check instant. The restart counts let an experiment tell restarts caused by
// the fault from those the golden run has as well.
struct GridPoint {
    double time;
    uint64_t digest;
    uint32_t restarts[MAX_SRU_COUNT];
};
// One node's message data from `time` on, valid until that node's next entry. Entries of different
// nodes are interleaved in time order.
struct DataEntry {
    double time; // end of this instant
    uint32_t node;
    uint8_t data[MAX_DATA_BYTES];
};
// The golden run at one of the chunk's instants: its digest and the words
// a fault may hit, so that the digest of "the golden run with that fault"
// follows without running it.
struct InstantPoint {
    double time;
    uint64_t digest;
    uint32_t words[SITE_WORDS];
};
// Lives in memory shared between processes, so it holds plain arrays only: a vector or pointer
// would refer to the scout's own heap, which the other processes cannot see.
struct GoldenRecord {
    uint32_t ok;
    uint32_t grid_count;
    uint32_t data_count;
    uint32_t data_bytes;
    uint32_t instant_count;
    GridPoint grid[MAX_GRID];
    InstantPoint instants[MAX_CHUNK_INSTANTS];
    DataEntry data[MAX_DATA_ENTRIES];
};

template <class T> T *shared_block()
{
    // Anonymous pages start as zeros, so counts and the ok or done flags begin at 0 without a
    // constructor. MAP_SHARED carries a child's writes to the parent and to children forked later.
    // The record's data array alone is over 64 MiB (32768 entries of more than 2048 bytes), and
    // MAP_NORESERVE avoids reserving swap for parts that are not touched.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("tolvane-scan: mmap");
        _exit(3);
    }
    return static_cast<T *>(p);
}

void read_data(Cluster *c, uint32_t nodes, uint32_t data_size, uint32_t node, uint8_t *out, uint32_t bytes)
{
    const std::vector<uint8_t> v = node_message_data(c, node, nodes, data_size);
    std::memcpy(out, v.data(), std::min<size_t>(bytes, v.size()));
}

// Check instants: from + k x round.
double grid_time(const ScanPlan &plan, int64_t k) { return double(plan.from_us) + double(k) * plan.round_us; }
// Index of the first check strictly after t. The division gives a first guess and the two loops
// correct its rounding. With from 1000 and round 1000, t = 2500 guesses 1 (time 2000) and moves to
// 2 (time 3000); t = 3000 gives 3 (time 4000).
int64_t first_grid_after(const ScanPlan &plan, double t)
{
    int64_t k = int64_t(std::floor((t - double(plan.from_us)) / plan.round_us));
    while (grid_time(plan, k) <= t) ++k;
    while (k > 0 && grid_time(plan, k - 1) > t) --k;
    return k;
}
// As above, but a check exactly at t counts: with from 1000 and round 1000, t = 3000 first gives
// index 3 and then steps back to 2.
int64_t first_grid_at_or_after(const ScanPlan &plan, double t)
{
    int64_t k = first_grid_after(plan, t);
    while (k > 0 && grid_time(plan, k - 1) >= t) --k;
    return k;
}

// Position in InstantPoint::words. It must match the layout the scout writes: the CNI words first,
// then one CRC word per channel.
uint32_t site_word_index(const FaultSite &s) { return s.area == AREA_CRC ? CNI_WORD_COUNT + s.word : s.word; }
// Place of the site's word within the state digest. It must name the same word as site_word, or
// the digest predicted for a merge would replace the wrong item.
uint64_t site_place(const ScanPlan &plan, int32_t target, const FaultSite &s)
{
    return s.area == AREA_CRC ? digest_channel_index(plan.nodes, s.word, CHANNEL_CRC) : digest_cni_index(uint32_t(target), s.word);
}
uint32_t faulty_value(ScanEffect effect, uint32_t value, uint32_t bit)
{
    // Value 5 with bit 1 becomes 7 for set, 5 for clear and 7 for flip. Set and clear can leave
    // the word as it was, and callers test for that.
    const uint32_t mask = uint32_t(1) << bit;
    return effect == EFFECT_SET ? value | mask : effect == EFFECT_CLEAR ? value & ~mask : value ^ mask;
}

// The scout: the golden run from here to `end`, recording the check
// instants from grid index `k0` on, the chunk's instants, and the message
// data at the end of every instant (an entry when a node's data changed).
// Runs in a child.
void scout(Golden *g, const ScanPlan &plan, int32_t target, int64_t k0, const std::vector<int64_t> &instants, double end,
           GoldenRecord *r)
{
    // The size found for node 0 is used for all nodes.
    const uint32_t bytes = uint32_t(node_message_data(g->cluster(), 0, g->nodes, plan.data_size).size());
    r->data_bytes = bytes;
    std::vector<std::vector<uint8_t>> view(g->nodes);
    for (uint32_t i = 0; i < g->nodes; ++i) {
        DataEntry &e = r->data[r->data_count++];
        // A time before any instant makes these starting entries the baseline that experiments at
        // the chunk's first instant find.
        e.time = -1.0;
        e.node = i;
        read_data(g->cluster(), g->nodes, plan.data_size, i, e.data, bytes);
        view[i].assign(e.data, e.data + bytes);
    }
    int64_t k = k0;
    size_t next_instant = 0;
    for (;;) {
        const double next = g->next();
        // Instants come before checks and steps, and the loop starts over after each, so several
        // instants that lie before the same next event are all recorded with the same state.
        if (next_instant < instants.size() && next >= double(instants[next_instant])) {
            InstantPoint &p = r->instants[r->instant_count++];
            p.time = double(instants[next_instant++]);
            p.digest = cluster_state_digest(g->cluster(), g->nodes);
            std::memcpy(p.words, g->cluster()->controllers[target]->cni.words, sizeof(uint32_t) * CNI_WORD_COUNT);
            for (uint32_t ch = 0; ch < 2; ++ch) p.words[CNI_WORD_COUNT + ch] = *channel_word(g->cluster()->channels[ch], CHANNEL_CRC);
            continue;
        }
        const double check = grid_time(plan, k);
        if (next >= check) {
            // An early return leaves `ok` at 0, and run_chunk then rejects the whole record.
            if (r->grid_count >= MAX_GRID) return;
            GridPoint &p = r->grid[r->grid_count++];
            p.time = check;
            p.digest = cluster_state_digest(g->cluster(), g->nodes);
            for (uint32_t i = 0; i < g->nodes; ++i) p.restarts[i] = g->cluster()->hosts[i].os->restarts;
            // Tested after the point is stored, because experiments that run to the horizon need
            // the golden digest at `end` itself.
            if (check >= end) break;
            ++k;
            continue;
        }
        if (!g->run->Step()) return;
        // Data is compared only once no further event is due at the present time. With three
        // events at 5000 us, the first two leave the data half updated and only the state after
        // the third counts.
        if (g->next() > sim_time()) {
            for (uint32_t i = 0; i < g->nodes; ++i) {
                std::vector<uint8_t> now = node_message_data(g->cluster(), i, g->nodes, plan.data_size);
                // Storing changes only keeps the number of entries within the fixed array.
                if (now == view[i]) continue;
                if (r->data_count >= MAX_DATA_ENTRIES) return;
                DataEntry &e = r->data[r->data_count++];
                e.time = sim_time();
                e.node = i;
                std::memcpy(e.data, now.data(), bytes);
                view[i] = std::move(now);
            }
        }
    }
    r->ok = 1;
}

// ---- one experiment (in a child) ------------------------------------------------------
struct ExperimentResult {
    // Set last by the child. run_chunk zeroes the block before each experiment, so a child that
    // dies early leaves 0 here.
    uint32_t done;
    uint8_t outcome;
    uint32_t last_instant; // index (in the chunk) of the last instant this run stands for
    // `fell` and `value_nodes` are bit sets, with bit i for node i.
    uint64_t fell, value_nodes, steps;
    double stop_us;
};

// Comparing doubles with == works here because both sides come from grid_time with the same plan
// and index. A time off the grid gives null.
const GridPoint *golden_at(const GoldenRecord *r, double time)
{
    for (uint32_t i = 0; i < r->grid_count; ++i)
        if (r->grid[i].time == time) return &r->grid[i];
    return nullptr;
}

// The experiment of fault `s` at the chunk's instant `first`. With `merge`
// it goes on standing for the same fault at the following instants of the
// chunk as long as, at each, its state equals the golden run's there with
// that fault applied, it has seen neither a fall nor a wrong value, and the
// horizon ends where it ended for the first: those experiments start from
// the same state, see nothing before it and end at the same time, so they
// are the same experiment. It then runs on as the last of them.
void experiment(Golden *g, const ScanSettings &settings, const ScanPlan &plan, const FaultSite &s,
                const std::vector<int64_t> &instants, uint32_t first, bool merge, const GoldenRecord *r,
                ExperimentResult *out)
{
    Cluster *c = g->cluster();
    const uint32_t n = g->nodes;
    const int32_t target = settings.target;
    const uint32_t bytes = r->data_bytes;
    const double instant = double(instants[first]);
    // Per node, the golden entry that holds at the present instant.
    std::vector<uint32_t> entry(n, 0);
    // Entries are in time order, so the last match per node wins. The comparison is strict because
    // events at the instant itself have not run yet.
    for (uint32_t i = 0; i < r->data_count; ++i)
        if (r->data[i].time < instant) entry[r->data[i].node] = i;
    const double end = horizon_end(plan, instants[first]);
    uint32_t last_instant = first;
    bool merging = merge;
    const uint64_t place = site_place(plan, target, s);
    const uint32_t word_index = site_word_index(s);
    int64_t k = first_grid_after(plan, instant);
    uint64_t steps = 0, same_time = 0;
    uint64_t value_nodes = 0;
    double last = sim_time();
    // A count that differs from this one later means that the target's host has restarted since
    // the fault.
    const uint32_t target_restarts = c->hosts[target].os->restarts;
    bool target_fell = false;
    Outcome outcome = OUTCOME_LATENT;
    double stop = end;
    for (;;) {
        const double next = g->next();
        if (merging) {
            const uint32_t j = last_instant + 1;
            if (j >= r->instant_count || j >= instants.size()) {
                merging = false;
            } else if (next >= double(instants[j])) {
                const InstantPoint &p = r->instants[j];
                // The digest is an XOR over items, so XOR with the old word's item takes it out
                // and XOR with the faulty word's item puts that in. This gives the digest of the
                // golden state plus fault without a run of its own.
                const uint32_t old = p.words[word_index];
                const uint32_t faulty = faulty_value(settings.effect, old, s.bit);
                const uint64_t expected = p.digest ^ digest_item(place, old) ^ digest_item(place, faulty);
                // Where the fault would change nothing, run_chunk writes a no-change row, so such
                // an instant must end the merge. The costly state digest is computed last, after
                // the cheap tests have passed.
                if (faulty != old && value_nodes == 0 && c->hosts[target].os->restarts == target_restarts &&
                    horizon_end(plan, instants[j]) == end && cluster_state_digest(c, n) == expected) {
                    last_instant = j;
                } else {
                    merging = false;
                }
                // Looks at the next instant before stepping, since it may also lie before the next
                // event.
                continue;
            }
        }
        const double check = grid_time(plan, k);
        if (next >= check) {
            const GridPoint *p = golden_at(r, check);
            if (p == nullptr) {
                outcome = OUTCOME_RUN_ERROR;
                stop = check;
                break;
            }
            // Equal state means an equal future, so running on would show nothing new. MASKED is
            // provisional: the evaluation after the loop replaces it when a node restarted or a
            // wrong value was seen on the way.
            if (cluster_state_digest(c, n) == p->digest) {
                outcome = OUTCOME_MASKED;
                stop = check;
                break;
            }
            // At the horizon with a state that still differs, the outcome keeps its initial value,
            // latent.
            if (check >= end) break;
            ++k;
            continue;
        }
        if (!g->run->Step()) {
            KernelError e{};
            take_error(&e);
            outcome = OUTCOME_RUN_ERROR;
            stop = sim_time();
            break;
        }
        ++steps;
        const double now = sim_time();
        // Counts steps in a row during which the clock stood still; one step forward in time
        // resets it.
        same_time = now == last ? same_time + 1 : 0;
        last = now;
        if (same_time >= STALL_STEPS) {
            outcome = OUTCOME_RUN_ERROR;
            stop = now;
            break;
        }
        // The golden entries describe completed instants, so data in the middle of one must not be
        // compared.
        if (g->next() <= now) continue;
        // The end of an instant: until the target falls, the other hosts'
        // data against the golden run's (after its fall the target's host
        // starts afresh and sends its start values: that is its detection,
        // not a wrong value let through).
        if (c->hosts[target].os->restarts != target_restarts) target_fell = true;
        if (target_fell) continue;
        for (uint32_t i = 0; i < n; ++i) {
            if (int32_t(i) == target) continue;
            // Moves on to the node's newest golden entry not later than now, skipping entries of
            // other nodes. It loops because several entries may have passed since the last
            // comparison.
            while (true) {
                uint32_t e = entry[i] + 1;
                while (e < r->data_count && r->data[e].node != i) ++e;
                if (e >= r->data_count || r->data[e].time > now) break;
                entry[i] = e;
            }
            uint8_t data[MAX_DATA_BYTES];
            read_data(c, n, plan.data_size, i, data, bytes);
            // A mismatch stays recorded even if the data is right again later, and it also
            // prevents further merging.
            if (std::memcmp(data, r->data[entry[i]].data, bytes) != 0) value_nodes |= uint64_t(1) << i;
        }
    }
    uint64_t fell = 0;
    const GridPoint *p = golden_at(r, stop);
    // For masked and latent runs `stop` is a check time, so the golden restart counts for it
    // exist. A run error keeps `fell` at 0 and its outcome unchanged.
    if (outcome != OUTCOME_RUN_ERROR && p != nullptr) {
        for (uint32_t i = 0; i < n; ++i)
            if (c->hosts[i].os->restarts > p->restarts[i]) fell |= uint64_t(1) << i;
        // A shift by 64 would be undefined, hence the separate case. Four nodes give 0xF.
        const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        const uint64_t others = fell & ~(uint64_t(1) << target);
        // A fallen node is judged by its fall and not by the data it sent.
        const uint64_t wrong = value_nodes & ~fell & ~(uint64_t(1) << target);
        // The gravest outcome is tested first. With four nodes and target 1, fell = 1111 binary is
        // a cluster failure, 0110 is propagated and 0010 is detected; with no fall and no wrong
        // value the outcome of the loop stands.
        if (fell == all) outcome = OUTCOME_CLUSTER_FAILURE;
        else if (others != 0) outcome = OUTCOME_PROPAGATED;
        else if (wrong != 0) outcome = OUTCOME_VALUE_FAILURE;
        else if (fell != 0)
            outcome = cni_get_protocol_state(&c->controllers[target]->cni) == APPLICATION_STATE
                          ? OUTCOME_DETECTED_REINTEGRATED
                          : OUTCOME_DETECTED;
    }
    out->outcome = outcome;
    out->last_instant = last_instant;
    out->fell = fell;
    out->value_nodes = value_nodes;
    out->steps = steps;
    out->stop_us = stop;
    out->done = 1;
}

// Must run in the experiment's child: in the parent it would corrupt the golden run that later
// experiments are forked from.
void apply_fault(Golden *g, const ScanSettings &settings, const FaultSite &s)
{
    uint32_t *word = site_word(g->cluster(), settings.target, s);
    *word = faulty_value(settings.effect, *word, s.bit);
}

// Runs `work` in a child of this process and waits for it; false when the
// child did not end normally.
template <class F> bool in_child(F work)
{
    // Empties the output buffers first, so that the child does not inherit pending text and print
    // it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("tolvane-scan: fork");
        _exit(3);
    }
    if (pid == 0) {
        work();
        // Leaves without running destructors or exit handlers, which belong to the parent. Text
        // still in the child's stdio buffers is dropped.
        _exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child has been collected.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the pruned experiment (instant, site) also runs as a check: a
// fixed draw from the seed, the same wherever the chunk runs.
bool checked_member(const ScanSettings &settings, const ScanPlan &plan, int64_t instant, uint32_t site)
{
    if (settings.prune_check == 0) return false;
    // Roughly one pruned experiment in `period` is run again: a space of 1000000 with prune_check
    // 1000 gives period 1000. The lower bound of 1 avoids a division by zero when more checks are
    // asked for than there are experiments, and then all are checked.
    const uint64_t period = std::max<uint64_t>(1, plan.space / settings.prune_check);
    uint64_t x = settings.seed * 0x9e3779b97f4a7c15ull ^ uint64_t(instant) * 0xbf58476d1ce4e5b9ull ^ site;
    x ^= x >> 31;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 29;
    return x % period == 0;
}

} // namespace

// Bits 101 become "0,2". The dash for an empty set keeps the column filled in the tab-separated
// rows.
std::string node_list_text(uint64_t bits)
{
    std::string s;
    for (uint32_t i = 0; i < 64; ++i)
        if (bits >> i & 1u) {
            if (!s.empty()) s += ',';
            s += std::to_string(i);
        }
    return s.empty() ? "-" : s;
}

namespace {

// Inverse of node_list_text. Text that is no number makes stoul throw, which parse_rows turns into
// its error message.
uint64_t parse_node_list(const std::string &s)
{
    uint64_t bits = 0;
    if (s == "-") return 0;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) bits |= uint64_t(1) << std::stoul(item);
    return bits;
}

} // namespace

const char *outcome_name(Outcome o)
{
    // The order must follow the Outcome enumeration. parse_rows matches these same words, so
    // renaming one makes rows already written unreadable.
    static const char *const names[OUTCOME_COUNT] = {"masked",    "latent",        "detected-reintegrated",
                                                     "detected",  "value-failure", "propagated",
                                                     "cluster-failure", "run-error"};
    return o < OUTCOME_COUNT ? names[o] : "?";
}

const char *area_name(ScanArea a)
{
    static const char *const names[] = {"status", "control", "message", "crc"};
    // Relies on AREA_CRC being the last area.
    return a <= AREA_CRC ? names[a] : "?";
}

double horizon_end(const ScanPlan &plan, int64_t instant)
{
    // Rounded up to a check time, because only there is a golden digest to compare with. With a
    // round of 1000 us and a horizon of 4 rounds, faults 100 and 900 us after the window's start
    // both end at 5000, while one at 1100 ends at 6000. Only instants that share an end can merge.
    return grid_time(plan, first_grid_at_or_after(plan, double(instant) + plan.horizon_us));
}

bool plan_scan(const ScanSettings &settings, ScanPlan *plan, std::string *error)
{
    read_configuration();
    if (configuration_source() != CONFIGURATION_FROM_FILE) {
        *error = configuration_problem();
        return false;
    }
    plan->nodes = node_count();
    plan->data_size = data_size();
    // Must precede start_golden and the reads below, which use the target as an array index.
    if (settings.target < 0 || uint32_t(settings.target) >= plan->nodes) {
        *error = "--target " + std::to_string(settings.target) + ": the cluster has " + std::to_string(plan->nodes) +
                 " nodes";
        return false;
    }
    Golden g;
    if (!start_golden(&g, settings.target, error)) return false;
    // Steps a throwaway golden run just to learn when the cluster is up and how long the target's
    // cycle is.
    while (!all_in_application(g.cluster(), g.nodes)) {
        if (sim_time() > STARTUP_LIMIT_US || !g.run->Step()) {
            *error = "the cluster never had every node in APPLICATION in its first 10 s without faults";
            return false;
        }
    }
    plan->startup_us = sim_time();
    // First whole microsecond strictly after start-up: both 12345.0 and 12345.6 give 12346.
    plan->first_us = int64_t(std::floor(plan->startup_us)) + 1;
    const Controller *k = g.cluster()->controllers[settings.target];
    plan->cycle_us = int64_t(std::llround(macroticks_to_us(k, double(g.cluster()->hosts[settings.target].os->cycle_length))));
    // The controller and cluster pointers taken above end with the run and must not be used from
    // here on.
    g.run.reset();

    plan->round_us = double(plan->nodes) * SLOT_US;
    plan->horizon_us = settings.horizon_rounds * plan->round_us;
    plan->step_us = settings.step_us;
    // A negative value means that the setting was not given; the window then starts right after
    // start-up and, below, lasts one cycle of the target.
    plan->from_us = settings.from_us >= 0 ? settings.from_us : plan->first_us;
    plan->to_us = settings.to_us >= 0 ? settings.to_us : plan->from_us + plan->cycle_us;
    if (plan->from_us < plan->first_us) {
        *error = "--from " + std::to_string(plan->from_us) + ": the window begins before start-up (every node was in "
                 "APPLICATION first after the step at " + std::to_string(plan->startup_us) +
                 " us; the first instant allowed is " + std::to_string(plan->first_us) + ")";
        return false;
    }
    if (plan->to_us <= plan->from_us) {
        *error = "--to " + std::to_string(plan->to_us) + ": the window is empty (it must end after --from " +
                 std::to_string(plan->from_us) + ")";
        return false;
    }
    plan->sites = fault_sites(settings, plan->nodes, plan->data_size);
    if (plan->sites.empty()) {
        *error = "--areas: no bit to scan";
        return false;
    }
    // The window includes its start but not its end: 1000 to 2000 by 250 gives 1000, 1250, 1500
    // and 1750. The step must be positive for the loop to end.
    for (int64_t t = plan->from_us; t < plan->to_us; t += plan->step_us) plan->instants.push_back(t);
    plan->space = uint64_t(plan->instants.size()) * plan->sites.size();
    plan->experiments.clear();
    if (settings.sample == 0 || settings.sample >= plan->space) {
        // A sample of 0, or one at least as large as the space, means every site at every instant,
        // in the same order as a sorted sample.
        for (uint32_t i = 0; i < plan->instants.size(); ++i)
            for (uint32_t s = 0; s < plan->sites.size(); ++s) plan->experiments.push_back({i, s});
    } else {
        // A uniform sample without repetition: Floyd's method over the
        // space's numbers, then sorted (instant order, then site order).
        std::mt19937_64 random(settings.seed);
        std::set<uint64_t> chosen;
        // For a space of 10 and a sample of 3, j runs over 7, 8 and 9. If the draw for j = 8 is
        // already chosen, 8 itself goes in; it cannot be there yet, since earlier draws were at
        // most 7. So each pass adds exactly one number.
        for (uint64_t j = plan->space - settings.sample; j < plan->space; ++j) {
            const uint64_t t = random() % (j + 1); // the same draw from every library
            if (!chosen.insert(t).second) chosen.insert(j);
        }
        const uint64_t sites = plan->sites.size();
        // Undoes the numbering instant * sites + site: with 300 sites, 745 is instant 2, site 145.
        for (uint64_t x : chosen) plan->experiments.push_back({uint32_t(x / sites), uint32_t(x % sites)});
    }
    plan->chunk_first.clear();
    uint32_t last_instant = UINT32_MAX;
    uint32_t in_chunk = 0;
    // A chunk may begin only where the instant changes, so the experiments of one instant stay
    // together. With 2 instants per chunk, experiments at instants 0, 0, 1, 3 give chunks starting
    // at experiments 0 and 3.
    for (uint32_t e = 0; e < plan->experiments.size(); ++e) {
        const uint32_t i = plan->experiments[e].first;
        if (i != last_instant) {
            if (plan->chunk_first.empty() || in_chunk >= settings.chunk_instants) {
                plan->chunk_first.push_back(e);
                in_chunk = 0;
            }
            ++in_chunk;
            last_instant = i;
        }
    }
    return true;
}

// Works from a fresh golden run of its own, so chunks do not depend on each other. It ends the
// whole process with status 3 if that golden run or its record fails, but a failing experiment
// only yields a run-error row.
std::vector<ScanRow> run_chunk(const ScanSettings &settings, const ScanPlan &plan, uint32_t chunk)
{
    const uint32_t begin = plan.chunk_first[chunk];
    const uint32_t end = chunk + 1 < plan.chunk_first.size() ? plan.chunk_first[chunk + 1] : uint32_t(plan.experiments.size());
    // The chunk's instants, and its experiments by instant.
    std::vector<int64_t> instants;
    std::vector<std::vector<uint32_t>> sites_at;
    for (uint32_t e = begin; e < end; ++e) {
        const int64_t t = plan.instants[plan.experiments[e].first];
        // Comparing with the last instant alone is enough because the experiments are sorted by
        // instant.
        if (instants.empty() || instants.back() != t) {
            instants.push_back(t);
            sites_at.emplace_back();
        }
        sites_at.back().push_back(plan.experiments[e].second);
    }
    // Merging needs every site at every instant (no sample).
    const bool merge = settings.prune && settings.sample == 0;

    std::string error;
    Golden g;
    if (!start_golden(&g, settings.target, &error) || !run_before(&g, double(instants.front()))) {
        std::fprintf(stderr, "tolvane-scan: chunk %u: the golden run failed: %s\n", chunk, error.c_str());
        _exit(3);
    }
    GoldenRecord *record = shared_block<GoldenRecord>();
    const int64_t k0 = first_grid_after(plan, double(instants.front()));
    const double reach = horizon_end(plan, instants.back());
    // Only the child's copy advances to the horizon; `g` in this process still stands at the first
    // instant, ready for the experiments.
    if (!in_child([&] { scout(&g, plan, settings.target, k0, instants, reach, record); }) || record->ok != 1) {
        std::fprintf(stderr, "tolvane-scan: chunk %u: the golden run's record failed\n", chunk);
        _exit(3);
    }
    ExperimentResult *result = shared_block<ExperimentResult>();
    // Returns the index of the last instant that the run stands for. After a crash that is `i`
    // itself, so nothing is merged into a failed child.
    const auto run_one = [&](uint32_t i, uint32_t site, bool may_merge, ScanRow *row) {
        std::memset(result, 0, sizeof *result);
        const bool ended = in_child([&] {
            apply_fault(&g, settings, plan.sites[site]);
            experiment(&g, settings, plan, plan.sites[site], instants, i, may_merge, record, result);
        });
        if (!ended || result->done != 1) {
            row->outcome = OUTCOME_RUN_ERROR;
            row->stop_us = double(instants[i]);
            return i;
        }
        row->outcome = Outcome(result->outcome);
        row->fell = result->fell;
        row->value_nodes = result->value_nodes;
        row->steps = result->steps;
        row->stop_us = result->stop_us;
        return result->last_instant;
    };

    // rows[i][j]: instant i, its j-th site. A merged experiment takes its
    // representative's row, weight 0; the representative's weight counts
    // them all.
    std::vector<std::vector<ScanRow>> rows(instants.size());
    std::vector<ScanRow> checks;
    std::vector<uint32_t> covered(plan.sites.size(), 0); // per site: the first instant not yet decided
    // Where the representative's row is: instant index in the upper 32 bits, position within that
    // instant in the lower 32.
    std::vector<int64_t> representative_row(plan.sites.size(), -1);
    for (uint32_t i = 0; i < instants.size(); ++i) {
        if (!run_before(&g, double(instants[i]))) {
            std::fprintf(stderr, "tolvane-scan: chunk %u: the golden run failed at %lld us\n", chunk,
                         static_cast<long long>(instants[i]));
            _exit(3);
        }
        for (uint32_t j = 0; j < sites_at[i].size(); ++j) {
            const uint32_t site = sites_at[i][j];
            ScanRow row;
            row.instant = instants[i];
            row.site = site;
            const FaultSite &s = plan.sites[site];
            // Read from the parent's undisturbed golden run, which stands at this instant. A fault
            // that leaves the word as it is needs no child.
            const uint32_t before = *site_word(g.cluster(), settings.target, s);
            if (faulty_value(settings.effect, before, s.bit) == before) {
                row.outcome = OUTCOME_MASKED;
                row.stop_us = double(instants[i]);
                row.how = "no-change";
            } else if (merge && covered[site] > i) {
                // Stands with its representative; some run again as a check.
                ScanRow &rep = rows[uint32_t(representative_row[site] >> 32)][uint32_t(representative_row[site])];
                // The weight moves from this row, set to 0 below, to the representative, so adding
                // up weights counts no experiment twice. The reference stays valid because the
                // representative is from an earlier instant, while new rows are added only to the
                // present one.
                rep.weight += 1;
                row.outcome = rep.outcome;
                row.fell = rep.fell;
                row.value_nodes = rep.value_nodes;
                row.stop_us = rep.stop_us;
                row.weight = 0;
                row.representative = rep.instant;
                row.how = "merged";
                if (checked_member(settings, plan, row.instant, site)) {
                    ScanRow check;
                    check.instant = row.instant;
                    check.site = site;
                    check.weight = 0;
                    check.representative = rep.instant;
                    check.how = "check";
                    // Run on its own with merging off, so that its outcome can be held against the
                    // merged row's.
                    run_one(i, site, false, &check);
                    checks.push_back(check);
                }
            } else {
                row.how = "run";
                // One past the last instant stood for: a run at index 3 that merged up to 7 stores
                // 8, and indices 4 to 7 take its row.
                covered[site] = run_one(i, site, merge, &row) + 1;
                representative_row[site] = int64_t(i) << 32 | j;
            }
            // Exactly one row per site, in site order, which is what makes `j` usable as a row
            // index above.
            rows[i].push_back(row);
        }
    }
    munmap(result, sizeof(ExperimentResult));
    munmap(record, sizeof(GoldenRecord));
    std::vector<ScanRow> out;
    for (auto &at : rows)
        for (ScanRow &row : at) out.push_back(row);
    // Check rows follow all the ordinary ones, so the result as a whole is not in instant order.
    out.insert(out.end(), checks.begin(), checks.end());
    return out;
}

// Gives a line such as "at 12500 flip 2 7 3" for time, verb, target, word and bit. The verbs are
// indexed by the effect, so their order must follow ScanEffect.
std::string scenario_fault_line(const ScanSettings &settings, const ScanPlan &plan, int64_t instant, uint32_t site)
{
    const FaultSite &s = plan.sites[site];
    static const char *const verbs[] = {"clear", "set", "flip"};
    char line[128];
    if (s.area == AREA_CRC) {
        // The crc line has no place for a verb, so set and clear on a CRC cannot be expressed and
        // give empty text.
        if (settings.effect != EFFECT_FLIP) return "";
        std::snprintf(line, sizeof line, "at %lld crc %u %u\n", static_cast<long long>(instant), s.word, s.bit);
    } else {
        std::snprintf(line, sizeof line, "at %lld %s %d %u %u\n", static_cast<long long>(instant), verbs[settings.effect],
                      settings.target, s.word, s.bit);
    }
    return line;
}

std::string rows_text(const std::vector<ScanRow> &rows)
{
    std::string text;
    for (const ScanRow &r : rows) {
        char line[256];
        // Column order and count must match parse_rows. Seventeen significant digits let the stop
        // time come back as exactly the same double.
        std::snprintf(line, sizeof line, "%lld\t%u\t%s\t%llu\t%s\t%s\t%.17g\t%llu\t%lld\t%s\n",
                      static_cast<long long>(r.instant), r.site, outcome_name(r.outcome),
                      static_cast<unsigned long long>(r.weight), node_list_text(r.fell).c_str(),
                      node_list_text(r.value_nodes).c_str(), r.stop_us, static_cast<unsigned long long>(r.steps),
                      static_cast<long long>(r.representative), r.how.c_str());
        text += line;
    }
    return text;
}

// Adds to `rows` without clearing it. On a bad line it returns false, and rows read before that
// line stay in the list.
bool parse_rows(const std::string &text, std::vector<ScanRow> *rows, std::string *error)
{
    std::stringstream in(text);
    std::string line;
    uint32_t number = 0;
    while (std::getline(in, line)) {
        // Empty lines are counted too, so the number in the error message is the line's position
        // in the text.
        ++number;
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string item;
        while (std::getline(fields, item, '\t')) f.push_back(item);
        ScanRow r;
        try {
            // An empty last column is not delivered by getline, so such a line has nine fields and
            // is refused. This exception and those of the number conversions end in the same
            // handler.
            if (f.size() != 10) throw std::invalid_argument("fields");
            r.instant = std::stoll(f[0]);
            r.site = uint32_t(std::stoul(f[1]));
            // Stands for "not found": an unknown outcome word leaves it in place and the row is
            // rejected.
            r.outcome = OUTCOME_COUNT;
            for (uint8_t o = 0; o < OUTCOME_COUNT; ++o)
                if (f[2] == outcome_name(Outcome(o))) r.outcome = Outcome(o);
            if (r.outcome == OUTCOME_COUNT) throw std::invalid_argument("outcome");
            r.weight = std::stoull(f[3]);
            r.fell = parse_node_list(f[4]);
            r.value_nodes = parse_node_list(f[5]);
            r.stop_us = std::stod(f[6]);
            r.steps = std::stoull(f[7]);
            r.representative = std::stoll(f[8]);
            r.how = f[9];
        } catch (const std::exception &) {
            *error = "row " + std::to_string(number) + " is not a scan row: " + line;
            return false;
        }
        rows->push_back(r);
    }
    return true;
}
