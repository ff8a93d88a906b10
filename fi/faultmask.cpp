#include "fi/faultmask.h"

#include <bit>
#include <cstddef>
#include <iterator>

#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"

namespace {

// One row of a mask layout: words first..last all get `bits`.
struct MaskRun {
    uint32_t first;
    uint32_t last;
    uint32_t bits;
};

void build_from_runs(FaultMask *mask, uint32_t count, const MaskRun *runs, std::size_t run_count)
{
    fault_mask_init(mask, count);
    for (std::size_t r = 0; r < run_count; ++r)
        for (uint32_t w = runs[r].first; w <= runs[r].last; ++w)
            mask->words[w] = runs[r].bits;
    fault_mask_count(mask);
}

// The layouts below name CNI and channel words by number, as the tables of
// the image do; these pin the numbers to the records' own layout.
static_assert(FAULT_MASK_CNI_WORDS == CNI_WORD_COUNT);
static_assert(FAULT_MASK_MESSAGE_BYTE == 4 * CNI_MESSAGE_AREA);
static_assert(FAULT_MASK_REGISTER_CRC_WORD == CHANNEL_CRC);
static_assert(CNI_CSTATE + CSTATE_GLOBAL_TIME == 2 && CNI_CSTATE + CSTATE_MEMBERSHIP == 6);
static_assert(cni_word::silent_slot == 70 && cni_word::agreed_slots == 134);
static_assert(cni_word::cold_start_count == 139 && cni_word::clock_correction == 140);
static_assert(cni_word::sync_indicator == 141 && cni_word::protocol_state == 142);
static_assert(cni_word::frame_status_a == 158 && cni_word::frame_status_b == 163);
static_assert(cni_word::own_logical_name_leading == 170 && cni_word::local_time_low == 184);
static_assert(cni_word::watchdog_error == 190 && cni_word::host_life_sign == 191);
static_assert(cni_word::interrupt_enable == 201 && cni_word::interrupt_status == 211);
static_assert(cni_word::controller_on == 221 && cni_word::local_time_high == 222);

// Status area of the CNI image: each field only within its width. Word 0
// (the owner reference), 140 (clock_correction), 159, 176..183 and
// interrupt_status 0..3 (211..214) are left out.
constexpr MaskRun STATUS_RUNS[] = {
    {1, 2, 0xFFFF},     // status_update_counter, global_time
    {3, 3, 0x01FF},     // medl_position
    {4, 4, 0x001F},     // mode
    {5, 5, 0x0003},     // deferred_mode_change
    {6, 133, 0x0001},   // membership, silent_slot
    {134, 139, 0x00FF}, // agreed_slots .. cold_start_count
    {141, 141, 0x00FF}, // sync_indicator
    {142, 142, 0x000F}, // protocol_state
    {143, 157, 0x0001}, // spare, protocol and host error flags
    {158, 158, 0x000F}, // frame_status_a
    {160, 162, 0x0001}, // spare flags
    {163, 163, 0x000F}, // frame_status_b
    {164, 169, 0x00FF}, // deviation_a, deviation_b, spare bytes
    {170, 170, 0x001F}, // own_logical_name
    {171, 171, 0x0001},
    {172, 172, 0x003F},
    {173, 173, 0x000F},
    {174, 175, 0xFFFF}, // controller_life_sign, consistency_error_cause
    {184, 184, 0xFFFF}, // local_time_low
    {185, 190, 0x0001}, // controller error flags
    {215, 220, 0x0001}, // interrupt_status 4..9
};

constexpr MaskRun CONTROL_RUNS[] = {
    {191, 192, 0xFFFF}, // host_life_sign, external_correction
    {193, 195, 0x0001}, // mode_change_immediate, mode_change_mode
    {196, 196, 0xFFFF}, // await_command
    {197, 198, 0x0001}, // test_command
    {199, 200, 0xFFFF}, // timer_1_time, timer_2_time
    {205, 210, 0x0001}, // interrupt_enable 4..9
    {221, 222, 0xFFFF}, // controller_on, local_time_high
};

} // namespace

void fault_mask_init(FaultMask *mask, uint32_t count)
{
    mask->words.assign(count, 0);
    mask->count = count;
    mask->prefix.assign(count, 0);
    mask->total = 0;
}

void fault_mask_count(FaultMask *mask)
{
    mask->count = uint32_t(mask->words.size());
    mask->prefix.assign(mask->count, 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < mask->count; ++i) {
        sum += uint32_t(std::popcount(mask->words[i]));
        mask->prefix[i] = sum;
    }
    mask->total = sum;
}

void build_status_mask(FaultMask *mask)
{
    build_from_runs(mask, FAULT_MASK_CNI_WORDS, STATUS_RUNS, std::size(STATUS_RUNS));
}

void build_control_mask(FaultMask *mask)
{
    build_from_runs(mask, FAULT_MASK_CNI_WORDS, CONTROL_RUNS, std::size(CONTROL_RUNS));
}

void build_message_mask(FaultMask *mask, uint32_t node_count, uint32_t data_size)
{
    fault_mask_init(mask, FAULT_MASK_CNI_WORDS);
    // 64-bit byte arithmetic: node_count and data_size come from the
    // configuration file unchecked, and the loop must stop at the image's
    // end rather than wrap around into its registers.
    const uint64_t image_bytes = uint64_t(FAULT_MASK_CNI_WORDS) * 4;
    const uint64_t stride = uint64_t(data_size) + 2;
    const uint64_t records = uint64_t(node_count) * 2;
    for (uint64_t r = 0; r < records; ++r) {
        const uint64_t start = FAULT_MASK_MESSAGE_BYTE + r * stride;
        if (start + 1 >= image_bytes)
            break;
        for (uint64_t byte = start + 1; byte <= start + data_size + 1 && byte < image_bytes; ++byte)
            mask->words[byte / 4] |= uint32_t(0xFF) << (8 * (byte % 4));
    }
    fault_mask_count(mask);
}

void build_register_mask(FaultMask *mask)
{
    fault_mask_init(mask, FAULT_MASK_REGISTER_WORDS);
    mask->words[FAULT_MASK_REGISTER_CRC_WORD] = 0xFFFF;
    fault_mask_count(mask);
}

uint32_t fault_mask_find_word(const FaultMask *mask, uint32_t *k)
{
    uint32_t lo = 0;
    uint32_t hi = mask->count - 1;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (mask->prefix[mid] >= *k)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo > 0)
        *k -= mask->prefix[lo - 1];
    return lo;
}
