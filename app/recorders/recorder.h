// The recorder: a waveform timeline (VCD) and the measurements of one run,
// fed after every kernel step by the emulation thread's AfterStep.
//
// It only reads the model: the cluster record, the controllers' CNI and
// private state, the bus guardians, hosts, channels and the fault injector.
// The one thing it installs is the fault injector's injection hook, which
// reports each injection's word and bit (nothing else in the model keeps
// them) and changes nothing. A run with a recorder therefore follows the
// same trajectory, step for step, as one without.
//
// Waveform (`options.vcd_path` not empty): app/recorders/vcd.h, timescale 1 ns.
//   CONTnn   protocol_state (4 bits, the CNI word the window shows),
//            bus_guardian (3, BusGuardianState), host_state (3, HostState),
//            membership ([0:n-1], C-state flag j of position j),
//            slot_position (9, the C-state MEDL position),
//            clock_correction (integer, the CNI's last correction term,
//            microticks, signed 8 bits)
//   CH1, CH2 transmitting (1), sender (6: node number, x while idle),
//            outcome_CONTnn (4: that receiver's verdict for the channel at
//            its end-of-slot evaluation: 0 no frame, 2 invalid, 4 CRC error,
//            8 correct, +1 collision; unchanged in the receiver's own slot)
//   FI       burst (1: in a burst), injection (event), area (3: target table
//            entry 0 status, 1 control, 2 message, 3 CH1 CRC, 4 CH2 CRC),
//            node (6: the node whose CNI was hit, x for a channel),
//            word (13: word index in the entry's memory), bit (5)
//   scenario command (string: the texts given to recorder_note)
// Only changes inside [vcd_from_us, vcd_to_us] are written, after a
// $dumpvars block with the state at the window's start.
//
// Measurements (`options.measure`): app/recorders/measurements.h.
//
// Threads: every operation runs on the thread that steps the kernel (or,
// create and finish, while no step runs).
#pragma once

#include <limits>
#include <string>

#include "app/recorders/measurements.h"
#include "app/va1emthr.h"
#include "platform/output_file.h"

struct Cluster;
struct Recorder;

struct RecorderOptions {
    std::string vcd_path; // empty: no waveform
    // Where the waveform goes when the caller opened it (it commits or
    // discards it after recorder_finish / recorder_destroy); null: the
    // recorder opens `vcd_path` itself and commits it in recorder_finish.
    OutputFile *vcd_output = nullptr;
    double vcd_from_us = 0.0;
    double vcd_to_us = std::numeric_limits<double>::infinity();
    bool measure = false;
    // Observe every node after every step, not only what the step's process
    // can change: slower, the same result (the tests compare the two).
    bool every_node = false;
};

// After the cluster has been assembled, before the first step: opens the
// waveform (its header declares every signal) and takes the state of time
// now as the starting point. Null, with `error` naming the file and why,
// when the waveform cannot be created.
Recorder *recorder_create(Cluster *cluster, uint32_t node_count, const RecorderOptions &options,
                          std::string *error);

// After every successful kernel step.
void recorder_step(Recorder *recorder);

// Records an extra event at the current simulated time: a command that a
// scenario ran inside the simulation, shown as the text of the waveform's
// scenario.command (and a $comment with the whole text).
void recorder_note(Recorder *recorder, const char *text);

// The emulation thread's observer that calls recorder_step and recorder_note.
inline StepObserver recorder_observer(Recorder *recorder)
{
    return StepObserver{recorder, [](void *self) { recorder_step(static_cast<Recorder *>(self)); },
                        [](void *self, const char *text) { recorder_note(static_cast<Recorder *>(self), text); }};
}

// At the end of the run, after its last step: ends the waveform window at
// the current time and closes the file (renamed into place). False, with
// `error` set, when the file could not be written; nothing is left then.
bool recorder_finish(Recorder *recorder, std::string *error);

// The measurements so far.
const Measurements &recorder_measurements(const Recorder *recorder);

// Frees the recorder (an unfinished waveform is removed). Call it after the
// run's emulation thread is gone, or remove the injection hook first: the
// injector keeps a reference to the recorder.
void recorder_destroy(Recorder *recorder);
