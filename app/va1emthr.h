// TTolvaneThread: the program's simulation thread, the paced stepping thread
// specialised for one cluster; and EmulationSnapshot, what a front end sees.
//
// One object (large: it holds the cluster record; create it with new) is
// one simulation run: its construction initialises the
// kernel (sim_init) and assembles the cluster (app/cluster.h), its
// destruction ends the stepping thread and disposes of every kernel object.
// The kernel is program-wide, so at most one object exists at a time
// (Rewind destroys the old object before it creates the new one).
//
// After every successful kernel step `AfterStep` (stepping thread, under
// FLock) counts the step into the run statistics, sets the snapshot's time,
// samples the state history and hands the parameter mirror to the fault
// injector, in the order set_effect, set_burst, set_stream, set_targets
// (only when SetFaultTargets handed over a table since the last step),
// set_enabled. The front end copies the snapshot out with `CopySnapshot`,
// which fills the display parts whose switches are on from the model first:
// FLock keeps the stepping thread between two steps meanwhile, so the copy
// shows the model after the last step, as if every step had refreshed it.
// The front end itself never reads the model while the thread runs.
//
// Threads. The owner's thread constructs, destroys, calls the public
// operations and writes the parameter mirror, the display switches and
// FStepLength at any time; each is one whole (atomic) value. Every store
// into the parameter mirror counts one change (TParameter), and the stepping
// thread reads the mirror after a step only when the count moved since it
// last did; the switches it reads once per step. The cluster record may be read by
// the owner only while the stepping thread is suspended or not started.
//
// Assembly failure. With AssemblyFailure::EndProgram (the window's) a failed
// assembly writes its report to stderr, shows the box "Tolvane
// initialization error" (its fixed text, then "The cluster cannot be
// assembled: " and the report) through the error-box service and ends the
// program with exit status -1. With AssemblyFailure::Report the object is built
// without a cluster: AssemblyResult() is non-zero, AssemblyReport() says
// why, and the object must only be destroyed.
//
// Scenario. Given a scenario script (app/scenario_file.h) the object keeps
// its own copy and starts the scenario process right after the assembly
// (app/scenario_run.h); "faults on|off" then writes the parameter mirror's
// `enabled`, and a "stop" ends the run at its step as the stop condition
// does (ScenarioStopped() tells it); with an observer (SetObserver) every
// command appears on its timeline (its `note`, the command from its
// keyword on). Without one no scenario process exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/cluster.h"
#include "app/scenario_run.h"
#include "kernel/dorvalthrd.h"

struct Cni;
struct TargetEntry;

// What AfterStep feeds after every step: a recorder (app/recorders/recorder.h,
// recorder_observer) or any other reader of the model. `after_step` runs after
// every kernel step, `note` for every scenario command (its text from the
// keyword on); either may be null.
struct StepObserver {
    void *self = nullptr;
    void (*after_step)(void *self) = nullptr;
    void (*note)(void *self, const char *text) = nullptr;
};

constexpr uint32_t HISTORY_LENGTH = 640;          // entries of the state history ring
constexpr uint32_t HISTORY_ENTRY_BYTES = 64;      // one byte per node
constexpr double HISTORY_SAMPLE_INTERVAL = 250.0; // time units between two samples
constexpr uint32_t VIEW_NODES = 4;                // history and membership view: nodes 0..3
constexpr uint32_t APPLICATION_MESSAGES = 4;      // application values: messages 0..3 per group
constexpr uint32_t NOT_FINITE_VALUE_BITS = 0x7F000000u; // stored for infinities and NaNs (2^127)
constexpr uint32_t NODE_STATE_LIMIT = 12;         // protocol states above are shown as 0

// evaluation_counters[] indices.
enum EvaluationCounter : int {
    COUNTER_INJECTIONS = 0,
    COUNTER_FALL = 1,
    COUNTER_NO_FALL = 2,
    COUNTER_REINT_HALF = 3,
    COUNTER_REINT_ROUND = 4,
    COUNTER_REINT_LATE = 5,
    COUNTER_REINT = 6,
    EVALUATION_COUNTERS = 7,
};
// further_counters[] indices.
enum FurtherCounter : int { COUNTER_FP = 0, COUNTER_CF = 1, FURTHER_COUNTERS = 2 };

// Trajectory fingerprint, over every successful kernel step: starting from
// FINGERPRINT_BASIS, per step
//     h = (h XOR t) x FINGERPRINT_PRIME,  h = (h XOR n) x FINGERPRINT_PRIME
// (modulo 2^64), with t the bit pattern of sim_time (IEEE-754 double) and
// n the FNV-1a 64 hash of the activated process's name bytes (an unnamed
// process counts as ""). Equal trajectories give equal fingerprints.
constexpr uint64_t FINGERPRINT_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FINGERPRINT_PRIME = 0x100000001b3ull;
uint64_t fingerprint_name(const char *process_name); // FNV-1a 64 of the bytes
uint64_t fingerprint_step(uint64_t fingerprint, double time, uint64_t name_hash);
// fingerprint_name of the process's name (of null for no process), kept in
// its record (hashed_name, name_hash) and made again when the name pointer
// differs from the one it was made of.
uint64_t process_name_hash(Process *process);

