#include "ttpc/fp1frame.h"

#include <type_traits>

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
//
// The register shifts left and takes each value least significant bit
// first, which is the bit order of a register that shifts right. Held
// mirrored (bit i of the mirrored register is bit 15 - i of the register),
// it takes every value in the value's own bit order, and eight bits cost one
// lookup in a table of the mirrored polynomial; bits beyond whole bytes go
// one at a time. The register is mirrored on entry to every operation and
// back on exit, so FrameCrc::reg always holds the register itself.

namespace {

struct ReverseTable {
    uint8_t entry[256];
};

constexpr ReverseTable make_reverse_table()
{
    ReverseTable table{};
    for (uint32_t i = 0; i < 256; ++i)
        for (uint32_t bit = 0; bit < 8; ++bit)
            table.entry[i] = uint8_t(table.entry[i] | ((i >> bit) & 1u) << (7 - bit));
    return table;
}

constexpr ReverseTable REVERSE = make_reverse_table();

// The 16 bits of `value` in reverse order.
constexpr uint32_t mirror16(uint32_t value)
{
    return uint32_t(REVERSE.entry[value & 0xFFu]) << 8 | REVERSE.entry[(value >> 8) & 0xFFu];
}

struct CrcTable {
    uint16_t entry[256];
};

// entry[i]: the mirrored register after eight zero bits from the mirrored
// register i.
constexpr CrcTable make_table(uint32_t polynomial)
{
    CrcTable table{};
    const uint32_t mirrored = mirror16(polynomial);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? (reg >> 1) ^ mirrored : reg >> 1;
        table.entry[i] = uint16_t(reg);
    }
    return table;
}

constexpr CrcTable SHORT_TABLE = make_table(CRC_POLYNOMIAL_SHORT);
constexpr CrcTable LONG_TABLE = make_table(CRC_POLYNOMIAL_LONG);

// The running CRC in mirrored form. `table` is null for a polynomial other
// than the two of the frame CRC (only a caller of crc_feed can make one);
// such a register is fed bit by bit.
struct Mirrored {
    uint32_t reg;
    uint32_t polynomial; // mirrored
    const CrcTable *table;
};

Mirrored mirrored_from(const FrameCrc *crc)
{
    const uint32_t p = crc->polynomial & 0xFFFFu;
    const CrcTable *table = p == CRC_POLYNOMIAL_SHORT ? &SHORT_TABLE : p == CRC_POLYNOMIAL_LONG ? &LONG_TABLE : nullptr;
    return {mirror16(crc->reg), mirror16(p), table};
}

inline void feed_bit(Mirrored *m, uint32_t bit)
{
    const uint32_t out = (m->reg ^ bit) & 1u;
    m->reg >>= 1;
    if (out)
        m->reg ^= m->polynomial;
}

// The low `bits` bits (0..64) of `value`, least significant first.
inline void feed(Mirrored *m, uint64_t value, int bits)
{
    int done = 0;
    if (m->table)
        for (; done + 8 <= bits; done += 8)
            m->reg = (m->reg >> 8) ^ m->table->entry[(m->reg ^ uint32_t(value >> done)) & 0xFFu];
    for (; done < bits; ++done)
        feed_bit(m, uint32_t(value >> done) & 1u);
}

void store(FrameCrc *crc, const Mirrored &m)
{
    crc->reg = mirror16(m.reg);
}

// The frame header's eight bits: frame_type, mcr_immediate, mode bit 0,
// mode bit 1, then four zeros.
uint32_t header_bits(const Frame *f)
{
    return (f->words[FRAME_FRAME_TYPE] & 1u) | (f->words[FRAME_MCR_IMMEDIATE] & 1u) << 1 |
           (f->words[FRAME_MCR_MODE] & 1u) << 2 | (f->words[FRAME_MCR_MODE + 1] & 1u) << 3;
}

