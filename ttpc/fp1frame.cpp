#include "ttpc/fp1frame.h"

#include "ttpc/fl1debug.h"
#include "ttpc/fp1bits.h"

#define MODULE "ttpc/fp1frame"

// One assertion line per width, as in the CNI: the record names the width.
static void frame_store(uint32_t *word, uint32_t _value, unsigned width)
{
    switch (width) {
    case 1: ttpc_assert(MODULE, _value <= bit_mask(1)); break;
    case 2: ttpc_assert(MODULE, _value <= bit_mask(2)); break;
    case 4: ttpc_assert(MODULE, _value <= bit_mask(4)); break;
    case 8: ttpc_assert(MODULE, _value <= bit_mask(8)); break;
    case 16: ttpc_assert(MODULE, _value <= bit_mask(16)); break;
    default: ttpc_assert(MODULE, width == 16); break;
    }
    *word = _value;
}

// ---- CRC ---------------------------------------------------------------------------

uint32_t crc_polynomial(int protected_bits)
{
    return protected_bits <= CRC_SHORT_LIMIT ? CRC_POLYNOMIAL_SHORT : CRC_POLYNOMIAL_LONG;
}

void crc_start(FrameCrc *crc, int protected_bits)
{
    crc->reg = CRC_INITIAL;
    crc->polynomial = crc_polynomial(protected_bits);
}

void crc_feed(FrameCrc *crc, uint32_t value, int bits)
{
    for (int i = 0; i < bits; ++i) {
        uint32_t bit = (value >> i) & 1u;
        uint32_t top = (crc->reg >> 15) & 1u;
        crc->reg = (crc->reg << 1) & 0xFFFFu;
        if (top != bit)
            crc->reg ^= crc->polynomial;
    }
}

// ---- fields -----------------------------------------------------------------------

uint32_t frame_get_frame_type(const Frame *f) { return f->words[FRAME_FRAME_TYPE] & 1u; }
void frame_set_frame_type(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_FRAME_TYPE], v, 1); }
uint32_t frame_get_mcr_immediate(const Frame *f) { return f->words[FRAME_MCR_IMMEDIATE] & 1u; }
void frame_set_mcr_immediate(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_MCR_IMMEDIATE], v, 1); }

uint32_t frame_get_mcr_mode(const Frame *f)
{
    return (f->words[FRAME_MCR_MODE] & 1u) | ((f->words[FRAME_MCR_MODE + 1] & 1u) << 1);
}

void frame_set_mcr_mode(Frame *f, uint32_t v)
{
    uint32_t checked = 0;
    frame_store(&checked, v, 2);
    f->words[FRAME_MCR_MODE] = checked & 1u;
    f->words[FRAME_MCR_MODE + 1] = checked >> 1;
}

uint32_t frame_get_payload_length(const Frame *f) { return f->words[FRAME_PAYLOAD_LENGTH] & bit_mask(4); }
void frame_set_payload_length(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_PAYLOAD_LENGTH], v, 4); }
uint32_t frame_get_crc(const Frame *f) { return f->words[FRAME_CRC] & bit_mask(16); }
void frame_set_crc(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_CRC], v, 16); }
uint32_t frame_get_reception_status(const Frame *f) { return f->words[FRAME_RECEPTION_STATUS] & bit_mask(8); }
void frame_set_reception_status(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_RECEPTION_STATUS], v, 8); }
uint32_t frame_get_collision(const Frame *f) { return f->words[FRAME_COLLISION] & 1u; }
void frame_set_collision(Frame *f, uint32_t v) { frame_store(&f->words[FRAME_COLLISION], v, 1); }

uint32_t frame_get_byte(const Frame *f, int i)
{
    ttpc_assert(MODULE, i >= 0 && i < FRAME_PAYLOAD_BYTES);
    return (f->words[FRAME_PAYLOAD + i / 4] >> (8 * (i % 4))) & 0xFFu;
}

