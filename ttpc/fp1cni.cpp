/*
 * Keeps the word array shared by a host and its controller: registers, C-state and a message area
 * packed four bytes to a word. The register lists expand into accessors whose set functions assert
 * that a value fits and call no hook. The cni_write functions instead cut the value to its width
 * and, when it differs from the stored word, call a hook with the Cni's owner, so cni_init has to
 * come first. The cni_msg functions take a byte position, which cni_message_position derives from
 * an address.
 */
#include "ttpc/fp1cni.h"

#include <cstring>

#include "ttpc/fl1debug.h"
#include "ttpc/fp1frame.h"
#include "ttpc/medl.h"

#define MODULE "ttpc/fp1cni"

// The layout the fault injector and the window address by word number.
static_assert(CNI_CSTATE + CSTATE_WORD_COUNT == cni_word::silent_slot);
static_assert(cni_word::silent_slot + 64 == cni_word::agreed_slots);
static_assert(cni_word::agreed_slots == 134 && cni_word::protocol_state == 142);
static_assert(cni_word::bus_guardian_error == 144 && cni_word::message_error == 153);
static_assert(cni_word::frame_status_a == 158 && cni_word::frame_status_b == 163);
static_assert(cni_word::own_logical_name_leading == 170 && cni_word::local_time_low == 184);
static_assert(cni_word::watchdog_error == 190 && cni_word::host_life_sign == 191);
static_assert(cni_word::interrupt_enable == 201 && cni_word::interrupt_status == 211);
static_assert(cni_word::controller_on == 221 && cni_word::local_time_high == 222);
static_assert(CNI_MESSAGE_AREA == 223 && CNI_MESSAGE_BYTES == 18432);

CniHooks cni_hooks = {};

// One assertion line per width, so that the record's condition names the
// width as written: "(_value <= bit_mask(16))".
void cni_store(uint32_t *word, uint32_t _value, unsigned width)
{
    // The default case repeats the condition of a width already handled, so it fails for whichever
    // width reaches it; a new register width needs a case of its own.
    switch (width) {
    case 1: ttpc_assert(MODULE, _value <= bit_mask(1)); break;
    case 2: ttpc_assert(MODULE, _value <= bit_mask(2)); break;
    case 4: ttpc_assert(MODULE, _value <= bit_mask(4)); break;
    case 5: ttpc_assert(MODULE, _value <= bit_mask(5)); break;
    case 6: ttpc_assert(MODULE, _value <= bit_mask(6)); break;
    case 8: ttpc_assert(MODULE, _value <= bit_mask(8)); break;
    case 9: ttpc_assert(MODULE, _value <= bit_mask(9)); break;
    case 16: ttpc_assert(MODULE, _value <= bit_mask(16)); break;
    default: ttpc_assert(MODULE, width == 16); break;
    }
    *word = _value;
}

static void check_index(int index, int count)
{
    ttpc_assert(MODULE, index >= 0 && index < count);
}

// The sum is taken in 64 bits so that it cannot overflow before wrap_to_width brings it into
// range: a 16-bit counter at 65535 plus 1 becomes 0 and passes the setter's check.
#define CNI_X_DEFINE(name, word, width)                                               \
    uint32_t cni_get_##name(const Cni *cni) { return cni->words[word] & bit_mask(width); } \
    void cni_set_##name(Cni *cni, uint32_t value) { cni_store(&cni->words[word], value, width); } \
    void cni_add_##name(Cni *cni, int32_t delta)                                      \
    {                                                                                 \
        cni_set_##name(cni, wrap_to_width(int64_t(cni_get_##name(cni)) + delta, width)); \
    }
#define CNI_X_DEFINE_ARRAY(name, word, count, width)                                  \
    uint32_t cni_get_##name(const Cni *cni, int index)                                \
    {                                                                                 \
        check_index(index, count);                                                    \
        return cni->words[word + index] & bit_mask(width);                            \
    }                                                                                 \
    void cni_set_##name(Cni *cni, int index, uint32_t value)                          \
    {                                                                                 \
        check_index(index, count);                                                    \
        cni_store(&cni->words[word + index], value, width);                           \
    }                                                                                 \
    void cni_add_##name(Cni *cni, int index, int32_t delta)                           \
    {                                                                                 \
        cni_set_##name(cni, index, wrap_to_width(int64_t(cni_get_##name(cni, index)) + delta, width)); \
    }
// Signed values such as the clock correction are wrapped here instead of asserted: -3 at 8 bits is
// stored as 253, and the getter returns 253, not -3.
#define CNI_X_DEFINE_UNCHECKED(name, word, width)                                     \
    uint32_t cni_get_##name(const Cni *cni) { return cni->words[word] & bit_mask(width); } \
    void cni_set_##name(Cni *cni, int32_t value) { cni->words[word] = wrap_to_width(value, width); }