// The C-state for length L: its 32 scalar bits, then its flags.
void feed_cstate(Mirrored *m, const uint32_t *cs, int length)
{
    const int flags = cstate_flag_count(length);
    feed(m, cstate_scalar_bits(cs), 32);
    feed(m, cstate_membership_bits(cs, flags), flags);
}

// `count` data bytes of the payload, byte 0 first: whole words at a time
// (byte i lies at bits 8 x (i % 4) of word i / 4).
void feed_data(Mirrored *m, const Frame *f, int count)
{
    const uint32_t *words = &f->words[FRAME_PAYLOAD];
    int i = 0;
    for (; i + 4 <= count; i += 4)
        feed(m, words[i / 4], 32);
    if (i < count)
        feed(m, words[i / 4], 8 * (count - i));
}

// Everything a frame's CRC depends on, each value masked as it is fed. Two
// frames with equal inputs have equal CRCs, so the receivers of one frame
// whose C-states agree share one computation (see crc_of).
struct CrcInput {
    uint32_t polynomial;     // never 0: an entry of zeros is an unused memo entry
    uint32_t header;         // 8 bits
    uint32_t data_bytes;     // N-frame: payload_length + 1; I-frame: 0
    uint32_t data[4];        // those bytes, the rest of the words 0
    uint32_t scalars;        // cstate_scalar_bits of the C-state fed
    int32_t flag_count;      // cstate_flag_count of its length
    uint32_t spare;          // 0: the record has no padding, so equal inputs are equal bytes
    uint64_t flags;          // cstate_membership_bits
};
static_assert(sizeof(CrcInput) == 48 && std::has_unique_object_representations_v<CrcInput>);

bool same_input(const CrcInput &a, const CrcInput &b)
{
#if defined(__SSE2__)
    // Three sixteen-byte compares instead of ten field compares.
    const auto *x = reinterpret_cast<const __m128i *>(&a);
    const auto *y = reinterpret_cast<const __m128i *>(&b);
    const __m128i equal = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y)),
                      _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1))),
        _mm_cmpeq_epi8(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2)));
    return _mm_movemask_epi8(equal) == 0xFFFF;
#else
    return a.flags == b.flags && a.scalars == b.scalars && a.header == b.header && a.data_bytes == b.data_bytes &&
           a.data[0] == b.data[0] && a.data[1] == b.data[1] && a.data[2] == b.data[2] && a.data[3] == b.data[3] &&
           a.flag_count == b.flag_count && a.polynomial == b.polynomial && a.spare == b.spare;
#endif
}

void set_cstate(CrcInput *in, const uint32_t *cs, int length)
{
    in->scalars = cstate_scalar_bits(cs);
    in->flag_count = cstate_flag_count(length);
    in->flags = cstate_membership_bits(cs, in->flag_count);
}

// The input of a frame's CRC: an I-frame over its own payload, an N-frame
// with the given C-state and L.
CrcInput crc_input(const Frame *f, const uint32_t *cstate, int length)
{
    CrcInput in{};
    in.polynomial = crc_polynomial(frame_protected_bits(f, length));
    in.header = header_bits(f);
    if (frame_get_frame_type(f) == FRAME_TYPE_I) {
        set_cstate(&in, frame_cstate(f), int(frame_get_payload_length(f)));
        return in;
    }
    in.data_bytes = frame_get_payload_length(f) + 1;
    const uint32_t *words = &f->words[FRAME_PAYLOAD];
    for (uint32_t i = 0; i < 4 && 4 * i < in.data_bytes; ++i)
        in.data[i] = words[i] & (4 * i + 4 <= in.data_bytes ? 0xFFFFFFFFu : bit_mask(8 * (in.data_bytes - 4 * i)));
    set_cstate(&in, cstate, length);
    return in;
}

