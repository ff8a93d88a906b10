// The CNI (communication network interface): the memory that a controller
// shares with its host, as 4831 consecutive 32-bit words.
//
//   word 0          reserved (stays 0; the owner reference is kept beside
//                   the words, see `Cni::owner`)
//   words 1..222    registers: one field per word, unsigned, of the width
//                   listed below; the other bits of the word stay 0
//   words 223..4830 message area, 18432 bytes; byte b lies in word
//                   223 + b / 4 at bits 8 x (b % 4) .. 8 x (b % 4) + 7
//
// Areas (what the fault injector may address): status = words 1..190 and
// 211..220, control = words 191..210, 221, 222, message = 223..4830; words
// 0, 159 and 176..183 belong to no area and hold no field.
//
// Every register field `f` has `cni_get_f` (the word masked to the width),
// `cni_set_f` (asserts the width: "(_value <= bit_mask(N))" in module
// "ttpc/fp1cni") and `cni_add_f` (adds a signed delta modulo 2^width).
// Array fields take an index (asserted to lie in the array). The word
// number of `f` is `cni_word::f`, its width `cni_width::f`.
#pragma once

#include <cstdint>

#include "ttpc/fp1bits.h"
#include "ttpc/fp1cstat.h"

struct Controller; // the owning controller record (ttpc/fp1ctrl)
struct Frame;
struct LogicalName;

constexpr int CNI_WORD_COUNT = 4831;
constexpr int CNI_CSTATE = 2;             // the C-state: words 2..69
constexpr int CNI_MESSAGE_AREA = 223;     // first word of the message area
constexpr int CNI_MESSAGE_WORDS = CNI_WORD_COUNT - CNI_MESSAGE_AREA; // 4608
constexpr int CNI_MESSAGE_BYTES = 4 * CNI_MESSAGE_WORDS;             // 18432
constexpr uint32_t CNI_NO_MESSAGE = 16383; // MEDL address: no CNI message in this slot and channel

// Number of the controller's FREEZE state, as held in `protocol_state`.
constexpr uint32_t CNI_PROTOCOL_STATE_FREEZE = 10;
// The "on" value of `controller_on` and the command value of `await_command`.
constexpr uint32_t CNI_ON = 65535;

// Register fields: X(name, word, width).
#define CNI_REGISTERS(X)                                                              \
    X(status_update_counter, 1, 16)        /* odd while the controller updates the status area */ \
    X(agreed_slots, 134, 8)                /* slots with a correct frame since the own slot */ \
    X(failed_slots, 135, 8)                /* slots whose complete frame failed its check */ \
    X(invalid_slots, 136, 8)               /* slots with only corrupted frames */ \
    X(ready_indicator, 137, 8)             /* 10: initialised from the MEDL; 0: switched off */ \
    X(membership_failures, 138, 8)         /* compared with the MEDL's mmfc */ \
    X(cold_start_count, 139, 8)            /* cold-start attempts; bit 0 picks the channel */ \
    X(sync_indicator, 141, 8)              /* 10: integrated; 0: switched off */ \
    X(protocol_state, 142, 4)              /* number of the protocol state */ \
    X(spare_status_flag, 143, 1)           /* neither read nor written */ \
    X(bus_guardian_error, 144, 1)          /* protocol error flags 144..150 */ \
    X(clique_error, 145, 1)                                                            \
    X(sync_error, 146, 1)                                                              \
    X(membership_failure_error, 147, 1)                                                \
    X(medl_error, 148, 1)                  /* reserved; never raised */ \
    X(blackout_error, 149, 1)                                                          \
    X(state_error, 150, 1)                                                             \
    X(own_slot_error, 151, 1)              /* host error flags 151..153 */ \
    X(mode_violation_error, 152, 1)                                                    \
    X(message_error, 153, 1)                                                           \
    X(frame_status_a, 158, 4)              /* frame result code of the last slot, channel 0 */ \
    X(frame_status_b, 163, 4)              /* the same, channel 1 */ \
    X(own_logical_name_leading, 170, 5)    /* own logical name: leading word */ \
    X(own_logical_name_ps, 171, 1)                                                     \
    X(own_logical_name_slot_position, 172, 6)                                          \
    X(own_logical_name_multiplex_id, 173, 4)                                           \
    X(controller_life_sign, 174, 16)       /* global_time AND 32767 at every check */ \
    X(consistency_error_cause, 175, 16)    /* 0: update counter conflict; 1: time disagreed */ \
    X(local_time_low, 184, 16)             /* local time, low half; read it via cni_read_time */ \
    X(spare_controller_error_flag, 185, 1) /* controller error flags 185..190 */ \
    X(consistency_error, 186, 1)                                                       \
    X(watchdog_error, 190, 1)                                                          \
    X(host_life_sign, 191, 16)             /* control: complement of controller_life_sign */ \
    X(external_correction, 192, 16)        /* control: signed, see cni_get_external_correction_value */ \
    X(mode_change_immediate, 193, 1)       /* control: host mode-change request, immediate flag */ \
    X(await_command, 196, 16)              /* control: write via cni_write_await_command */ \
    X(timer_1_time, 199, 16)               /* control: write via cni_write_timer_1_time */ \
    X(timer_2_time, 200, 16)               /* control: write via cni_write_timer_2_time */ \
    X(controller_on, 221, 16)              /* control: write via cni_write_controller_on */ \
    X(local_time_high, 222, 16)            /* control area, written by the controller only */

