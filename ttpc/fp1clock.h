// A controller's local clock: the macrotick counter driven by the node's
// drifting oscillator, the paced application of clock corrections, the
// waits of the controller process, the fault-tolerant average clock
// synchronisation, the two host timers and the watchdog.
//
// Time base. Simulated time (microseconds) is the ideal time. The
// oscillator gives 20 x (1 + drift) microticks per microsecond; a macrotick
// is q microticks, q = microtick_int + microtick_frac / 65536 (MEDL, 32 bits
// each). The local time is a 32-bit macrotick counter over local_time_high
// (high half) and local_time_low (low half) in the CNI.
//
// Clock state in the Controller record: last_update_time, fractional_carry
// (microseconds of a macrotick already elapsed but not yet counted),
// pending_correction (microticks) and correction_reference_time.
#pragma once

#include <cstdint>

#include "ttpc/fp1ctrl.h"

// q, the microticks per macrotick.
double macrotick_microticks(const Controller *controller);

// m x q / (20 x (1 + drift)), t x 20 x (1 + drift) / q,
// u / (20 x (1 + drift)), t x 20 x (1 + drift).
double macroticks_to_us(const Controller *controller, double macroticks);
double us_to_macroticks(const Controller *controller, double us);
double microticks_to_us(const Controller *controller, double microticks);
double us_to_microticks(const Controller *controller, double us);
// us_to_microticks truncated toward zero and kept to the int32_t range
// (an expected action time of 0.0 late in a run lies billions of
// microticks back). For the receive callback's arrival deviation.
int32_t us_to_microticks_truncated(const Controller *controller, double us);

// A whole number of macroticks (finite, integer-valued) as the amount it
// adds to the 32-bit local time counter: fmod(whole, 2^32) taken modulo
// 2^32. Below 2^63 in magnitude the integer conversion gives the same
// residue without the division loop of fmod.
uint32_t macroticks_wrapped(double whole);

// The correction step k (microticks) that a clock update at simulated time
// `at` would take: with P the pending correction and
// dt = at - correction_reference_time: 0 when P is 0; P when dt <= 0;
// otherwise a = dt / (free_running_macroticks + 1 macroticks in us),
// truncated, and k = P if a + 1 >= |P|, else a + 1 with the sign of P.
int32_t correction_step(const Controller *controller, double at);

// Brings the local clock up to the current simulated time: takes the
// correction step k, P -= k, correction_reference_time +=
// free_running_macroticks macroticks x |k|, advances the counter by the
// whole macroticks of (elapsed time + carry) + k / q and keeps the rest as
// the carry; when k is not 0, reprograms both timers, forced, on the clock
// as just updated (that reprogramming takes no further step), and moves the
// bus guardian's wait by the k microticks the clock has stepped.
void clock_update(Controller *controller);
// clock_update, then local_time_low (the value the host's read-time hook
// gives).
uint32_t clock_now(Controller *controller);

// Waits of the controller process. Both run a clock_update first and return
// a delay in microseconds of simulated time, never negative:
//   delay_for(m): the time until m macroticks more have elapsed on the local
//     clock, b = m macroticks in us - fractional_carry, shortened by the
//     correction step a clock update at now + b would take (in us); 0 if
//     that is negative.
//   delay_until(t): delay_for((t - local_time_low) mod 65536): the time until
//     the 16-bit local time shows t; t equal to the local time now gives 0
//     (not a whole wrap).
// The controller process holds for the result + wake_margin(result) (at
// least 0.000001, CLOCK_WAKE_MARGIN), so that it wakes just after the
// macrotick boundary; a process_wake of the controller process ends such a
// hold early. After every hold the caller fetches its record again
// (current_process) and runs its on-check.
constexpr double CLOCK_WAKE_MARGIN = 0.000001;
double delay_for(Controller *controller, uint32_t macroticks);
double delay_until(Controller *controller, uint32_t local_time);

