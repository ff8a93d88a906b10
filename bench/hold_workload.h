// The hold-loop workload shared by the kernel benchmark and its SystemC peer.
//
// P processes, all started at time 0, each an endless loop of hold(d): either
// a constant d, or d drawn from a per-process LCG, uniform over the whole
// microseconds 1..999 (so that both simulators hold exactly the same times,
// and sums of them stay exact in a double and in picoseconds).
#pragma once

#include <cstdint>

namespace hold_workload {

constexpr double CONST_DELAY = 10.0; // microseconds
constexpr double RANDOM_MEAN = 500.0;

inline uint32_t seed_of(int process) { return 12345u + 2654435761u * static_cast<uint32_t>(process); }

// Next delay in whole microseconds, uniform in [1, 1000).
inline uint32_t next_random_delay(uint32_t &lcg) {
    lcg = lcg * 1664525u + 1013904223u;
    return 1u + (lcg >> 8) % 999u;
}

// Simulated horizon (microseconds, never an event time) that holds about
// `events` events for P processes.
inline double horizon(bool random, int processes, double events) {
    const double mean = random ? RANDOM_MEAN : CONST_DELAY;
    return static_cast<double>(static_cast<uint64_t>(events * mean / processes)) + 0.5;
}

} // namespace hold_workload