// Everything a front end displays; it plays no part in the simulation.
// Each part is refreshed by CopySnapshot only while its display switch is on
// (in brackets); otherwise it keeps the value of the last copy at which it
// was on (or of the step that met the stop condition).
struct EmulationSnapshot {
    // Ring, one entry per 250 time units: byte i = protocol_state of node i
    // for the existing nodes among 0..3, other bytes 0; a whole entry is 0
    // while chb_vis_graph is off. Sampled whatever the switch.
    uint8_t state_history[HISTORY_LENGTH][HISTORY_ENTRY_BYTES];
    uint32_t history_position; // the entry the next sample writes (0..639)
    double next_sample_time;   // simulated time of the next sample
    double now;                // sim_time at the last AfterStep (always)
    uint8_t node_states[MAX_SRU_COUNT];                     // protocol_state, 0..12 (chb_vis_state)
    int32_t membership_view[MAX_SRU_COUNT][VIEW_NODES];     // (i, j): membership flag j of node i,
                                                            // nodes i < 4 (chb_vis_membnull)
    int32_t slot_flags[MAX_SRU_COUNT][VIEW_NODES];          // (i, j): silent_slot flag j of node i
                                                            // (chb_vis_membnull)
    // Node i, entry j < 4: the float at byte 12 j + 2 of its CNI message
    // area; entry 4 + j: the float at byte 12 j + 8 (chb_vis_data).
    float application_values[MAX_SRU_COUNT][2 * APPLICATION_MESSAGES];
    double node_values[MAX_SRU_COUNT];                      // 0.0 (chb_vis_state)
    double fault_effect_ratio;                              // tally mean (chb_vis_results)
    double fall_times[2];                                   // last_fall_time, last_start_time
    uint32_t evaluation_counters[EVALUATION_COUNTERS];      // EvaluationCounter order
    uint32_t further_counters[FURTHER_COUNTERS];            // fp_count, cf_count
    uint32_t bus_guardian_states[MAX_SRU_COUNT];            // BusGuardianState (chb_vis_state)
    // Run statistics (always): successful kernel steps and their fingerprint.
    uint64_t steps;
    uint64_t fingerprint;
};

// ---- parts of AfterStep, exposed for tests ------------------------------------
// The history sampling: while now >= next_sample_time, `entry` goes into
// the entry at history_position, next_sample_time += 250 and the position
// moves on modulo 640. Only the last 640 of many due entries are written
// (the others would be overwritten at once); the result is the same.
void sample_history(EmulationSnapshot *snapshot, const uint8_t entry[HISTORY_ENTRY_BYTES]);
// The float in the four message-area bytes from `byte` on (little-endian;
// byte + 4 <= CNI_MESSAGE_BYTES);
// an infinity or a NaN gives the float with bits NOT_FINITE_VALUE_BITS.
float application_value(const Cni *cni, uint32_t byte);

enum class AssemblyFailure { EndProgram, Report };

// What made AfterStep stop a run (SetStopCondition).
enum class RunStop : uint8_t { None, Time, FallLimit, Scenario };