CNI_REGISTERS(CNI_X_DEFINE)
CNI_ARRAYS(CNI_X_DEFINE_ARRAY)
CNI_UNCHECKED(CNI_X_DEFINE_UNCHECKED)

bool interrupt_is_deferred(int source)
{
    return source >= INTERRUPT_MEMBERSHIP_LOSS && source <= INTERRUPT_USER_2;
}

void cni_init(Cni *cni, Controller *owner)
{
    std::memset(cni->words, 0, sizeof cni->words);
    cni->owner = owner;
}

static void clear_words(Cni *cni, int first, int last)
{
    std::memset(&cni->words[first], 0, sizeof(uint32_t) * size_t(last - first + 1));
}

// The four runs leave the 64 silent_slot words, the words between consistency_error_cause and
// local_time_low, and controller_on as they were. Clearing by memset also bypasses the write
// hooks, so no timer is reprogrammed by it.
void cni_reset(Cni *cni)
{
    clear_words(cni, cni_word::status_update_counter, CNI_CSTATE + CSTATE_WORD_COUNT - 1);
    clear_words(cni, cni_word::agreed_slots, cni_word::consistency_error_cause);
    clear_words(cni, cni_word::local_time_low, cni_word::interrupt_status + INTERRUPT_COUNT - 1);
    clear_words(cni, cni_word::local_time_high, CNI_WORD_COUNT - 1);
}

uint32_t *cni_cstate(Cni *cni) { return &cni->words[CNI_CSTATE]; }
const uint32_t *cni_cstate(const Cni *cni) { return &cni->words[CNI_CSTATE]; }

int cni_get_external_correction_value(const Cni *cni)
{
    // Bit 15 is the sign and bits 0 to 8 the low part of a two's complement number; bits 9 to 14
    // are ignored. 0x81FF gives 511 - 512 = -1, 0x8000 gives -512 and 0x01FF gives 511.
    uint32_t word = cni_get_external_correction(cni);
    int low = int(word & bit_mask(9));
    return (word & 0x8000u) ? low - 512 : low;
}

void cni_set_own_logical_name(Cni *cni, const LogicalName *name)
{
    cni_set_own_logical_name_leading(cni, medl_bits(name->leading_word, 5));
    cni_set_own_logical_name_ps(cni, medl_bits(name->ps, 1));
    cni_set_own_logical_name_slot_position(cni, medl_bits(name->slot_position, 6));
    cni_set_own_logical_name_multiplex_id(cni, medl_bits(name->multiplex_id, 4));
}

CniModeChangeRequest cni_get_mode_change_request(const Cni *cni)
{
    return {cni_get_mode_change_immediate(cni),
            cni_get_mode_change_mode(cni, 0) | (cni_get_mode_change_mode(cni, 1) << 1)};
}

void cni_set_mode_change_request(Cni *cni, uint32_t immediate, uint32_t mode)
{
    cni_store(&cni->words[cni_word::mode_change_immediate], immediate, 1);
    // The whole mode meets the 2-bit assertion before either of its words is written. Mode 2 then
    // becomes 0 in the first word and 1 in the second, and the getter joins them as 0 | (1 << 1).
    uint32_t checked = 0;
    cni_store(&checked, mode, 2);
    cni_set_mode_change_mode(cni, 0, checked & 1u);
    cni_set_mode_change_mode(cni, 1, checked >> 1);
}

void cni_clear_mode_change_request(Cni *cni)
{
    clear_words(cni, cni_word::mode_change_immediate, cni_word::mode_change_mode + 1);
}

CniArea cni_word_area(int word)
{
    if (word <= 0 || word >= CNI_WORD_COUNT || word == 159 || (word >= 176 && word <= 183))
        return CNI_AREA_NONE;
    if (word >= CNI_MESSAGE_AREA)
        return CNI_AREA_MESSAGE;
    // Above word 190, interrupt_status is an island among control words: 191 is control, 211
    // status, 221 and 222 control. Message words have to be sorted out earlier, or the final
    // return would take them for control.
    if (word <= cni_word::watchdog_error)
        return CNI_AREA_STATUS;
    if (word >= cni_word::interrupt_status && word < cni_word::interrupt_status + INTERRUPT_COUNT)
        return CNI_AREA_STATUS;
    return CNI_AREA_CONTROL;
}

