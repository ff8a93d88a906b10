#include "app/va1emthr.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "fi/faulteval.h"
#include "fi/sl1fault.h"
#include "kernel/random.h"
#include "platform/error_box.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

// Byte offsets, within the CNI message area, of the two application values
// of message j: 12 j + 2 and 12 j + 8.
constexpr uint32_t APPLICATION_STRIDE = 12;
constexpr uint32_t APPLICATION_FIRST = 2;
constexpr uint32_t APPLICATION_SECOND = 8;

// The four bytes from message-area byte `byte` on, little-endian as the
// image lays them out. Read straight from the words: this runs for every
// node at every copy of the snapshot.
uint32_t message_bytes(const Cni *cni, uint32_t byte)
{
    const uint32_t *words = cni->words + CNI_MESSAGE_AREA + byte / 4;
    const uint32_t shift = 8 * (byte % 4);
    if (shift == 0) return words[0];
    return (words[0] >> shift) | (words[1] << (32 - shift));
}

// cni_get_protocol_state, inline: the history samples read it.
uint32_t protocol_state(const Cni *cni)
{
    return cni->words[cni_word::protocol_state] & ((1u << cni_width::protocol_state) - 1);
}

uint32_t view_nodes(uint32_t n) { return n < VIEW_NODES ? n : VIEW_NODES; }

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

} // namespace

float application_value(const Cni *cni, uint32_t byte)
{
    uint32_t bits = message_bytes(cni, byte);
    // Exponent all ones: an infinity or a NaN, which the display cannot
    // show; 2^127 stands in for it.
    if ((bits & 0x7F800000u) == 0x7F800000u) bits = NOT_FINITE_VALUE_BITS;
    return std::bit_cast<float>(bits);
}

