// The per-slot protocol of a controller: the pre-send check, building and
// sending the own frames and the cold start frame, the receive callback
// (ttpc/fp1ctrl.h: receive_frame), the end-of-slot receive evaluation with
// membership, clique-avoidance counters and message delivery, the
// acknowledgement step, mode changes and leaving a slot (`advance_slot`).
//
// Terms. The current slot entry and the current address entry are the MEDL
// entries at the C-state MEDL position (and mode). The sender of a slot is
// the membership_pos of the current slot entry; an own slot is one whose
// logical_name equals the node logical name. "The state" below is the
// controller's internal state: the host's writes into protocol_state take
// effect only when the controller process adopts them at the start of a
// pass.
//
// Verdict of a channel at the end of a slot (frame_status_a/_b): 0 nothing
// received, 2 corrupted, 4 complete but not correct against the own C-state,
// 8 correct; plus 1 when the buffer's collision word is set.
//
// Every CNI word used as an index is masked first; all operations run in the
// controller process except receive_frame (a channel calls it).
#pragma once

#include <cstdint>

#include "ttpc/fp1ctrl.h"

// C-state length L of the controller's MEDL (4 bits).
int cstate_length(const Controller *controller);
// The own membership flag: C-state membership at own_position.
uint32_t own_membership(const Controller *controller);

// ---- sending -------------------------------------------------------------------
// Whether the mode-change request (mode r 0..3, immediate flag f) is
// permitted by the address entry: (0, 0) always; (r > 0, 0) by
// mcp_d[r - 1]; (0, 1) by mcp_c; (1 or 2, 1) by mcp_i[r]; (3, 1) never
// (mcp_i has no element for mode 3).
bool request_permitted(const ModeAddressEntry *entry, uint32_t mode, uint32_t immediate);

// At local time T - 40 of a slot in STARTUP, APPLICATION, READY or
// PASSIVE: true when the node sends in this slot. At the node's logical
// slot it first runs the blackout and clique checks (protocol error ->
// FREEZE, false) and clears the three slot counters; at an own slot it
// runs the host life-sign check (failure -> PASSIVE), PASSIVE -> READY,
// the READY re-entry condition (ra, own silent flag 1, own membership 0;
// own_slot_error when ra and the silent flag are set but the node is still
// a member), builds the frames, sets the ack state SEND, READY -> STARTUP
// (mode 1) or APPLICATION, and raises the guardian request once after an
// integration (first-arm flag).
bool pre_send_check(Controller *controller);

// Builds both own frames into the channel buffers, carrying the host's
// mode-change request: channel c gets an I-frame (the own C-state, with the
// own membership flag set while building) when the address entry's ia / ib
// is 1, else an N-frame with dafla / daflb + 1 data bytes of the CNI
// message at cni_address_cha / _chb; both buffers then have
// reception_status 2 and the host's request is cleared. False when the
// request is not permitted (mode_violation_error, nothing built) or an
// N-frame's message lacks the valid bit or has address 16383
// (message_error; the other frame is still built).
bool build_own_frames(Controller *controller);

// Cold start frame in channel buffer `channel` (0 or 1): reception_status
// 0, an I-frame with request (0, 0), the own C-state, c_state_length and
// the CRC.
void build_cold_start_frame(Controller *controller, int channel);

// Sends channel buffer `channel` on that channel (arrival deviations of
// both channels := 0 first). 0 on success; 1 when the channel refuses (the
// guardian does not permit it, which freezes the controller, or the
// channel is busy): the controller then drops its guardian request.
int send_on_channel(Controller *controller, int channel);
// At the action time: sets the own membership flag if it is 0 (with the
// membership-change interrupt), then sends on channel 0 and, only if that
// succeeded, on channel 1. 0 on success, 1 when a send failed.
int send_own_frames(Controller *controller);
// build_cold_start_frame, then send_on_channel.
int send_cold_start_frame(Controller *controller, int channel);

// Attaches the controller as receiver to both channels. Returns true when
// either channel was transmitting (or could take no further receiver); the
// controller is then detached from both at once.
bool attach_receiver(Controller *controller);
void detach_receiver(Controller *controller);

// Asks the processor to bring the slot entry and the address entry of the
// current MEDL position into the cache, with `ahead` also the address entry
// of the position after it (which the next advance_slot reads first). A
// MEDL is over a megabyte per controller, so a position's entries are
// rarely cached when a slot needs them. Reads and changes nothing; a guess
// that turns out wrong costs only the fetch.
void prefetch_slot_entries(const Controller *controller, bool ahead);

// ---- the end of a slot -------------------------------------------------------------
// The verdict of channel buffer `channel` against the own C-state.
int channel_verdict(Controller *controller, int channel);

// The acknowledgement step. In COLDSTART, READY and PASSIVE the verdict d
// is 0 without looking at the channels; otherwise each channel gives a
// result by ack state (OK 0; SEND 2; CHECK1 0 / 3 / 2 invalid; CHECK2
// 0 / 4 / 5 invalid; ERROR and DBL_FAILURE 0). An invalid channel takes the
// other's result; two different results raise consistency_error (FREEZE).
// Then the ack state's row for d runs. True when the step took the slot
// (every ack state but OK).
bool acknowledgement_step(Controller *controller);

// Delivery of channel `channel`'s received data into the CNI message of the
// current address entry with verdict `verdict`, under the update-counter
// protocol (odd counter -> message_error, counter 0). Nothing for address
// 16383.
void deliver_message(Controller *controller, int channel, int verdict);

// The receive evaluation 101 macroticks before the end of the slot: detach,
// sender's flag := 1, acknowledgement step, verdicts and delivery, silent
// flag, the three counters and the sender's membership, the
// membership-change interrupt, then the mode-change request of a correct
// frame if it is permitted.
void receive_evaluation(Controller *controller);

// Mode change to m: m 1 -> set_state(STARTUP), other m but 0 ->
// set_state(APPLICATION) (refused changes are ignored); then the C-state
// mode := m (5 bits) and the mode-change interrupt.
void mode_change(Controller *controller, uint32_t mode);
// Applies a request (mode r, immediate f) if the current address entry
// permits it: (r > 0, 1) mode change to r; (0, 1) deferred mode change := 0;
// (r > 0, 0) deferred mode change := r; (0, 0) nothing.
void apply_mode_change_request(Controller *controller, uint32_t mode, uint32_t immediate);

// Leaves the current slot: a pending deferred mode change k at a slot with
// eoc = 1 selects deferred_mode[k - 1] of the current mode (31: no mode
// change), clears the request and returns to position 0; otherwise eot
// returns to 0 and any other slot advances the position by 1 (9 bits). The
// global time advances by the slot's duration (16 bits). The new position's
// ru1 / ru2 raise the user interrupts.
void advance_slot(Controller *controller);