unsigned cni_word_width(int word)
{
    if (cni_word_area(word) == CNI_AREA_NONE)
        return 0;
    if (word >= CNI_MESSAGE_AREA)
        return 32;
    if (word >= CNI_CSTATE && word < CNI_CSTATE + CSTATE_WORD_COUNT) {
        switch (word - CNI_CSTATE) {
        case CSTATE_GLOBAL_TIME: return CSTATE_WIDTH_GLOBAL_TIME;
        case CSTATE_MEDL_POSITION: return CSTATE_WIDTH_MEDL_POSITION;
        case CSTATE_MODE: return CSTATE_WIDTH_MODE;
        case CSTATE_DEFERRED_MODE_CHANGE: return CSTATE_WIDTH_DEFERRED_MODE_CHANGE;
        default: return CSTATE_WIDTH_MEMBERSHIP;
        }
    }
// The parameter is named first because one named word would also replace the function's own word,
// and the test would compare the register's number with itself.
#define CNI_X_WIDTH_OF(name, first, width) \
    if (word == first) return width;
#define CNI_X_ARRAY_WIDTH_OF(name, first, count, width) \
    if (word >= first && word < first + count) return width;
    CNI_REGISTERS(CNI_X_WIDTH_OF)
    CNI_ARRAYS(CNI_X_ARRAY_WIDTH_OF)
    CNI_UNCHECKED(CNI_X_WIDTH_OF)
#undef CNI_X_WIDTH_OF
#undef CNI_X_ARRAY_WIDTH_OF
    return 0;
}

// ---- access hooks ------------------------------------------------------------------

uint32_t cni_read_time(Cni *cni)
{
    // The hook has to run before the read: it is clock_update, which advances local_time_low to
    // the current simulated time. Without a hook the last stored time is returned.
    if (cni_hooks.read_time)
        cni_hooks.read_time(cni->owner);
    return cni_get_local_time_low(cni);
}

// The common rule of the write operations: an unchanged value notifies
// nobody, so writing the same value again is harmless.
static uint32_t write_notify(Cni *cni, int word, unsigned width, uint32_t value,
                             void (*slot)(Controller *, uint32_t))
{
    if (cni->words[word] == value)
        return value;
    // The word is stored before the slot runs because hooks read it from the Cni: timer_1_written
    // ignores its argument and fetches the time there. A value that is too wide is cut, not
    // asserted.
    cni->words[word] = value & bit_mask(width);
    if (slot)
        slot(cni->owner, cni->words[word]);
    // Read again, since the slot may have changed the word meanwhile.
    return cni->words[word];
}

uint32_t cni_write_controller_on(Cni *cni, uint32_t value)
{
    // write_notify makes the same comparison, but its result does not tell a repeated CNI_ON from
    // a new one, and the step below would then put a running controller's protocol state back to
    // freeze.
    if (cni->words[cni_word::controller_on] == value)
        return value;
    uint32_t stored = write_notify(cni, cni_word::controller_on, 16, value, cni_hooks.write_controller_on);
    if (stored == CNI_ON && cni_get_protocol_state(cni) != CNI_PROTOCOL_STATE_FREEZE)
        cni_set_protocol_state(cni, CNI_PROTOCOL_STATE_FREEZE);
    return stored;
}

uint32_t cni_write_await_command(Cni *cni, uint32_t value)
{
    return write_notify(cni, cni_word::await_command, 16, value, cni_hooks.write_await_command);
}

uint32_t cni_write_timer_1_time(Cni *cni, uint32_t value)
{
    return write_notify(cni, cni_word::timer_1_time, 16, value, cni_hooks.write_timer_1_time);
}

uint32_t cni_write_timer_2_time(Cni *cni, uint32_t value)
{
    return write_notify(cni, cni_word::timer_2_time, 16, value, cni_hooks.write_timer_2_time);
}

uint32_t cni_write_timer_1_interrupt_enable(Cni *cni, uint32_t value)
{
    // The host may write the enable bit and the timer time in either order: both hooks lead to
    // reprogram_timer, which reads the two from the Cni.
    return write_notify(cni, cni_word::interrupt_enable + INTERRUPT_TIMER_1, 1, value,
                        cni_hooks.write_timer_1_interrupt_enable);
}

uint32_t cni_write_timer_2_interrupt_enable(Cni *cni, uint32_t value)
{
    return write_notify(cni, cni_word::interrupt_enable + INTERRUPT_TIMER_2, 1, value,
                        cni_hooks.write_timer_2_interrupt_enable);
}

// ---- message area ----------------------------------------------------------------

uint32_t cni_message_position(uint32_t address)
{
    // Addresses count 2-byte units and are cut to 14 bits: address 3 gives byte 6, but 16383 gives
    // 32766, beyond the area's 18432 bytes, so the cut alone does not keep a position in range.
    return 2u * (address & bit_mask(14));
}