// The margin added to a wait of `delay` microseconds from now: 0.000001
// while the simulated time at the wait's end is held to within half of it
// (below 2^34 us), else two units in the last place of that time, so that
// the wake still lies after the boundary when now + delay rounds. Without
// it, from 2^34 us (4.8 hours) on, now + delay + 0.000001 rounded to
// now + delay and every wait ended just before its macrotick.
double wake_margin(double delay);

// The longest simulated time (us) that a run can reach with every wait and
// every time comparison decided by the model, not by rounding: 2^40 us
// (12.7 days), where a double still holds the time to 2.4e-4 us (1/200 of a
// microtick).
constexpr double LONGEST_SIMULATED_TIME_US = 1099511627776.0;

// A guardian duration as macroticks of its controller's local clock in
// microseconds (installed as the guardian's delay operation).
double guardian_delay_on_clock(const BusGuardian *guardian, uint32_t duration);

// Integration on channel c (0 or 1, masked): local_time_low := C-state
// global time, last_update_time := reception_start_time[c], carry := 0,
// pending correction := 0, clock_correction := 0, then clock_update.
// local_time_high is not changed.
void clock_set(Controller *controller, int channel);
// correction_reference_time := now.
void correction_reference_update(Controller *controller);
// expected_action_time := now + delay_until(C-state global time).
void compute_expected_action_time(Controller *controller);

// Clock synchronisation, in the end-of-slot evaluation after the receive
// evaluation (which wrote frame_status_a/b) and before advance_slot. S is
// current_slot_entry.
//  syf = 1: every channel whose frame_status has bit 8 contributes its
//    arrival deviation minus S's delay_correction (written to
//    deviation_a/b, low 8 bits); the truncated mean of the contributions
//    goes into the deviation ring, whose index advances modulo 4.
//  cs = 1: drops the smallest and the largest ring value (first index wins
//    ties), c = -(sum of the other two) / 2 truncated, e = c +
//    external_correction (-512..511). |e| / q > 0.45: sync_error := 1 and
//    the protocol error step, nothing else changes. Otherwise
//    pending_correction := e, clock_correction := e (low 8 bits) and the
//    correction reference time := now.
void clock_synchronisation(Controller *controller);

// A new oscillator drift from the current time on (a scenario's drift
// jump): the clock is first brought up to now at the old drift; then every
// wait that runs on it is stretched by (1 + old) / (1 + new) so that it
// still ends at the same clock reading: the controller process's wait (its
// wake margin kept), the watchdog's, and the fraction of a macrotick already
// elapsed; a timer that is counting is reprogrammed, forced, as after a
// correction step.
// Call it from another process than the controller's.
void clock_change_drift(Controller *controller, double drift);

// The fault-tolerant average's correction before the external term, for a
// ring of four values: -(sum - smallest - largest) / 2, truncated.
int64_t fault_tolerant_average(const int32_t ring[DEVIATION_RING_SIZE]);
// The ring entry for a sum of corrected deviations over `count` (1 or 2)
// channels: sum / count truncated toward zero, kept to the int32_t range.
int32_t deviation_mean(int64_t sum, int count);

// Timer i (1 or 2, asserted): d = (timer_i_time - clock_now) mod 65536. Not
// forced and d = 0: the timer process is stopped. Otherwise, when
// interrupt_enable[7 + i] is 1, the timer process is woken after
// delay_for(d) + wake_margin; else it is stopped.
void reprogram_timer(Controller *controller, int timer, bool forced);
// Timer process body: raise timer interrupt 8 or 9, passivate, repeat.
void timer_body(Process *process);

// process_wake of the watchdog process after watchdog_slot_length
// microticks (a new planning replaces the earlier one).
void rearm_watchdog(Controller *controller);
// Watchdog body: watchdog_error := 1 and the controller error step,
// passivate, repeat.
void watchdog_body(Process *process);

// CNI access hook actions (install_controller_hooks): the read-time hook is
// clock_update; the timer time and timer interrupt-enable writes reprogram
// their timer, not forced.
void timer_1_written(Controller *controller, uint32_t value);
void timer_2_written(Controller *controller, uint32_t value);
