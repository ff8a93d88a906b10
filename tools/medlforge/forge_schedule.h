// The TDMA schedule that the generator derives from its parameters: every
// node owns one slot per round, all slots have the same length, and the
// frame layout decides which slots carry N-frames and which I-frames.
#pragma once

#include "tools/medlforge/forge_params.h"

#include <cstdint>
#include <cstdio>

// Integer values of the schedule ("/" and mod truncate toward zero).
struct Schedule {
    std::int64_t c_state_words;  // C = (n + 15) / 16 + 2
    std::int64_t i_frame_bits;   // I = 16 C + 32
    std::int64_t n_frame_bits;   // N = 8 d + 32
    std::int64_t longest_frame;  // M = max(N, I)
    std::int64_t slot_duration;  // S: the smallest multiple of g above M + ifg
    std::int64_t round_length;   // R = n S
    std::int64_t message_words;  // W = (d + 1) / 2 + 1: header and data words
    std::int64_t cycle_slots;    // T = r n, MEDL positions 0 .. T - 1
};

// Requires parameters that passed params_check and a node count of at least
// 1; every value then fits comfortably in 32 bits.
Schedule schedule_compute(const ForgeParams &p);

// Whether slot j of round k carries an N-frame in the application mode.
// Layout 0: all slots of even rounds. Any other layout: the even slots of
// even rounds and the odd slots of odd rounds.
bool schedule_is_n_frame(const ForgeParams &p, std::int64_t round, std::int64_t slot);

// Whether the simulator can run the schedule with every clock within the
// crystal tolerance: every slot must hold its longest frame before the
// receive evaluation 101 macroticks before the slot's end (by the clocks'
// precision), be short enough for the clock synchronisation to keep up with
// the drifts and shorter than the controller's watchdog period; a host
// answers the life-sign once per round from a task table of 10 entries, two
// of which hold the application's tasks; and every value written into a MEDL
// field must fit its width. Writes one "Error: " line per broken rule to
// `err` and returns their number. Requires parameters that passed
// params_check and a node count of at least 1.
int schedule_check(const ForgeParams &p, const Schedule &s, std::FILE *err);

// Slot lengths (macroticks) and TDMA rounds that a run can use.
inline constexpr std::int64_t EVALUATION_LEAD = 101;   // the receive evaluation's lead on the slot's end
inline constexpr std::int64_t LONGEST_SLOT = 3276;     // below the 65535-microtick watchdog at 20 a macrotick
inline constexpr std::int32_t MOST_ROUNDS = 8;         // 10 host tasks: 8 life-sign tasks and 2 of the application

// Clocks within the crystal tolerance. Two nodes' oscillators differ by up
// to twice the tolerance, and the fault-tolerant average, computed every
// fourth slot from the deviations of the four slots before, lets two
// synchronised clocks drift apart by up to PRECISION_PER_SLOT x tolerance x
// S microseconds (S the slot in macroticks of 1 us) beside a floor of a few
// microticks; the correction it applies grows as CORRECTION_PER_SLOT x
// tolerance x S microticks and must stay within 0.45 macrotick (9 of its 20
// microticks, one of them kept for the rounding of the measurements). Both
// factors lie above the largest seen in runs with the corners of the
// tolerance (one node at -T and the others at +T, alternating signs) over
// slots of 140 to 800 macroticks and 2 to 64 nodes (precision up to 18 x,
// corrections up to 5.6 x 20 microticks x twice the tolerance x S).
inline constexpr double PRECISION_FLOOR_US = 0.1;
inline constexpr double PRECISION_PER_SLOT = 20.0;
inline constexpr double CORRECTION_PER_SLOT = 240.0;
inline constexpr double SYNC_LIMIT_MICROTICKS = 8.0;

// The precision (us) of clocks within +-tolerance_ppm over slots of `slot`
// macroticks.
double schedule_precision_us(std::int64_t slot, std::int32_t tolerance_ppm);

// The shortest slot that holds a frame of `frame_bits` bits as the
// generator counts them (the channel takes bits x 15625/32768 microseconds,
// one microsecond a macrotick) before the receive evaluation of a receiver
// whose clock is ahead by the precision.
std::int64_t schedule_shortest_slot(std::int64_t frame_bits, std::int32_t tolerance_ppm);

// The longest slot whose clock synchronisation stays within its correction
// limit for clocks within +-tolerance_ppm (LONGEST_SLOT at 0 ppm).
std::int64_t schedule_longest_synchronised_slot(std::int32_t tolerance_ppm);

// The bus guardian offset of the cold-start window of node `node`,
// R + aS - S - 1: counted from the end of the node's own slot (where the
// controller loads the set) to one macrotick before the node's next
// cold-start frame, one round and its start-up timeout aS after the start of
// its own slot.
std::int64_t schedule_cold_start_offset(const Schedule &s, std::int64_t node);
