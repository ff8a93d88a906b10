// Word fields of the simulated hardware records (CNI, C-state, frame).
//
// Every field occupies one whole 32-bit word and holds an unsigned value of
// a fixed bit width; the other bits of the word stay 0. Getters mask to the
// width, setters reject a value that does not fit (an invariant violation,
// never a consequence of input), counters wrap modulo 2^width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies `count` words from `from` to `to` (the two may overlap) through the
// C library's memmove. Compilers turn a block copy of a known size of a few
// hundred bytes (a frame, a C-state) into a string-move instruction whose
// start-up alone costs more than the library's vector moves; the size is
// hidden from the optimiser so that the call stays.
inline void copy_words(uint32_t *to, const uint32_t *from, size_t count)
{
    size_t bytes = count * sizeof(uint32_t);
    asm("" : "+r"(bytes));
    std::memmove(to, from, bytes);
}

// The low `width` bits set (width 0..32).
constexpr uint32_t bit_mask(unsigned width)
{
    return width >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << width) - 1u;
}

// `value` reduced modulo 2^width (two's complement for negative values).
constexpr uint32_t wrap_to_width(int64_t value, unsigned width)
{
    return uint32_t(uint64_t(value)) & bit_mask(width);
}

// Stores `value` in `*word` after asserting that it fits `width` bits
// (widths 1, 2, 4, 5, 6, 8, 9, 16). The failure record names the module
// "ttpc/fp1cni" and the condition "(_value <= bit_mask(N))". Used by the CNI
// register fields and the C-state fields.
void cni_store(uint32_t *word, uint32_t value, unsigned width);