uint64_t fingerprint_name(const char *process_name)
{
    uint64_t hash = FINGERPRINT_BASIS;
    if (process_name != nullptr)
        for (const char *p = process_name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * FINGERPRINT_PRIME;
    return hash;
}

uint64_t fingerprint_step(uint64_t fingerprint, double time, uint64_t name_hash)
{
    fingerprint = (fingerprint ^ std::bit_cast<uint64_t>(time)) * FINGERPRINT_PRIME;
    return (fingerprint ^ name_hash) * FINGERPRINT_PRIME;
}

uint64_t process_name_hash(Process *process)
{
    if (process == nullptr) return fingerprint_name(nullptr);
    // In the record, on the line that the step has just used: reading every
    // name after every step would cost more than the rest of AfterStep.
    // Only the name's bytes enter the hash, so the fingerprint does not
    // depend on where the records lie. 0 stands for no hash yet (a name whose
    // hash is 0 would be hashed again at every step).
    const char *name = process->name;
    if (process->hashed_name != name || process->name_hash == 0) {
        process->hashed_name = name;
        process->name_hash = fingerprint_name(name);
    }
    return process->name_hash;
}

void sample_history(EmulationSnapshot *snapshot, const uint8_t entry[HISTORY_ENTRY_BYTES])
{
    EmulationSnapshot &s = *snapshot;
    if (!(s.now >= s.next_sample_time)) return;
    // Every sample time passed gets this moment's entry: `due` of them, the
    // first at next_sample_time. The division may be off by one at a
    // boundary; the two corrections make it the number of whole steps of
    // 250 that fit (bounded, since beyond 2^53 adding 1 changes nothing).
    double due = std::floor((s.now - s.next_sample_time) / HISTORY_SAMPLE_INTERVAL) + 1.0;
    for (int k = 0; k < 2 && s.next_sample_time + due * HISTORY_SAMPLE_INTERVAL <= s.now; ++k) due += 1.0;
    for (int k = 0; k < 2 && due > 1.0 && s.next_sample_time + (due - 1.0) * HISTORY_SAMPLE_INTERVAL > s.now; ++k)
        due -= 1.0;
    // After a jump over more than a whole ring only the last 640 entries
    // survive, so only they are written: the work per step stays bounded.
    const uint32_t writes = due >= HISTORY_LENGTH ? HISTORY_LENGTH : uint32_t(due);
    const uint32_t advance = uint32_t(std::fmod(due, double(HISTORY_LENGTH)));
    uint32_t position = (s.history_position + advance + HISTORY_LENGTH - writes % HISTORY_LENGTH) % HISTORY_LENGTH;
    for (uint32_t k = 0; k < writes; ++k) {
        std::memcpy(s.state_history[position], entry, HISTORY_ENTRY_BYTES);
        position = (position + 1) % HISTORY_LENGTH;
    }
    s.history_position = (s.history_position + advance) % HISTORY_LENGTH;
    s.next_sample_time += due * HISTORY_SAMPLE_INTERVAL;
}

TTolvaneThread::TTolvaneThread(bool CreateSuspended, AssemblyFailure on_failure, const ScenarioScript *scenario)
    : TDorvalThread(CreateSuspended), FOnFailure(on_failure), FStopTime(std::numeric_limits<double>::infinity())
{
    if (scenario != nullptr) {
        FScenario = std::make_unique<ScenarioRun>();
        FScenario->script = *scenario;
    }
    AfterConstruction();
}

TTolvaneThread::~TTolvaneThread()
{
    // AfterStep reads this object's members: the stepping thread must be
    // gone before any of them is.
    EndThread();
}

void TTolvaneThread::InitSimulation()
{
    SetPriority(TThreadPriority::tpLower);
    sim_init();
    FAssemblyResult = assemble_cluster(&FCluster, &FAssemblyReport);
    if (FAssemblyResult != ASSEMBLY_BUILT) {
        if (FOnFailure == AssemblyFailure::Report) return;
        std::fprintf(stderr, "Tolvane: the cluster cannot be assembled: %s\n", FAssemblyReport.c_str());
        // The box names the file at fault too: its fixed text blames the
        // MEDL files whatever failed.
        show_error_box(INIT_ERROR_CAPTION,
                       std::string(INIT_ERROR_TEXT) + "\n\nThe cluster cannot be assembled: " + FAssemblyReport);
        std::exit(INIT_ERROR_EXIT_STATUS);
    }

    if (FScenario) {
        FScenario->cluster = &FCluster;
        FScenario->faults = [](void *argument, bool on) { static_cast<TTolvaneThread *>(argument)->enabled = on ? 1u : 0u; };
        FScenario->faults_argument = this;
        // An observer shows every command on its timeline.
        FScenario->command_hook = [](void *argument, const ScenarioCommand &command, double) {
            const StepObserver &observer = static_cast<TTolvaneThread *>(argument)->FObserver;
            if (observer.note != nullptr) observer.note(observer.self, command.action.c_str());
        };
        FScenario->command_hook_argument = this;
        (void)start_scenario(FScenario.get()); // the process is the kernel's; the run keeps the state
    }

    FNodeCount = node_count();
    FViewNodes = view_nodes(FNodeCount);
    std::memset(&FSnapshot, 0, sizeof FSnapshot);
    FSnapshot.history_position = 0;
    FSnapshot.next_sample_time = 0.0;

    chb_vis_graph = true;
    chb_vis_membnull = true;
    chb_vis_state = true;
    chb_vis_data = true;
    chb_vis_results = true;

    const FaultInjector *injector = FCluster.fault_injector;
    enabled = injector->enabled;
    FTargets = injector->targets;
    FTargetCount = injector->target_count;
    effect = injector->effect;
    bits_per_injection = injector->bits_per_injection;
    burst_size = injector->burst_size;
    stream_period = injector->stream_period;
    stream_deviance = injector->stream_deviance;
    burst_length = 0.0; // not copied: the injector's starts at 0.0 as well
    FTargetsPending = false;

    // Shows time 0 and gives the injector the mirror before the first
    // step. This call is no kernel step, so the run statistics start here.
    RefreshSnapshot(true);
    AfterStep();
    FSnapshot.steps = 0;
    FSnapshot.fingerprint = FINGERPRINT_BASIS;
}

void TTolvaneThread::AfterStep()
{
    const double now = sim_time();
    FSnapshot.steps += 1;
    FSnapshot.fingerprint = fingerprint_step(FSnapshot.fingerprint, now, process_name_hash(current_process()));
    FSnapshot.now = now;
    if (FObserver.after_step != nullptr) FObserver.after_step(FObserver.self);
    // Most steps end here: the rest acts only at the run's end, at a sample
    // time of the history, on a scenario's stop or on a changed parameter
    // (HandOverParameters does nothing without one).
    const uint32_t limit = FFallLimit.load(std::memory_order_relaxed);
    if ((limit != 0 && FCluster.fault_results.fall_count >= limit) || now >= FStopTime.load(std::memory_order_relaxed) ||
        now >= FSnapshot.next_sample_time || (FScenario && FScenario->stop_requested) || FTargetsPending ||
        !FParametersSeen || FParameterChanges.load(std::memory_order_acquire) != FParameterChangesSeen)
        AfterStepRest(now);
}

void TTolvaneThread::AfterStepRest(double now)
{
    const uint32_t limit = FFallLimit.load(std::memory_order_relaxed);
    const bool limit_reached = limit != 0 && FCluster.fault_results.fall_count >= limit;
    bool stop = limit_reached || now >= FStopTime.load(std::memory_order_relaxed);
    bool scenario_stop = false;
    if (FScenario && FScenario->stop_requested) {
        FScenario->stop_requested = false;
        FScenarioStopped = true;
        stop = scenario_stop = true;
    }
    // The step that ends the run leaves a complete snapshot behind, so a
    // front end may keep the switches off while it runs. Otherwise the
    // display parts are filled when the snapshot is copied.
    if (stop) RefreshSnapshot(true);
    if (now >= FSnapshot.next_sample_time) {
        uint8_t entry[HISTORY_ENTRY_BYTES] = {};
        if (chb_vis_graph.load(std::memory_order_relaxed))
            for (uint32_t i = 0; i < FViewNodes; ++i)
                entry[i] = uint8_t(protocol_state(&FCluster.controllers[i]->cni));
        sample_history(&FSnapshot, entry);
    }
    HandOverParameters();
    if (stop) {
        FLastStop.store(limit_reached    ? RunStop::FallLimit
                        : scenario_stop ? RunStop::Scenario
                                        : RunStop::Time,
                        std::memory_order_relaxed);
        SetSuspendRequest(true);
    }
}

void TTolvaneThread::RefreshSnapshot(bool all)
{
    const uint32_t n = FNodeCount;
    FSnapshot.now = sim_time();

    if (all || chb_vis_data.load(std::memory_order_relaxed))
        for (uint32_t i = 0; i < n; ++i) {
            const Cni *cni = &FCluster.controllers[i]->cni;
            for (uint32_t j = 0; j < APPLICATION_MESSAGES; ++j) {
                FSnapshot.application_values[i][j] = application_value(cni, APPLICATION_STRIDE * j + APPLICATION_FIRST);
                FSnapshot.application_values[i][APPLICATION_MESSAGES + j] =
                    application_value(cni, APPLICATION_STRIDE * j + APPLICATION_SECOND);
            }
        }

    if (all || chb_vis_results.load(std::memory_order_relaxed)) {
        const FaultResults &r = FCluster.fault_results;
        FSnapshot.fault_effect_ratio = tally_mean(r.effect_tally);
        FSnapshot.fall_times[0] = r.last_fall_time;
        FSnapshot.fall_times[1] = r.last_start_time;
        const uint32_t counters[EVALUATION_COUNTERS] = {r.injections,  r.fall_count, r.no_fall_count, r.reint_half,
                                                        r.reint_round, r.reint_late, r.reint_count};
        std::memcpy(FSnapshot.evaluation_counters, counters, sizeof counters);
        FSnapshot.further_counters[COUNTER_FP] = r.fp_count;
        FSnapshot.further_counters[COUNTER_CF] = r.cf_count;
    }

    if (all || chb_vis_state.load(std::memory_order_relaxed))
        for (uint32_t i = 0; i < n; ++i) {
            const Controller *controller = FCluster.controllers[i];
            const uint32_t state = protocol_state(&controller->cni);
            FSnapshot.node_states[i] = uint8_t(state > NODE_STATE_LIMIT ? 0 : state);
            FSnapshot.node_values[i] = 0.0;
            FSnapshot.bus_guardian_states[i] = controller->bus_guardian->state;
        }

    // Nodes 0..3 only; entries of nodes the cluster does not have stay 0.
    if (all || chb_vis_membnull.load(std::memory_order_relaxed))
        for (uint32_t i = 0; i < FViewNodes; ++i) {
            const Cni *cni = &FCluster.controllers[i]->cni;
            for (uint32_t j = 0; j < VIEW_NODES; ++j) {
                FSnapshot.membership_view[i][j] = int32_t(cstate_get_membership(cni_cstate(cni), int(j)));
                FSnapshot.slot_flags[i][j] = int32_t(cni_get_silent_slot(cni, int(j)));
            }
        }
}

// Each operation is called only when it would change the injector: storing
// the values a field already holds (bit for bit) is no change, and
// set_enabled acts only on a change anyway. Only these calls change the
// injector's parameters, so without a store into the mirror since the last
// look nothing can differ. The injector therefore ends up exactly as if
// every operation ran after every step.
void TTolvaneThread::HandOverParameters()
{
    // Acquire: the values read below are at least as new as the stores
    // that the count shows.
    const uint32_t changes = FParameterChanges.load(std::memory_order_acquire);
    if (FParametersSeen && changes == FParameterChangesSeen && !FTargetsPending) return;
    FParametersSeen = true;
    FParameterChangesSeen = changes;
    FaultInjector *injector = FCluster.fault_injector;
    const uint8_t e = effect.load(std::memory_order_relaxed);
    const uint32_t bits = bits_per_injection.load(std::memory_order_relaxed);
    if (injector->effect != e || (bits != 0 && injector->bits_per_injection != bits)) set_effect(injector, e, bits);
    const uint32_t size = burst_size.load(std::memory_order_relaxed);
    const double length = burst_length.load(std::memory_order_relaxed);
    if (injector->burst_size != size || !same_bits(injector->burst_length, length)) set_burst(injector, size, length);
    const double period = stream_period.load(std::memory_order_relaxed);
    const double deviance = stream_deviance.load(std::memory_order_relaxed);
    if (!same_bits(injector->stream_period, period) || !same_bits(injector->stream_deviance, deviance))
        set_stream(injector, period, deviance);
    if (FTargetsPending) {
        set_targets(injector, FTargets, FTargetCount);
        FTargetsPending = false;
    }
    const uint32_t flag = enabled.load(std::memory_order_relaxed);
    if (injector->enabled != flag) set_enabled(injector, flag);
}

void TTolvaneThread::CopySnapshot(void *destination)
{
    // Under FLock the stepping thread is between two steps (or stopped), so
    // the display parts can be read from the model here: a part is as fresh
    // as if every step had refreshed it, and the steps do not pay for it.
    std::lock_guard<TStepLock> lock(FLock);
    if (FAssemblyResult == ASSEMBLY_BUILT) RefreshSnapshot(false);
    std::memcpy(destination, &FSnapshot, sizeof FSnapshot);
}

void TTolvaneThread::SetFaultTargets(TargetEntry *table, uint32_t count)
{
    // The pair and its flag change together under the lock that AfterStep
    // holds, so the injector never gets one table with another's count.
    std::lock_guard<TStepLock> lock(FLock);
    FTargets = table;
    FTargetCount = count;
    FTargetsPending = true;
}

void TTolvaneThread::SetStopCondition(double stop_time, uint32_t fall_limit)
{
    SetStopTime(stop_time);
    SetFallLimit(fall_limit);
}

void TTolvaneThread::SetFaultSeed(uint32_t seed)
{
    FaultInjector *injector = FCluster.fault_injector;
    if (injector == nullptr) return; // no cluster
    // A new stream seeded with `seed` is the stream the injector would
    // have been created with.
    dispose_random_stream(injector->stream);
    injector->stream = new_random_stream(seed);
}

void TTolvaneThread::SetStopTime(double stop_time) { FStopTime = stop_time; }

void TTolvaneThread::SetFallLimit(uint32_t fall_limit) { FFallLimit = fall_limit; }
