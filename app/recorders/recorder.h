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
//   CONTnn   protocol_state (4 bits, the CNI word the window shows; a fault
//            may put a non-state there), internal_state (4, the
//            controller's own ControllerState), bus_guardian (3,
//            BusGuardianState), host_state (3, HostState), restart and
//            fall (events: one per pass of the host through its error
//            state, from the host's own count, so also a pass that begins
//            and ends within one step; fall when it called the restart
//            hook), membership ([0:n-1], C-state flag j of position j),
//            slot_position (9, the C-state MEDL position), mode (5, the
//            C-state mode), frame_type (2: 0 N-frame, 1 I-frame, 2 cold
//            start frame, while the node's frame is on a channel; x
//            otherwise), clock_correction (integer, the CNI's last
//            correction term, microticks, signed 8 bits), clock_offset
//            (real, us: the local clock against a drift-free clock that
//            agreed with the first synchronised clock when the cluster
//            last started, the short way round the 16-bit wrap, to the
//            nanosecond, once per 250 us; NaN while the clock is not one
//            the precision counts), and the CNI's error flags (1 bit each:
//            bus_guardian_error, clique_error, sync_error,
//            membership_failure_error, medl_error, blackout_error,
//            state_error, own_slot_error, mode_violation_error,
//            message_error, consistency_error, watchdog_error) with
//            consistency_error_cause (16)
//   CH1, CH2 transmitting (1), sender (6: node number, x while idle),
//            outcome_CONTnn (4: that receiver's verdict for the channel at
//            its end-of-slot evaluation: 0 no frame, 2 invalid, 4 CRC error,
//            8 correct, +1 collision; unchanged in the receiver's own slot),
//            verdict_CONTnn (event: one per such verdict, also when it
//            repeats the last)
//   FI       burst (1: in a burst), injection (event), area (3: target table
//            entry 0 status, 1 control, 2 message, 3 CH1 CRC, 4 CH2 CRC),
//            node (6: the node whose CNI was hit, x for a channel),
//            word (13: word index in the entry's memory), bit (5),
//            field (string: the CNI field, "message_byte[b]" or "crc")
//   scenario command (string: the texts given to recorder_note)
// The flags are what the CNI holds: the controller raises and INIT clears
// them, and an injection into the status area may flip one (FI.field then
// names it at the same moment).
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