uint32_t compute_crc(const CrcInput &in)
{
    Mirrored m{mirror16(CRC_INITIAL), mirror16(in.polynomial),
               in.polynomial == CRC_POLYNOMIAL_SHORT ? &SHORT_TABLE : &LONG_TABLE};
    feed(&m, in.header, 8);
    for (uint32_t i = 0; 4 * i < in.data_bytes; ++i)
        feed(&m, in.data[i], 4 * i + 4 <= in.data_bytes ? 32 : int(8 * (in.data_bytes - 4 * i)));
    feed(&m, in.scalars, 32);
    feed(&m, in.flags, in.flag_count);
    feed(&m, 0, 16);
    return mirror16(m.reg);
}

// The last few inputs and their CRCs. In a slot every receiver checks the
// same frames against C-states that normally agree, one receiver after the
// other, channel 0 and then channel 1: four entries cover both channels'
// frames and the variants the acknowledgement tries. Per thread, because
// the CRC is a plain function that any thread may call. An entry not yet
// used holds zeros, which no input equals (its polynomial is never 0).
constexpr unsigned CRC_MEMO_ENTRIES = 4;
struct CrcMemo {
    CrcInput input[CRC_MEMO_ENTRIES];
    uint32_t crc[CRC_MEMO_ENTRIES];
    unsigned next;
};
thread_local CrcMemo crc_memo{};

// A new input: computed and kept in the oldest entry. Apart from the
// lookup, so that a hit costs no more than the compares.
[[gnu::noinline]] uint32_t crc_remember(CrcMemo &memo, const CrcInput &in)
{
    const unsigned k = memo.next;
    memo.next = (k + 1) % CRC_MEMO_ENTRIES;
    memo.input[k] = in;
    memo.crc[k] = compute_crc(in);
    return memo.crc[k];
}

uint32_t crc_of(const CrcInput &in)
{
    CrcMemo &memo = crc_memo;
    for (unsigned k = 0; k < CRC_MEMO_ENTRIES; ++k)
        if (same_input(memo.input[k], in))
            return memo.crc[k];
    return crc_remember(memo, in);
}

} // namespace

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
    Mirrored m = mirrored_from(crc);
    feed(&m, value, bits < 0 ? 0 : bits > 32 ? 32 : bits);
    store(crc, m);
}

void crc_feed_cstate(FrameCrc *crc, const uint32_t *cs, int length)
{
    Mirrored m = mirrored_from(crc);
    feed_cstate(&m, cs, length);
    store(crc, m);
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
    crc_feed(crc, header_bits(f), 8);
}

void frame_feed_i_frame(const Frame *f, FrameCrc *crc)
{
    Mirrored m = mirrored_from(crc);
    feed(&m, header_bits(f), 8);
    feed_cstate(&m, frame_cstate(f), int(frame_get_payload_length(f)));
    feed(&m, 0, 16);
    store(crc, m);
}

void frame_feed_n_frame(const Frame *f, const uint32_t *cstate, int length, FrameCrc *crc)
{
    Mirrored m = mirrored_from(crc);
    feed(&m, header_bits(f), 8);
    feed_data(&m, f, int(frame_get_payload_length(f)) + 1);
    feed_cstate(&m, cstate, length);
    feed(&m, 0, 16);
    store(crc, m);
}

uint32_t frame_crc(const Frame *f, const uint32_t *cstate, int length)
{
    return crc_of(crc_input(f, cstate, length));
}

bool frame_check(const Frame *f, const uint32_t *cstate, int length)
{
    if (frame_get_reception_status(f) != RECEPTION_COMPLETE)
        return false;
    const CrcInput in = crc_input(f, cstate, length);
    if (crc_of(in) != frame_get_crc(f))
        return false;
    if (frame_get_frame_type(f) == FRAME_TYPE_N)
        return true;
    // The payload against the receiver's C-state; the payload's fields are
    // at hand when the two lengths cover the same flags.
    if (in.flag_count != cstate_flag_count(length))
        return cstate_equal(frame_cstate(f), cstate, length);
    return in.scalars == cstate_scalar_bits(cstate) && in.flags == cstate_membership_bits(cstate, in.flag_count);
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