// Array fields: X(name, first word, count, width); element i is word first + i.
#define CNI_ARRAYS(X)                                                                 \
    X(silent_slot, 70, 64, 1)              /* per membership position: nothing received */ \
    X(spare_status_flags_a, 154, 4, 1)     /* neither read nor written */ \
    X(spare_status_flags_b, 160, 3, 1)     /* neither read nor written */ \
    X(spare_status_bytes, 166, 4, 8)       /* neither read nor written */ \
    X(spare_controller_error_flags, 187, 3, 1) /* counted by the host */ \
    X(mode_change_mode, 194, 2, 1)         /* control: request mode, element 0 = bit 0 */ \
    X(test_command, 197, 2, 1)             /* control */ \
    X(interrupt_enable, 201, 10, 1)        /* control: source i may interrupt the host */ \
    X(interrupt_status, 211, 10, 1)        /* status: source i has occurred */

// Fields stored without a range check (the low 8 bits of a signed value).
#define CNI_UNCHECKED(X)                                                              \
    X(clock_correction, 140, 8)            /* last clock correction term */ \
    X(deviation_a, 164, 8)                 /* last arrival-time deviation, channel 0 */ \
    X(deviation_b, 165, 8)                 /* the same, channel 1 */

namespace cni_word {
#define CNI_X_WORD(name, word, ...) constexpr int name = word;
CNI_REGISTERS(CNI_X_WORD)
CNI_ARRAYS(CNI_X_WORD)
CNI_UNCHECKED(CNI_X_WORD)
#undef CNI_X_WORD
} // namespace cni_word

namespace cni_width {
#define CNI_X_WIDTH(name, word, width) constexpr unsigned name = width;
#define CNI_X_ARRAY_WIDTH(name, word, count, width) constexpr unsigned name = width;
CNI_REGISTERS(CNI_X_WIDTH)
CNI_ARRAYS(CNI_X_ARRAY_WIDTH)
CNI_UNCHECKED(CNI_X_WIDTH)
#undef CNI_X_WIDTH
#undef CNI_X_ARRAY_WIDTH
} // namespace cni_width

// Interrupt sources: the index into interrupt_enable / interrupt_status.
enum CniInterrupt : int {
    INTERRUPT_CONTROLLER_ERROR = 0, // immediate
    INTERRUPT_PROTOCOL_ERROR = 1,   // immediate
    INTERRUPT_HOST_ERROR = 2,       // immediate
    INTERRUPT_MEMBERSHIP_LOSS = 3,  // deferred: the node lost its own membership
    INTERRUPT_MEMBERSHIP_CHANGE = 4,// deferred
    INTERRUPT_MODE_CHANGE = 5,      // deferred
    INTERRUPT_USER_1 = 6,           // deferred (MEDL ru1)
    INTERRUPT_USER_2 = 7,           // deferred (MEDL ru2)
    INTERRUPT_TIMER_1 = 8,          // immediate
    INTERRUPT_TIMER_2 = 9,          // immediate
    INTERRUPT_COUNT = 10,
};
// True for the sources that are delivered at the slot's delivery point.
bool interrupt_is_deferred(int source);