bool cni_message_fits(uint32_t address, int data_bytes)
{
    // The 2 counts the bytes ahead of the data. Address 9215 gives position 18430, which leaves
    // room for a message without data but not for one data byte. The 64-bit sum keeps a huge
    // data_bytes from overflowing.
    return data_bytes >= 0 && int64_t(cni_message_position(address)) + data_bytes + 2 <= CNI_MESSAGE_BYTES;
}

static void check_byte(uint64_t byte)
{
    ttpc_assert(MODULE, byte < uint64_t(CNI_MESSAGE_BYTES));
}

uint32_t cni_get_message_byte(const Cni *cni, uint32_t byte)
{
    check_byte(byte);
    // Byte 0 is the lowest byte of its word, so byte 5 is bits 8 to 15 of the second word.
    // put_message_byte and the copy from a frame rely on the same order.
    return (cni->words[CNI_MESSAGE_AREA + byte / 4] >> (8 * (byte % 4))) & 0xFFu;
}

// Message byte `byte` := `value` (both already checked).
static void put_message_byte(Cni *cni, uint32_t byte, uint32_t value)
{
    // No mask is applied to value, so anything above 255 would spill into neighbouring bytes.
    uint32_t *word = &cni->words[CNI_MESSAGE_AREA + byte / 4];
    unsigned shift = 8 * (byte % 4);
    *word = (*word & ~(0xFFu << shift)) | (value << shift);
}

void cni_set_message_byte(Cni *cni, uint32_t byte, uint32_t value)
{
    check_byte(byte);
    uint32_t checked = 0;
    cni_store(&checked, value, 8);
    put_message_byte(cni, byte, checked);
}

uint32_t cni_msg_get_update_counter(const Cni *cni, uint32_t position)
{
    return cni_get_message_byte(cni, position + 1) & 0x0Fu;
}

void cni_msg_set_update_counter(Cni *cni, uint32_t position, uint32_t value)
{
    uint32_t checked = 0;
    cni_store(&checked, value, 4);
    // position + 1 holds two fields, the counter in the low four bits and the status in the high
    // four: counter 5 with status 3 is 0x35. Each setter has to carry the other half over.
    cni_set_message_byte(cni, position + 1, (cni_get_message_byte(cni, position + 1) & 0xF0u) | checked);
}

uint32_t cni_msg_get_status(const Cni *cni, uint32_t position)
{
    return cni_get_message_byte(cni, position + 1) >> 4;
}

void cni_msg_set_status(Cni *cni, uint32_t position, uint32_t value)
{
    uint32_t checked = 0;
    cni_store(&checked, value, 4);
    cni_set_message_byte(cni, position + 1, (cni_get_message_byte(cni, position + 1) & 0x0Fu) | (checked << 4));
}

uint32_t cni_msg_get_data(const Cni *cni, uint32_t position, int i)
{
    // The byte check cannot catch a negative index: -1 converts to 2^32 - 1, the sum wraps to
    // position + 1, and the status and counter byte would be read as data.
    ttpc_assert(MODULE, i >= 0);
    return cni_get_message_byte(cni, position + 2 + uint32_t(i));
}

void cni_msg_set_data(Cni *cni, uint32_t position, int i, uint32_t value)
{
    ttpc_assert(MODULE, i >= 0);
    cni_set_message_byte(cni, position + 2 + uint32_t(i), value);
}

void cni_msg_copy_from_frame(Cni *cni, uint32_t position, const Frame *frame, int n)
{
    // When all n bytes lie within the frame's payload and the message area,
    // no byte's check can fail: the bytes go across without them.
    if (n > 0 && n <= FRAME_PAYLOAD_BYTES && uint64_t(position) + 2 + uint64_t(n) <= uint64_t(CNI_MESSAGE_BYTES)) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Byte b of both areas is bits 8 x (b % 4) of their word b / 4,
        // which on a little-endian machine is the b-th byte in memory.
        std::memcpy(reinterpret_cast<unsigned char *>(&cni->words[CNI_MESSAGE_AREA]) + position + 2,
                    reinterpret_cast<const unsigned char *>(&frame->words[FRAME_PAYLOAD]), size_t(n));
#else
        for (int i = 0; i < n; ++i)
            put_message_byte(cni, position + 2 + uint32_t(i),
                             (frame->words[FRAME_PAYLOAD + i / 4] >> (8 * (i % 4))) & 0xFFu);
#endif
        return;
    }
    // Reached for an n of 0 or less, which copies nothing, and for a copy that does not fit; in
    // that case the bytes ahead of the first failing check are already written.
    for (int i = 0; i < n; ++i)
        cni_msg_set_data(cni, position, i, frame_get_byte(frame, i));
}
