// The frame that travels on a channel, its length, its CRC and the checks a
// receiver applies. Each controller owns one frame per channel: its send
// buffer and its receive buffer for that channel.
//
// Frame words (setters assert the width, module "ttpc/fp1frame"):
//   0       frame_type        1   1: I-frame (payload is a C-state), 0: N-frame
//   1       mcr_immediate     1   mode-change request: immediate flag
//   2..3    mcr_mode          1+1 mode-change request: mode, word 2 = bit 0, word 3 = bit 1
//   4..71   payload           68 words: I-frame a C-state; N-frame the data bytes,
//                             byte i in word 4 + i / 4 at bits 8 x (i % 4)
//   72      payload_length    4   I-frame: C-state length L; N-frame: data bytes - 1
//   73      crc               16
//   74      reception_status  8   0: nothing received, 1: in progress or corrupted,
//                                 2: completely transmitted
//   75      collision         1   another sender tried to send while it was on the channel
//
// Length in bits: I-frame 16 x L + 24, N-frame 8 x payload_length + 32.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ttpc/fp1bits.h"
#include "ttpc/fp1cstat.h"

constexpr int FRAME_FRAME_TYPE = 0;
constexpr int FRAME_MCR_IMMEDIATE = 1;
constexpr int FRAME_MCR_MODE = 2; // words 2 and 3
constexpr int FRAME_PAYLOAD = 4;  // words 4..71
constexpr int FRAME_PAYLOAD_WORDS = 68;
constexpr int FRAME_PAYLOAD_BYTES = 4 * FRAME_PAYLOAD_WORDS;
constexpr int FRAME_PAYLOAD_LENGTH = 72;
constexpr int FRAME_CRC = 73;
constexpr int FRAME_RECEPTION_STATUS = 74;
constexpr int FRAME_COLLISION = 75;
constexpr int FRAME_WORD_COUNT = 76;

constexpr uint32_t FRAME_TYPE_N = 0;
constexpr uint32_t FRAME_TYPE_I = 1;

constexpr uint32_t RECEPTION_NONE = 0;      // nothing received
constexpr uint32_t RECEPTION_CORRUPTED = 1; // in progress or corrupted
constexpr uint32_t RECEPTION_COMPLETE = 2;  // completely transmitted

// Frame result codes (frame_status_a/b, message status).
constexpr int FRAME_RESULT_NULL = 0;      // nothing received
constexpr int FRAME_RESULT_COLLISION = 1; // added when `collision` is set
constexpr int FRAME_RESULT_INVALID = 2;   // corrupted or aborted
constexpr int FRAME_RESULT_INCORRECT = 4; // complete, but the check failed
constexpr int FRAME_RESULT_CORRECT = 8;   // complete and the check passed

static_assert(FRAME_PAYLOAD + FRAME_PAYLOAD_WORDS == FRAME_PAYLOAD_LENGTH);
static_assert(FRAME_PAYLOAD_WORDS == CSTATE_WORD_COUNT);

struct Frame {
    uint32_t words[FRAME_WORD_COUNT];
};
static_assert(sizeof(Frame) == 4 * FRAME_WORD_COUNT);

// *to = *from (a frame goes to every receiver at the start and at the end
// of each transmission). Two frames are either one record or apart, so the
// words can go in sixteen-byte moves, inline: a call to the library's copy
// costs more than the moves themselves. The empty asm keeps the compiler
// from turning the loop back into such a call.
inline void frame_copy(Frame *to, const Frame *from)
{
#if defined(__SSE2__)
    static_assert(FRAME_WORD_COUNT % 4 == 0);
#pragma GCC unroll 19
    for (int i = 0; i < FRAME_WORD_COUNT; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from->words + i));
        asm("" : "+x"(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to->words + i), v);
    }
#else
    copy_words(to->words, from->words, FRAME_WORD_COUNT);
#endif
}

// ---- CRC ------------------------------------------------------------------------
// A 16-bit shift register, initial value 0xFFFF, no final XOR. Each value is
// fed least significant bit first; per bit b: if bit 15 of the register
// differs from b the register becomes ((reg << 1) & 0xFFFF) ^ P, otherwise
// (reg << 1) & 0xFFFF. P is chosen by the number N of protected bits.
constexpr uint32_t CRC_INITIAL = 0xFFFF;
constexpr uint32_t CRC_POLYNOMIAL_SHORT = 0x3613; // N <= 150
constexpr uint32_t CRC_POLYNOMIAL_LONG = 0x1931;  // N >= 151
constexpr int CRC_SHORT_LIMIT = 150;

