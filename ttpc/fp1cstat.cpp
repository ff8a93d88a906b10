/*
 * Reads, writes, compares and packs a C-state through a bare pointer to its first word; nothing is
 * kept between calls. Getters mask the stored word, and setters pass the same width to cni_store.
 * Comparison goes through the packed forms, one 32-bit word of scalars and one 64-bit word of
 * flags, so stray bits above a field cannot make two C-states differ. The length matters only for
 * the flags, and cstate_flag_count turns it into their number.
 */
#include "ttpc/fp1cstat.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ttpc/fl1debug.h"
#include "ttpc/fp1bits.h"
#include "ttpc/fp1frame.h"

#define MODULE "ttpc/fp1cstat"

int cstate_flag_count(int length)
{
    // A length read from a MEDL or a received frame header can exceed the
    // 64 flags that exist; the count never reaches past the record.
    int count = 16 * length - 32;
    // Lengths 0 and 1 give -32 and -16, so they cover no flag; length 7 gives 80 and is cut to 64.
    if (count < 0)
        return 0;
    return count > CSTATE_MEMBERSHIP_COUNT ? CSTATE_MEMBERSHIP_COUNT : count;
}

uint32_t cstate_get_global_time(const uint32_t *cs) { return cs[CSTATE_GLOBAL_TIME] & bit_mask(16); }
void cstate_set_global_time(uint32_t *cs, uint32_t value) { cni_store(&cs[CSTATE_GLOBAL_TIME], value, 16); }
void cstate_add_global_time(uint32_t *cs, int32_t delta)
{
    // The sum is formed in 64 bits so that no delta can overflow it, and wrapped before the set so
    // that the width check holds: 65535 + 2 is stored as 1.
    cstate_set_global_time(cs, wrap_to_width(int64_t(cstate_get_global_time(cs)) + delta, 16));
}

uint32_t cstate_get_medl_position(const uint32_t *cs) { return cs[CSTATE_MEDL_POSITION] & bit_mask(9); }
void cstate_set_medl_position(uint32_t *cs, uint32_t value) { cni_store(&cs[CSTATE_MEDL_POSITION], value, 9); }
void cstate_add_medl_position(uint32_t *cs, int32_t delta)
{
    cstate_set_medl_position(cs, wrap_to_width(int64_t(cstate_get_medl_position(cs)) + delta, 9));
}

uint32_t cstate_get_mode(const uint32_t *cs) { return cs[CSTATE_MODE] & bit_mask(5); }
void cstate_set_mode(uint32_t *cs, uint32_t value) { cni_store(&cs[CSTATE_MODE], value, 5); }

uint32_t cstate_get_deferred_mode_change(const uint32_t *cs)
{
    return cs[CSTATE_DEFERRED_MODE_CHANGE] & bit_mask(2);
}
void cstate_set_deferred_mode_change(uint32_t *cs, uint32_t value)
{
    cni_store(&cs[CSTATE_DEFERRED_MODE_CHANGE], value, 2);
}

uint32_t cstate_get_membership(const uint32_t *cs, int index)
{
    ttpc_assert(MODULE, index >= 0 && index < CSTATE_MEMBERSHIP_COUNT);
    return cs[CSTATE_MEMBERSHIP + index] & 1u;
}

void cstate_set_membership(uint32_t *cs, int index, uint32_t value)
{
    ttpc_assert(MODULE, index >= 0 && index < CSTATE_MEMBERSHIP_COUNT);
    cni_store(&cs[CSTATE_MEMBERSHIP + index], value, 1);
}

void cstate_copy(uint32_t *to, const uint32_t *from)
{
    copy_words(to, from, CSTATE_WORD_COUNT);
}

uint32_t cstate_scalar_bits(const uint32_t *cs)
{
    // The widths 16 + 9 + 5 + 2 fill the 32 bits exactly, and the getters mask, so no field spills
    // into its neighbour.
    return cstate_get_global_time(cs) | cstate_get_medl_position(cs) << 16 | cstate_get_mode(cs) << 25 |
           cstate_get_deferred_mode_change(cs) << 30;
}

uint64_t cstate_membership_bits(const uint32_t *cs, int count)
{
    if (count <= 0)
        return 0;
    if (count > CSTATE_MEMBERSHIP_COUNT)
        count = CSTATE_MEMBERSHIP_COUNT;
    const uint32_t *flags = cs + CSTATE_MEMBERSHIP;
    uint64_t bits = 0;
#if defined(__SSE2__)
    // Sixteen flags a time: bit 0 of each word into its sign bit, the words
    // narrowed to bytes with their signs (saturation keeps them), the
    // sixteen signs into one mask. Words past `count` lie within the record
    // and are masked off below. At most four rounds, unrolled.
#pragma GCC unroll 4
    for (int i = 0; i < count; i += 16) {
        const __m128i *w = reinterpret_cast<const __m128i *>(flags + i);
        // The shift leaves 0 or the most negative 32-bit value, which the packs below saturate to
        // -32768 and then -128. Unaligned loads are needed because a C-state may start at any
        // word.
        const __m128i a = _mm_slli_epi32(_mm_loadu_si128(w), 31);
        const __m128i b = _mm_slli_epi32(_mm_loadu_si128(w + 1), 31);
        const __m128i c = _mm_slli_epi32(_mm_loadu_si128(w + 2), 31);
        const __m128i d = _mm_slli_epi32(_mm_loadu_si128(w + 3), 31);
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        bits |= uint64_t(uint32_t(_mm_movemask_epi8(bytes))) << i;
    }
#else
    for (int i = 0; i < count; ++i)
        bits |= uint64_t(flags[i] & 1u) << i;
#endif
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For count 20 the vector
    // loop gathers 32 flags and the mask keeps bits 0..19.
    return count == 64 ? bits : bits & ((uint64_t(1) << count) - 1);
}

bool cstate_equal(const uint32_t *a, const uint32_t *b, int length)
{
    if (cstate_scalar_bits(a) != cstate_scalar_bits(b))
        return false;
    const int flags = cstate_flag_count(length);
    return cstate_membership_bits(a, flags) == cstate_membership_bits(b, flags);
}

void cstate_feed_crc(const uint32_t *cs, int length, FrameCrc *crc)
{
    crc_feed_cstate(crc, cs, length);
}