// One value of the parameter mirror: a std::atomic whose every store (or
// assignment) then counts one change in the owner's counter, so that the
// stepping thread needs to look at the values only when the count moved.
template <class T> class TParameter : public std::atomic<T> {
public:
    TParameter(T value, std::atomic<uint32_t> *changes) : std::atomic<T>(value), FChanges(changes) {}
    T operator=(T value)
    {
        store(value);
        return value;
    }
    void store(T value, std::memory_order order = std::memory_order_seq_cst)
    {
        std::atomic<T>::store(value, order);
        FChanges->fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<uint32_t> *FChanges;
};

class TTolvaneThread : public TDorvalThread {
public:
    static constexpr const char *INIT_ERROR_CAPTION = "Tolvane initialization error";
    static constexpr const char *INIT_ERROR_TEXT =
        "Probably one or more MEDL tables could not be read from file.\n"
        "Plese check if the directory with the excutable contains files 'medlxx.txt'\n\n"
        "The application will be now terminated.";
    // The exit status of a program that a failed assembly ends (-1, which
    // the shell sees as 255).
    static constexpr int INIT_ERROR_EXIT_STATUS = -1;

    // Created suspended in this system. Builds the kernel and the cluster
    // (this constructor runs AfterConstruction, so a further derived class
    // gets this class's InitSimulation and must not be created running).
    explicit TTolvaneThread(bool CreateSuspended,
                            AssemblyFailure on_failure = AssemblyFailure::EndProgram,
                            const ScenarioScript *scenario = nullptr);
    ~TTolvaneThread() override;

    // Copies the whole snapshot into `destination` (an EmulationSnapshot)
    // under FLock, after filling the parts whose switches are on.
    void CopySnapshot(void *destination) override;
    // Hands over the target table (owned by the caller, must outlive the
    // run) and its entry count; the next AfterStep gives them to the
    // injector. Of two calls between two steps only the second counts.
    virtual void SetFaultTargets(TargetEntry *table, uint32_t count);

    // Stops the run deterministically from inside AfterStep: at the first
    // step whose time is at least `stop_time`, or at which fall_count has
    // reached `fall_limit` (0: no limit), the suspend request is set, so
    // the pass ends with that step (no later time is entered) and the
    // thread suspends. That step refreshes every part of the snapshot
    // (the history aside) whatever the display switches, and records why
    // in LastStop. +infinity and 0: never. Each may be changed at any
    // time; the next step looks at the new value.
    void SetStopCondition(double stop_time, uint32_t fall_limit);
    void SetStopTime(double stop_time);
    void SetFallLimit(uint32_t fall_limit);
    // Why AfterStep last asked the thread to stop (RunStop::None before it
    // ever did). Read it once the thread is suspended.
    RunStop LastStop() const { return FLastStop.load(); }
    // Forgets it (before a new run, so that a stop without a reason of
    // AfterStep's, the stall, is not taken for the last one's).
    void ClearLastStop() { FLastStop.store(RunStop::None); }
    // Starts the fault injector's random stream afresh from `seed` (the
    // window keeps FAULT_INJECTOR_SEED). Before StartRunning only: the
    // stream must not have been drawn from yet.
    void SetFaultSeed(uint32_t seed);

    // The observer that AfterStep feeds after every step, or none (the
    // default: then AfterStep costs one test more). Set it while the stepping
    // thread is suspended; the caller owns what it points to.
    void SetObserver(const StepObserver &observer) { FObserver = observer; }

    // The scenario run (null without a scenario); read it while the
    // stepping thread is suspended, as the cluster record.
    const ScenarioRun *Scenario() const { return FScenario.get(); }
    // True once a scenario's "stop" has ended a pass.
    bool ScenarioStopped() const { return FScenarioStopped; }

    int AssemblyResult() const { return FAssemblyResult; }
    const std::string &AssemblyReport() const { return FAssemblyReport; }
    // The cluster record; see the thread rule above.
    Cluster &ClusterRecord() { return FCluster; }

    // Parameter mirror: the window's fault-injection controls, in the
    // injector's units (time units, injections); see fi/sl1fault.h.
private:
    std::atomic<uint32_t> FParameterChanges{0}; // stores into the mirror below so far

public:
    TParameter<uint32_t> enabled{1, &FParameterChanges};
    TParameter<uint8_t> effect{0, &FParameterChanges};
    TParameter<uint32_t> bits_per_injection{1, &FParameterChanges};
    TParameter<uint32_t> burst_size{1, &FParameterChanges};
    TParameter<double> burst_length{0.0, &FParameterChanges};
    TParameter<double> stream_period{1000.0, &FParameterChanges};
    TParameter<double> stream_deviance{125.0, &FParameterChanges};

    // Display switches, one per check box of the window; all on after
    // construction.
    std::atomic<bool> chb_vis_graph{true};    // state history
    std::atomic<bool> chb_vis_membnull{true}; // membership view and slot flags
    std::atomic<bool> chb_vis_state{true};    // node and bus guardian states
    std::atomic<bool> chb_vis_data{true};     // application values
    std::atomic<bool> chb_vis_results{true};  // fault-evaluation results

protected:
    void InitSimulation() override;
    void AfterStep() override;

private:
    void RefreshSnapshot(bool all); // all: every part, whatever the switches
    void HandOverParameters();
    // The part of AfterStep that most steps skip, out of line.
    [[gnu::cold]] [[gnu::noinline]] void AfterStepRest(double now);

    EmulationSnapshot FSnapshot{};
    // The mirror's table pair; written by SetFaultTargets under FLock.
    uint32_t FParameterChangesSeen = 0; // FParameterChanges at the last hand-over (stepping thread)
    bool FParametersSeen = false;       // a hand-over has looked at the mirror
    TargetEntry *FTargets = nullptr;
    uint32_t FTargetCount = 0;
    bool FTargetsPending = false;
    Cluster FCluster{};
    AssemblyFailure FOnFailure;
    uint32_t FNodeCount = 0; // node_count() at the assembly
    uint32_t FViewNodes = 0; // nodes of the history and the membership view
    int FAssemblyResult = 0;
    std::string FAssemblyReport;
    std::unique_ptr<ScenarioRun> FScenario;
    std::atomic<bool> FScenarioStopped{false};
    std::atomic<double> FStopTime;
    std::atomic<uint32_t> FFallLimit{0};
    StepObserver FObserver;
    std::atomic<RunStop> FLastStop{RunStop::None};
};