struct FrameCrc {
    uint32_t reg;        // the shift register, 16 bits
    uint32_t polynomial; // P
};

uint32_t crc_polynomial(int protected_bits);
// reg := 0xFFFF, P := crc_polynomial(protected_bits).
void crc_start(FrameCrc *crc, int protected_bits);
// Feeds the low `bits` bits of `value` (0..32), least significant first.
// Whole bytes go through a table per polynomial; the result is the bit-by-bit
// register's.
void crc_feed(FrameCrc *crc, uint32_t value, int bits);
// The C-state at `cs` for length L, as cstate_feed_crc (fp1cstat.h) describes.
void crc_feed_cstate(FrameCrc *crc, const uint32_t *cs, int length);

// ---- fields -------------------------------------------------------------------
uint32_t frame_get_frame_type(const Frame *frame);
void frame_set_frame_type(Frame *frame, uint32_t value);
uint32_t frame_get_mcr_immediate(const Frame *frame);
void frame_set_mcr_immediate(Frame *frame, uint32_t value);
uint32_t frame_get_mcr_mode(const Frame *frame);          // 0..3 from words 2 and 3
void frame_set_mcr_mode(Frame *frame, uint32_t value);    // asserts 2 bits
uint32_t frame_get_payload_length(const Frame *frame);
void frame_set_payload_length(Frame *frame, uint32_t value);
uint32_t frame_get_crc(const Frame *frame);
void frame_set_crc(Frame *frame, uint32_t value);
uint32_t frame_get_reception_status(const Frame *frame);  // lowest byte of word 74
void frame_set_reception_status(Frame *frame, uint32_t value);
uint32_t frame_get_collision(const Frame *frame);
void frame_set_collision(Frame *frame, uint32_t value);

// Data byte i (0..271, asserted) of the payload.
uint32_t frame_get_byte(const Frame *frame, int i);
void frame_set_byte(Frame *frame, int i, uint32_t value); // asserts 8 bits

// The payload as a C-state (I-frames).
uint32_t *frame_cstate(Frame *frame);
const uint32_t *frame_cstate(const Frame *frame);

// ---- length, CRC, checks -------------------------------------------------------------
// 16 x L + 24 (I-frame, L = payload_length) or 8 x payload_length + 32.
int frame_length_bits(const Frame *frame);
// N: I-frame 16 x payload_length + 8; N-frame 16 x L + 8 x payload_length + 16.
int frame_protected_bits(const Frame *frame, int length);

// frame_type, mcr_immediate, mode bit 0, mode bit 1 (1 bit each), then 0 in 4 bits.
void frame_feed_header(const Frame *frame, FrameCrc *crc);
// I-frame: header, the payload C-state for L = payload_length, 0 in 16 bits.
void frame_feed_i_frame(const Frame *frame, FrameCrc *crc);
// N-frame: header, the payload_length + 1 data bytes (8 bits each, byte 0
// first), the given C-state for length L, 0 in 16 bits.
void frame_feed_n_frame(const Frame *frame, const uint32_t *cstate, int length, FrameCrc *crc);

// The frame's CRC: an I-frame over its own payload and payload_length (the
// C-state arguments are not used); an N-frame with the given C-state and L
// (the computing node's own).
uint32_t frame_crc(const Frame *frame, const uint32_t *cstate, int length);

// Frame check of a received copy against the receiver's C-state and L:
// false unless reception_status is 2; false if the CRC differs; true for an
// N-frame; for an I-frame true only if its payload equals the receiver's
// C-state for length L.
bool frame_check(const Frame *frame, const uint32_t *cstate, int length);
// A received I-frame alone: frame_type 1, reception_status 2 and crc equal
// to the I-frame CRC of the frame itself.
bool frame_check_i_frame(const Frame *frame);
// 0 (status 0), 2 (status 1), 4 (status 2, check fails), 8 (status 2, check
// passes); plus 1 when `collision` is set. A reception_status above 2 (no
// operation writes one) counts as corrupted: 2.
int frame_result(const Frame *frame, const uint32_t *cstate, int length);