// One controller's CNI. `owner` is the owning controller: a reference does
// not fit into 32 bits, so it lives beside the words and word 0 stays 0.
// Nothing but the word array is addressed by word index.
struct Cni {
    uint32_t words[CNI_WORD_COUNT];
    Controller *owner;
};
static_assert(sizeof(Cni::words) == 4 * 4831);

// All 4831 words 0, `owner` set. (Creating a controller.)
void cni_init(Cni *cni, Controller *owner);

// Reset when the controller is initialised from its MEDL: sets to 0 the
// status update counter, the C-state, words 134..175, 184..220, 222 and the
// whole message area. Leaves word 0, silent_slot (70..133), the field-less
// words 176..183, controller_on (221) and `owner` unchanged.
void cni_reset(Cni *cni);

// The C-state inside the CNI (words 2..69), for the fp1cstat operations.
uint32_t *cni_cstate(Cni *cni);
const uint32_t *cni_cstate(const Cni *cni);

// Register and array field operations, generated from the lists above:
//   uint32_t cni_get_f(const Cni *);          uint32_t cni_get_f(const Cni *, int i);
//   void cni_set_f(Cni *, uint32_t);          void cni_set_f(Cni *, int i, uint32_t);
//   void cni_add_f(Cni *, int32_t delta);     void cni_add_f(Cni *, int i, int32_t delta);
#define CNI_X_DECLARE(name, word, width)                                              \
    uint32_t cni_get_##name(const Cni *cni);                                          \
    void cni_set_##name(Cni *cni, uint32_t value);                                    \
    void cni_add_##name(Cni *cni, int32_t delta);
#define CNI_X_DECLARE_ARRAY(name, word, count, width)                                 \
    uint32_t cni_get_##name(const Cni *cni, int index);                               \
    void cni_set_##name(Cni *cni, int index, uint32_t value);                         \
    void cni_add_##name(Cni *cni, int index, int32_t delta);
CNI_REGISTERS(CNI_X_DECLARE)
CNI_ARRAYS(CNI_X_DECLARE_ARRAY)
#undef CNI_X_DECLARE
#undef CNI_X_DECLARE_ARRAY

// Unchecked fields: get masks to 8 bits; set stores the low 8 bits of a
// signed value (no assertion).
#define CNI_X_DECLARE_UNCHECKED(name, word, width)                                    \
    uint32_t cni_get_##name(const Cni *cni);                                          \
    void cni_set_##name(Cni *cni, int32_t value);
CNI_UNCHECKED(CNI_X_DECLARE_UNCHECKED)
#undef CNI_X_DECLARE_UNCHECKED

// external_correction as a number in -512..511: bit 15 is the sign, bits
// 0..8 the low bits of the two's complement, bits 9..14 are ignored
// (65535 -> -1, 65024 -> -512, 511 -> 511, 512 -> 0).
int cni_get_external_correction_value(const Cni *cni);

// Copies the logical name into words 170..173, each part masked to its
// width (5, 1, 6, 4) first, so no MEDL value can trip an assertion.
void cni_set_own_logical_name(Cni *cni, const LogicalName *name);

// The host mode-change request (words 193..195), read and cleared as one.
struct CniModeChangeRequest {
    uint32_t immediate; // 0 or 1
    uint32_t mode;      // 0..3: word 194 is bit 0, word 195 bit 1
};
CniModeChangeRequest cni_get_mode_change_request(const Cni *cni);
void cni_set_mode_change_request(Cni *cni, uint32_t immediate, uint32_t mode); // asserts 1 and 2 bits
void cni_clear_mode_change_request(Cni *cni);

// ---- word table for the fault injector and the display -------------------
enum CniArea : int { CNI_AREA_NONE = 0, CNI_AREA_STATUS = 1, CNI_AREA_CONTROL = 2, CNI_AREA_MESSAGE = 3 };
// Area of word `word` (0..4830; CNI_AREA_NONE outside).
CniArea cni_word_area(int word);
// Bits of word `word` that hold data: the field width for a register word,
// 32 for a message-area word, 0 for a word without a field or outside.
unsigned cni_word_width(int word);

