#include "ttpc/fp1cstat.h"

#include <cstring>

#include "ttpc/fl1debug.h"
#include "ttpc/fp1bits.h"
#include "ttpc/fp1frame.h"

#define MODULE "ttpc/fp1cstat"

int cstate_flag_count(int length)
{
    // A length read from a MEDL or a received frame header can exceed the
    // 64 flags that exist; the count never reaches past the record.
    int count = 16 * length - 32;
    if (count < 0)
        return 0;
    return count > CSTATE_MEMBERSHIP_COUNT ? CSTATE_MEMBERSHIP_COUNT : count;
}

uint32_t cstate_get_global_time(const uint32_t *cs) { return cs[CSTATE_GLOBAL_TIME] & bit_mask(16); }
void cstate_set_global_time(uint32_t *cs, uint32_t value) { cni_store(&cs[CSTATE_GLOBAL_TIME], value, 16); }
void cstate_add_global_time(uint32_t *cs, int32_t delta)
{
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
    std::memmove(to, from, sizeof(uint32_t) * CSTATE_WORD_COUNT);
}

bool cstate_equal(const uint32_t *a, const uint32_t *b, int length)
{
    if (cstate_get_global_time(a) != cstate_get_global_time(b) ||
        cstate_get_medl_position(a) != cstate_get_medl_position(b) || cstate_get_mode(a) != cstate_get_mode(b) ||
        cstate_get_deferred_mode_change(a) != cstate_get_deferred_mode_change(b))
        return false;
    int flags = cstate_flag_count(length);
    for (int i = 0; i < flags; ++i)
        if (cstate_get_membership(a, i) != cstate_get_membership(b, i))
            return false;
    return true;
}

void cstate_feed_crc(const uint32_t *cs, int length, FrameCrc *crc)
{
    crc_feed(crc, cstate_get_global_time(cs), 16);
    crc_feed(crc, cstate_get_medl_position(cs), 9);
    crc_feed(crc, cstate_get_mode(cs), 5);
    crc_feed(crc, cstate_get_deferred_mode_change(cs), 2);
    int flags = cstate_flag_count(length);
    for (int i = 0; i < flags; ++i)
        crc_feed(crc, cstate_get_membership(cs, i), 1);
}
