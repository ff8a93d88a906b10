// The controller process: the endless loop of passes that brings a
// controller from FREEZE through INIT and LISTEN (or COLDSTART) into the
// cluster and then runs the slot cycle, one pass per TDMA slot.
//
// Each pass adopts the host's protocol_state, then acts on the internal
// state: FREEZE stops the watchdog, timers and guardian, detaches and aborts
// the own transmission, then restarts through INIT (controller_on 65535) or
// passivates; LISTEN waits for a frame to integrate on or for the listen
// timeout; COLDSTART sends one cold start frame per pass and waits a round
// for an answer; the slot cycle states run one slot per pass at fixed local
// times: T - 40 pre-send check, T send, T + D - 101 end-of-slot evaluation,
// then 40 macroticks more. Every wait holds for the clock's delay plus its
// wake_margin and ends early when another process wakes the
// controller process; an on-check (controller_on must be 65535, else
// FREEZE) follows every wait.
//
// The body keeps nothing in local variables across a suspension: after
// every hold or passivate it fetches the controller again, and the values a
// slot cycle pass needs later (T and D) live in the record.
#pragma once

#include "kernel/dorval.h"

struct Controller;

// Body of every controller process (installed by create_controller). It
// works on process_controller(current_process()) and never returns.
void controller_body(Process *process);

// Cold start is allowed when cf is 1 and cold_start_count is below
// max_cold_start_entry, or max_cold_start_entry is 0.
bool cold_start_allowed(const Controller *controller);

// Integration from LISTEN on channel `channel` (0 or 1), whose buffer holds
// a complete I-frame with a correct CRC: a cold start frame (mode 0) is
// ignored by a node whose multiplex_id is not 0; otherwise the node adopts
// the frame's C-state (mode 0 becomes 1), sets its clock from the reception
// start, becomes READY (mode 1), PASSIVE (modes 2..30) or READY / PASSIVE by
// the host life-sign (other modes), and leaves the slot (advance_slot).
void integrate_from_listen(Controller *controller, int channel);