// ---- CNI access hooks ------------------------------------------------------
// Program-wide operation slots, filled by the cluster assembly with the
// controller's operations before any controller exists. A slot is called
// only after a write changed the stored value (the write operations below
// do the comparing and storing) and gets the owning controller and the new
// stored value; an empty slot means no action.
struct CniHooks {
    void (*read_time)(Controller *controller); // run the clock update to the current time
    void (*write_controller_on)(Controller *controller, uint32_t value); // wake the protocol process
    void (*write_await_command)(Controller *controller, uint32_t value); // wake it if armed and 65535
    void (*write_timer_1_time)(Controller *controller, uint32_t value);  // reprogram timer 1, not forced
    void (*write_timer_2_time)(Controller *controller, uint32_t value);  // reprogram timer 2, not forced
    void (*write_timer_1_interrupt_enable)(Controller *controller, uint32_t value); // the same, timer 1
    void (*write_timer_2_interrupt_enable)(Controller *controller, uint32_t value); // the same, timer 2
};
extern CniHooks cni_hooks;

// Runs the `read_time` slot, then returns local_time_low.
uint32_t cni_read_time(Cni *cni);

// The write operations. When `value` equals the stored word they return it
// and do nothing else (no notification). Otherwise they store `value`
// masked to the width, call the slot and return the stored value.
// cni_write_controller_on additionally sets protocol_state to FREEZE (10)
// after the slot when the new value is 65535 and protocol_state is not
// already 10, so that the controller's next pass goes through FREEZE.
uint32_t cni_write_controller_on(Cni *cni, uint32_t value);          // word 221, 16 bits
uint32_t cni_write_await_command(Cni *cni, uint32_t value);          // word 196, 16 bits
uint32_t cni_write_timer_1_time(Cni *cni, uint32_t value);           // word 199, 16 bits
uint32_t cni_write_timer_2_time(Cni *cni, uint32_t value);           // word 200, 16 bits
uint32_t cni_write_timer_1_interrupt_enable(Cni *cni, uint32_t value); // word 209, 1 bit
uint32_t cni_write_timer_2_interrupt_enable(Cni *cni, uint32_t value); // word 210, 1 bit

// ---- message area ------------------------------------------------------------
// A MEDL address A (cni_address_cha/chb) counts 16-bit words from the start
// of the message area; its message starts at byte position 2 x A:
//   byte 0          not used by the controller
//   byte 1          bits 0..3 update counter, bits 4..7 status (8 = valid)
//   bytes 2..2+n-1  the n data bytes
constexpr uint32_t CNI_MESSAGE_VALID = 8; // status bit: the message is valid

// Byte position of the message with address A (A masked to 14 bits).
uint32_t cni_message_position(uint32_t address);
// True when a message of `data_bytes` data bytes at address A lies wholly
// inside the message area (2 x A + data_bytes + 2 <= 18432).
bool cni_message_fits(uint32_t address, int data_bytes);

// Byte `byte` (0..18431, asserted) of the message area.
uint32_t cni_get_message_byte(const Cni *cni, uint32_t byte);
void cni_set_message_byte(Cni *cni, uint32_t byte, uint32_t value); // asserts 8 bits

// Message operations on the message at byte position `position`; every
// byte they touch must lie inside the message area (asserted).
uint32_t cni_msg_get_update_counter(const Cni *cni, uint32_t position);
void cni_msg_set_update_counter(Cni *cni, uint32_t position, uint32_t value); // 4 bits
uint32_t cni_msg_get_status(const Cni *cni, uint32_t position);
void cni_msg_set_status(Cni *cni, uint32_t position, uint32_t value);         // 4 bits
uint32_t cni_msg_get_data(const Cni *cni, uint32_t position, int i);
void cni_msg_set_data(Cni *cni, uint32_t position, int i, uint32_t value);     // 8 bits
// Data bytes 0..n-1 of the N-frame's payload into the message.
void cni_msg_copy_from_frame(Cni *cni, uint32_t position, const Frame *frame, int n);
