// The TDMA schedule that the generator derives from its parameters: every
// node owns one slot per round, all slots have the same length, and the
// frame layout decides which slots carry N-frames and which I-frames.
#pragma once

#include "tools/medlforge/forge_params.h"

#include <cstdint>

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
