/*
 * Turns a seeded state vector into random numbers. random_word takes the next state word and has
 * regenerate refill the vector once all are used; random_uniform and random_normal scale one and
 * twelve such words per call. All state sits in the stream, so draws from one never shift another.
 */
#include "kernel/random.h"

namespace {

constexpr int MIDDLE_DISTANCE = 397;
constexpr uint32_t UPPER_MASK = 0x80000000u;
constexpr uint32_t LOWER_MASK = 0x7FFFFFFFu;
constexpr uint32_t MATRIX_A = 0x9908B0DFu;
// A word is divided by 2^32 - 1 (not multiplied by its reciprocal, which
// rounds differently), so that both ends of [0, 1] are reachable.
constexpr double WORD_MAX = 4294967295.0;

void seed_stream(RandomStream *generator, uint32_t seed) {
    generator->state[0] = seed;
    for (int i = 1; i < RANDOM_STATE_WORDS; ++i)
        generator->state[i] = generator->state[i - 1] * 69069u; // wraps modulo 2^32
    generator->index = RANDOM_STATE_WORDS;
}

void regenerate(RandomStream *generator) {
    uint32_t *mt = generator->state;
    // Works in place, so k must ascend: from k = 227 on, (k + 397) % 624 wraps to 0 and up,
    // reading words already replaced in this pass.
    for (int k = 0; k < RANDOM_STATE_WORDS; ++k) {
        const uint32_t y = (mt[k] & UPPER_MASK) | (mt[(k + 1) % RANDOM_STATE_WORDS] & LOWER_MASK);
        mt[k] = mt[(k + MIDDLE_DISTANCE) % RANDOM_STATE_WORDS] ^ (y >> 1) ^ ((y & 1u) ? MATRIX_A : 0u);
    }
    generator->index = 0;
}

} // namespace

RandomStream *new_random_stream(uint32_t seed) {
    auto *generator = kernel_new<RandomStream>();
    inic_dyn_mem(generator);
    seed_stream(generator, seed);
    return generator;
}

void dispose_random_stream(RandomStream *generator) { dispose_dyn_mem(generator); }

uint32_t random_word(RandomStream *generator) {
    if (generator->index >= RANDOM_STATE_WORDS)
        regenerate(generator);
    uint32_t y = generator->state[generator->index++];
    // Tempering changes only the local copy; regenerate needs the raw words.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double random_uniform(RandomStream *generator, double a, double b) {
    const double w = static_cast<double>(random_word(generator));
    return a + w / WORD_MAX * (b - a);
}

double random_normal(RandomStream *generator, double sigma, double mean) {
    double sum = 0.0;
    // Each term has variance 1/12, so twelve sum to variance 1 around 6. Twelve words are consumed
    // even when sigma is 0.
    for (int i = 0; i < 12; ++i)
        sum += static_cast<double>(random_word(generator)) / WORD_MAX;
    return mean + sigma * (sum - 6.0);
}
