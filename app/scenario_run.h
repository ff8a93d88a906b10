// A scenario run: the kernel process "Scenario" that carries out the
// commands of a scenario file (app/scenario_file.h) in simulated time.
//
// The process sleeps until each command's time and then runs every command
// due at that time, in file order, inside its own step, so scenario events
// are part of the trajectory (and of its fingerprint) like any other step.
// It exists only when a scenario is given: a run without one is the same
// run as before, step for step.
//
// What a command does:
//   off N       host_switch_off (ttpc/sa1os.h): controller_on 0, the host stops
//   on N        host_switch_on: the host starts again from its off state
//   drift N V   clock_change_drift (ttpc/fp1clock.h)
//   flip/set/clear N W B
//               the bit in CNI word W of node N, straight in memory as the
//               fault injector changes it (no accessor, no notification)
//   crc CH B    flips the bit of the frame CRC (word 75) of channel CH
//   faults on|off
//               the `faults` operation, or set_enabled on the injector
//               when there is none
//   burst       request_burst (fi/sl1fault.h)
//   stop        sets stop_requested; the owner ends the run after this step
// A command that finds nothing to do ("on" for a node that is not switched
// off, "off" for one that is) still takes effect, with that note.
//
// Ownership: the run (a C++ object) belongs to whoever drives the kernel
// (the emulation thread); it must outlive the kernel's processes. The
// process record is a kernel object and is disposed of with the kernel.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/scenario_file.h"

struct Cluster;
struct Process;

constexpr const char SCENARIO_PROCESS_NAME[] = "Scenario";
constexpr double SCENARIO_NOT_RUN = std::numeric_limits<double>::quiet_NaN();

struct ScenarioRun {
    ScenarioScript script;
    Cluster *cluster = nullptr;
    // Per command: the simulated time at which it ran (NaN until then) and
    // a note when it found nothing to do ("" otherwise).
    std::vector<double> effect_times;
    std::vector<std::string> notes;
    size_t next = 0;             // the next command to run
    bool stop_requested = false; // a `stop` ran; the owner clears it
    // "faults on|off": how the run switches fault injection (the emulation
    // thread writes its parameter mirror, which it hands to the injector
    // after every step); null: set_enabled on the cluster's injector.
    void (*faults)(void *argument, bool on) = nullptr;
    void *faults_argument = nullptr;
    // Called after each command has run (for timelines); may be null.
    void (*command_hook)(void *argument, const ScenarioCommand &command, double time) = nullptr;
    void *command_hook_argument = nullptr;
};

// Creates the process "Scenario" for `run` (script and cluster set; the
// times and notes are reset) and plans it at the first command's time.
// Call it after the cluster assembly, before the first step. A script
// without commands creates no process and returns null.
Process *start_scenario(ScenarioRun *run);

// Carries out one command at the current time on run->cluster; returns the
// note ("" when it did what it says). Exposed for tests.
std::string run_scenario_command(ScenarioRun *run, const ScenarioCommand &command);
