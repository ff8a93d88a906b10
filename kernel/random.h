// Random number streams: reproducible MT19937 generators as kernel objects.
//
// A stream is a dynamic memory object (type 'M', registered, no destructor)
// followed by the 624-word state vector and the index of the next word.
// Seeding follows the first published rule for this generator, a linear
// congruential multiplier: state[0] = seed, state[i] = state[i-1] * 69069
// mod 2^32, index 624 (the first draw regenerates the vector). This is not
// the later improved initialisation (std::mt19937's); the two give different
// sequences for the same seed.
//
// Streams are disposed of with `dispose_random_stream` or by `sim_cleanup`.
// Passing anything but a live stream is undefined.
#pragma once

#include <cstdint>

#include "kernel/dorval.h"

constexpr int RANDOM_STATE_WORDS = 624;

struct RandomStream : DynMem {
    uint32_t state[RANDOM_STATE_WORDS]; // MT19937 state vector
    int32_t index;                      // next word to use, 0..624; 624: regenerate first
};

// Allocates, registers and seeds a stream.
RandomStream *new_random_stream(uint32_t seed);
void dispose_random_stream(RandomStream *generator);

// Next MT19937 output word.
uint32_t random_word(RandomStream *generator);
// a + w / (2^32 - 1) * (b - a) for the next word w: a value in the closed
// interval between a and b (both ends reachable; a > b is allowed).
double random_uniform(RandomStream *generator, double a, double b);
// mean + sigma * (u1 + ... + u12 - 6), each u the next word / (2^32 - 1):
// mean `mean`, standard deviation `sigma`, within mean +- 6 sigma; exactly
// `mean` for sigma 0.
double random_normal(RandomStream *generator, double sigma, double mean);