void frame_set_byte(Frame *f, int i, uint32_t v)
{
    ttpc_assert(MODULE, i >= 0 && i < FRAME_PAYLOAD_BYTES);
    uint32_t checked = 0;
    frame_store(&checked, v, 8);
    uint32_t *word = &f->words[FRAME_PAYLOAD + i / 4];
    unsigned shift = 8 * unsigned(i % 4);
    *word = (*word & ~(0xFFu << shift)) | (checked << shift);
}

uint32_t *frame_cstate(Frame *f) { return &f->words[FRAME_PAYLOAD]; }
const uint32_t *frame_cstate(const Frame *f) { return &f->words[FRAME_PAYLOAD]; }

// ---- length, CRC, checks --------------------------------------------------------------

int frame_length_bits(const Frame *f)
{
    int length = int(frame_get_payload_length(f));
    return frame_get_frame_type(f) == FRAME_TYPE_I ? 16 * length + 24 : 8 * length + 32;
}

int frame_protected_bits(const Frame *f, int length)
{
    int payload_length = int(frame_get_payload_length(f));
    if (frame_get_frame_type(f) == FRAME_TYPE_I)
        return 16 * payload_length + 8;
    return 16 * length + 8 * payload_length + 16;
}

void frame_feed_header(const Frame *f, FrameCrc *crc)
{
    crc_feed(crc, frame_get_frame_type(f), 1);
    crc_feed(crc, frame_get_mcr_immediate(f), 1);
    crc_feed(crc, f->words[FRAME_MCR_MODE] & 1u, 1);
    crc_feed(crc, f->words[FRAME_MCR_MODE + 1] & 1u, 1);
    crc_feed(crc, 0, 4);
}

void frame_feed_i_frame(const Frame *f, FrameCrc *crc)
{
    frame_feed_header(f, crc);
    cstate_feed_crc(frame_cstate(f), int(frame_get_payload_length(f)), crc);
    crc_feed(crc, 0, 16);
}

void frame_feed_n_frame(const Frame *f, const uint32_t *cstate, int length, FrameCrc *crc)
{
    frame_feed_header(f, crc);
    int bytes = int(frame_get_payload_length(f)) + 1;
    for (int i = 0; i < bytes; ++i)
        crc_feed(crc, frame_get_byte(f, i), 8);
    cstate_feed_crc(cstate, length, crc);
    crc_feed(crc, 0, 16);
}

uint32_t frame_crc(const Frame *f, const uint32_t *cstate, int length)
{
    FrameCrc crc;
    crc_start(&crc, frame_protected_bits(f, length));
    if (frame_get_frame_type(f) == FRAME_TYPE_I)
        frame_feed_i_frame(f, &crc);
    else
        frame_feed_n_frame(f, cstate, length, &crc);
    return crc.reg;
}

bool frame_check(const Frame *f, const uint32_t *cstate, int length)
{
    if (frame_get_reception_status(f) != RECEPTION_COMPLETE)
        return false;
    if (frame_crc(f, cstate, length) != frame_get_crc(f))
        return false;
    if (frame_get_frame_type(f) == FRAME_TYPE_N)
        return true;
    return cstate_equal(frame_cstate(f), cstate, length);
}

bool frame_check_i_frame(const Frame *f)
{
    return frame_get_frame_type(f) == FRAME_TYPE_I && frame_get_reception_status(f) == RECEPTION_COMPLETE &&
           frame_get_crc(f) == frame_crc(f, nullptr, 0);
}

int frame_result(const Frame *f, const uint32_t *cstate, int length)
{
    int result;
    switch (frame_get_reception_status(f)) {
    case RECEPTION_NONE: result = FRAME_RESULT_NULL; break;
    case RECEPTION_COMPLETE:
        result = frame_check(f, cstate, length) ? FRAME_RESULT_CORRECT : FRAME_RESULT_INCORRECT;
        break;
    default: result = FRAME_RESULT_INVALID; break;
    }
    return result + (frame_get_collision(f) ? FRAME_RESULT_COLLISION : 0);
}
