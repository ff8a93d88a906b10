// The C-state (controller state): global time, MEDL position, mode, pending
// deferred mode change and the 64 membership flags, as 68 words.
//
// A C-state is 68 consecutive words wherever it lies: in the CNI (words
// 2..69, `cni_cstate`), in the payload of an I-frame (frame words 4..71,
// `frame_cstate`) or in a record of its own (`CState`). Its operations
// therefore take a pointer to its first word; they touch only the 68 words
// from there.
//
// Length. With the MEDL's `c_state_length` L (16-bit words) the C-state is
// compared and protected over global_time, medl_position, mode,
// deferred_mode_change and the first 16 x L - 32 membership flags (L = 3:
// 16 flags, L = 6: 64 flags). A length below 2 covers no flag and a length
// above 6 covers the 64 flags that exist: no operation reads past word 67.
#pragma once

#include <cstdint>

struct FrameCrc;

// Word layout, relative to the first word of the C-state.
constexpr int CSTATE_GLOBAL_TIME = 0;          // 16 bits, macroticks, wraps at 65536
constexpr int CSTATE_MEDL_POSITION = 1;        // 9 bits, MEDL position 0..511
constexpr int CSTATE_MODE = 2;                 // 5 bits, index into the MEDL mode tables
constexpr int CSTATE_DEFERRED_MODE_CHANGE = 3; // 2 bits, 0: none, 1..3: request number
constexpr int CSTATE_MEMBERSHIP = 4;           // 64 words 4..67, 1 bit each, index = membership position
constexpr int CSTATE_MEMBERSHIP_COUNT = 64;
constexpr int CSTATE_WORD_COUNT = 68;

constexpr unsigned CSTATE_WIDTH_GLOBAL_TIME = 16;
constexpr unsigned CSTATE_WIDTH_MEDL_POSITION = 9;
constexpr unsigned CSTATE_WIDTH_MODE = 5;
constexpr unsigned CSTATE_WIDTH_DEFERRED_MODE_CHANGE = 2;
constexpr unsigned CSTATE_WIDTH_MEMBERSHIP = 1;

// A C-state of its own (for example a controller's saved copy).
struct CState {
    uint32_t words[CSTATE_WORD_COUNT];
};
static_assert(sizeof(CState) == 4 * CSTATE_WORD_COUNT);

// Number of membership flags covered by length L: 16 x L - 32, kept to 0..64.
int cstate_flag_count(int length);

// get: the word masked to the width. set: asserts the width (module
// "ttpc/fp1cni"). add: wraps modulo 2^width, then set.
uint32_t cstate_get_global_time(const uint32_t *cs);
void cstate_set_global_time(uint32_t *cs, uint32_t value);
void cstate_add_global_time(uint32_t *cs, int32_t delta);

uint32_t cstate_get_medl_position(const uint32_t *cs);
void cstate_set_medl_position(uint32_t *cs, uint32_t value);
void cstate_add_medl_position(uint32_t *cs, int32_t delta);

uint32_t cstate_get_mode(const uint32_t *cs);
void cstate_set_mode(uint32_t *cs, uint32_t value);

uint32_t cstate_get_deferred_mode_change(const uint32_t *cs);
void cstate_set_deferred_mode_change(uint32_t *cs, uint32_t value);

// Membership flag of membership position `index` (0..63; asserted).
uint32_t cstate_get_membership(const uint32_t *cs, int index);
void cstate_set_membership(uint32_t *cs, int index, uint32_t value);

// All 68 words of `from` into `to`.
void cstate_copy(uint32_t *to, const uint32_t *from);

// Equal for length L: the four scalar fields and the first
// cstate_flag_count(L) membership flags are equal (each compared masked).
bool cstate_equal(const uint32_t *a, const uint32_t *b, int length);

// The four scalar fields as the CRC takes them, masked, in one word:
// global_time in bits 0..15, medl_position 16..24, mode 25..29,
// deferred_mode_change 30..31.
uint32_t cstate_scalar_bits(const uint32_t *cs);
// Membership flags 0 .. count - 1 (count 0..64), flag i in bit i.
uint64_t cstate_membership_bits(const uint32_t *cs, int count);

// Feeds the C-state for length L into `crc`, least significant bit first:
// global_time (16 bits), medl_position (9), mode (5),
// deferred_mode_change (2), then membership flags 0, 1, ... (1 bit each,
// cstate_flag_count(L) of them).
void cstate_feed_crc(const uint32_t *cs, int length, FrameCrc *crc);
