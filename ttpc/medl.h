// The MEDL (message descriptor list): one controller's static schedule and
// configuration, its text file "medl%02d.txt" and the reader.
//
// Every field is a 32-bit signed integer stored as read, without a range
// check. Each consumer masks the value to the width given in the field's
// comment with `medl_bits` (a value above 65535 in a 16-bit field is used
// modulo 65536). Width "-" means the field is stored but never read; the
// `crc` fields are stored only (no checksum is computed or verified).
//
// Text format, line by line (at most 1023 characters a line, without the
// line end): a line beginning with '#' is a comment; any other line is split
// at white space, lines with fewer than two tokens are ignored, the first
// token is the value and the second the name, further tokens are ignored.
// A name beginning with '.' is relative to the previous full name: with k
// dots in it, everything from the k-th dot counted from the end of the
// previous full name onward is replaced by it. Each dotted component of the
// name matches the first field of its level whose name it begins with
// ("medl_position" selects medl_pos); components after a field are ignored.
// Indexed components: slot_control_entry[%d], mode_control_entry[%d],
// mode_address_entry[%d][%d] (mode, then MEDL position), mcp_i[%d],
// mcp_d[%d], deferred_mode[%d]. The value is a decimal integer (optional
// sign, digits, stopping at the first other character); a value without
// digits leaves the field as it is. A later line for a field wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ttpc/fp1bits.h"

constexpr int MAX_TRANSMISSION_CYCLE_LENGTH = 512; // slot control entries: MEDL positions 0..511
constexpr int MAX_MODE_COUNT = 31;                 // modes 0..30
constexpr int MAX_SRU_COUNT = 64;                  // nodes per cluster, membership positions 0..63
constexpr int32_t MEDL_NO_MODE = 31;               // deferred_mode: the request selects no mode

struct ControllerCfgParams {
    int32_t physical_sru_name;       // -
    int32_t controller_version;      // -
    int32_t app_id;                  // -
    int32_t app_version;             // -
    int32_t cf;                      // 1: cold-start flag
    int32_t c_state_length;          // 4: C-state length L in 16-bit words
    int32_t tdma_round_length;       // 15: macroticks per TDMA round
    int32_t startup_timeout;         // 16: node-specific start-up timeout, macroticks
    int32_t free_running_macroticks; // 16: paces a pending clock correction
    int32_t mmfc;                    // 8: maximum membership failure count, 0 = no limit
    int32_t microtick_int;           // 32: microtick value, integer part
    int32_t microtick_frac;          // 32: microtick value, fraction in 1/65536
    int32_t max_cold_start_entry;    // 8: maximum cold-start attempts, 0 = unlimited
    int32_t crc;                     // -
};

// One bus guardian window set.
struct BusGuardianParams {
    int32_t bg_arm_phase;       // 16
    int32_t bg_slot_offset;     // 16
    int32_t bg_slot_duration;   // 16
    int32_t bg_remaining_round; // 16
    int32_t crc;                // -
};

struct LogicalName {
    int32_t leading_word;   // 5: no name in the text format, so 0 after loading
    int32_t ps;             // 1
    int32_t slot_position;  // 6
    int32_t multiplex_id;   // 4
};

struct RoleList {
    LogicalName logical_name;       // the node's own logical name
    BusGuardianParams bus_guardian; // loaded when the node arms for its own slot
    int32_t crc;                    // -
};

struct ModeControlEntry {
    int32_t deferred_mode[3]; // 5 each: mode selected by deferred request 1..3; 31 = none
    int32_t crc;              // -
};

struct ImplementationParams {
    int32_t entries;                     // -
    int32_t rom_speed;                   // -
    int32_t i_frame_time;                // -
    int32_t ifg_time;                    // - inter-frame gap, macroticks
    int32_t listen_delay;                // -
    int32_t watchdog_slot_length;        // 16: watchdog period in microticks
    int32_t listen_timeout_extension;    // -
    int32_t listen_timeout_restart_time; // -
    int32_t oversampling_rate;           // -
    int32_t sync_interval;               // -
    int32_t crc;                         // -
    BusGuardianParams synchronization_period_params;
    BusGuardianParams listen_cold_start_period_params;
};

// One MEDL position.
struct SlotControlEntry {
    int32_t sru_slot_duration; // 16: slot duration in macroticks
    int32_t mo;                // -
    int32_t membership_pos;    // 6: membership position of the sender
    int32_t medl_pos;          // -
    int32_t mm;                // -
    int32_t eor;               // - end of a TDMA round
    int32_t ra;                // 1: read by the pre-send check
    int32_t eot;               // 1: end of table, the position returns to 0
    int32_t cs;                // 1: clock-synchronisation slot
    int32_t syf;               // 1: measure arrival times in this slot
    int32_t ba;                // 1: arm the bus guardian for the next own slot
    int32_t delay_correction;  // 6: subtracted from every arrival-time measurement
    LogicalName logical_name;  // the sender of this slot
};

// One mode and MEDL position.
struct ModeAddressEntry {
    int32_t ru1;             // 1: raise user interrupt 1 on entering this position
    int32_t ia;              // 1: channel 0 carries an I-frame (0: an N-frame)
    int32_t cni_address_cha; // 14: message word address, channel 0; 16383 = none
    int32_t ru2;             // 1: raise user interrupt 2
    int32_t ib;              // 1: as ia, channel 1
    int32_t cni_address_chb; // 14: as cni_address_cha, channel 1
    int32_t mcp_i[3];        // 1 each: element r permits an immediate change to mode r (1, 2)
    int32_t mcp_d[3];        // 1 each: element k permits deferred request k + 1
    int32_t mcp_c;           // 1: permits clearing a pending deferred change
    int32_t eoc;             // 1: end of cluster cycle
    int32_t dafla;           // 4: data bytes minus 1 of the N-frame, channel 0
    int32_t daflb;           // 4: the same, channel 1
    int32_t crc;             // -
};

struct MedlTable {
    int32_t revision; // -
    ControllerCfgParams controller_cfg_params;
    BusGuardianParams bus_guardian_cold_start;
    BusGuardianParams bus_guardian_download; // never loaded
    RoleList role_list;
    ModeControlEntry mode_control_entry[MAX_MODE_COUNT];       // index = mode
    ImplementationParams implementation_params;
    SlotControlEntry slot_control_entry[MAX_TRANSMISSION_CYCLE_LENGTH]; // index = MEDL position
    ModeAddressEntry mode_address_entry[MAX_MODE_COUNT][MAX_TRANSMISSION_CYCLE_LENGTH];
};

static_assert(sizeof(ControllerCfgParams) == 14 * 4);
static_assert(sizeof(BusGuardianParams) == 5 * 4);
static_assert(sizeof(LogicalName) == 4 * 4);
static_assert(sizeof(RoleList) == 10 * 4);
static_assert(sizeof(ModeControlEntry) == 4 * 4);
static_assert(sizeof(ImplementationParams) == 21 * 4);
static_assert(sizeof(SlotControlEntry) == 16 * 4);
static_assert(sizeof(ModeAddressEntry) == 17 * 4);

// The low `width` bits of a stored value (width 1..32).
constexpr uint32_t medl_bits(int32_t value, unsigned width)
{
    return uint32_t(value) & bit_mask(width);
}

// Equal when ps, slot_position and multiplex_id are equal after masking to
// 1, 6 and 4 bits; the leading word is not compared.
bool logical_name_equal(const LogicalName *a, const LogicalName *b);

// The nodes a schedule has sending slots for: the distinct senders
// (logical names) of the slots of the cluster cycle.
uint32_t medl_schedule_nodes(const MedlTable *medl);

// ---- the reader ---------------------------------------------------------------
enum MedlLoadResult : int {
    MEDL_LOADED = 0,
    MEDL_BAD_NODE = 1,         // the node index is greater than 99
    MEDL_NO_TABLE = 2,         // no table is passed
    MEDL_CANNOT_OPEN = 3,      // the file cannot be opened for reading
    MEDL_READ_ERROR = 4,       // a read error other than end of file, or a line over 1023 characters
    MEDL_BAD_RELATIVE_NAME = 5,// a relative name cannot be resolved, or the result has 1024 characters or more
    MEDL_BAD_NAME = 7,         // a name locates no field, an index is malformed or outside its
                               // table, or a value lies outside the 32-bit signed range
    MEDL_NOT_A_FILE = 8,       // a FIFO, a device or a directory, not a regular file
};

constexpr int MEDL_MAX_LINE = 1023; // characters a line, without the line end
constexpr unsigned MEDL_MAX_NODE = 99;

// Zero-fills `table` and fills it from the text in bytes[0..size). Each
// failure ends the parse at once; the table then holds zeros plus the fields
// of the lines before the failing one. `fault_line` (may be null) receives
// the 1-based number of the failing line, 0 on success.
MedlLoadResult parse_medl(const char *bytes, size_t size, MedlTable *table, int *fault_line = nullptr);
// parse_medl without the zero fill: the lines go into the table as it is.
// `written` (may be null) receives the address of every field a line sets,
// so that a caller reusing one table (the fuzz target) can clear just those.
MedlLoadResult parse_medl_lines(const char *bytes, size_t size, MedlTable *table, int *fault_line,
                                std::vector<int32_t *> *written);

// Loads node `node`'s MEDL from "medl%02d.txt" in the current working
// directory: result 1 for a node above 99 (the file system is not touched),
// 2 for a null table, 3 when the file cannot be opened, 8 when it is no
// regular file (opened without waiting on a FIFO), 4 when it cannot be read
// completely; otherwise its lines go to parse_medl as they are read, a
// line at a time (never the whole file: a line over 1023 characters ends
// the read there). The
// table is zero-filled first in every case in which it is passed and the
// node is valid, unless `zero` says it holds only zeros already (a new
// controller's): then it is not filled again, so that the pages of the
// entries the file does not set are never touched. Prints nothing.
MedlLoadResult load_medl(unsigned node, MedlTable *table, int *fault_line = nullptr, bool zero = false);

// ---- usability check ------------------------------------------------------------
// A loaded MEDL can still be unable to run. The cluster cycle is MEDL
// positions 0 up to the first slot entry with eot = 1 (all 512 without one).
enum MedlCheckResult : int {
    MEDL_USABLE = 0,
    MEDL_NO_OWN_SLOT = 1,       // no slot entry of the cycle carries role_list.logical_name
    MEDL_NO_OWN_MESSAGE = 2,    // the node sends an N-frame where the channel's address is 16383
    MEDL_MESSAGE_OUTSIDE = 3,   // an N-frame's message (address other than 16383) would not fit
                                // into the message area; checked in every slot of the cycle,
                                // since a receiving node stores the data there as well
    MEDL_ZERO_SLOT_DURATION = 4,// a slot of the cycle has sru_slot_duration 0 (masked to 16 bits)
    MEDL_ZERO_VALUE = 5,        // the microtick value or tdma_round_length is 0: every wait
                                // derived from it would take no time
    MEDL_FIELD_TOO_WIDE = 6,    // a timing value lies outside 0 .. 2^width - 1 of its field
    MEDL_SLOT_TOO_SHORT = 7,    // the slot's longest frame is not over at the receive
                                // evaluation 101 macroticks before the slot's end
    MEDL_SLOT_TOO_LONG = 8,     // the watchdog, re-armed once a slot, expires within the slot
    MEDL_TOO_MANY_ROUNDS = 9,   // the host's task table cannot hold one life-sign task per
                                // round beside the host's other tasks
    MEDL_SLOT_TOO_LONG_TO_SYNC = 10, // with the cluster's clock drifts the clock synchronisation
                                     // would need corrections beyond 0.45 macrotick
    MEDL_COLD_START_WINDOW = 11, // the cold-start guardian window, loaded at the end of the own
                                 // slot, does not hold the retried cold start frame
};

struct MedlCheck {
    MedlCheckResult result;
    int mode;     // the mode at fault (results 2, 3), else -1
    int position; // the MEDL position at fault (results 2, 3, 4, 6, 7, 8), else -1
    int channel;  // the channel at fault, 0 or 1 (results 2, 3), else -1
    const char *field = nullptr; // the field at fault (results 5, 6, 7, 8), else nullptr
    int64_t value = 0;           // its value as stored (results 5..9)
    int64_t limit = 0;           // the bound it breaks (6: the largest value, 7: the least
                                 // duration, 8 and 10: the largest duration, 9: the most
                                 // rounds, 11: the largest offset)
    int64_t low = 0;             // 11: the smallest offset
    int32_t tolerance_ppm = 0;   // 7, 10: the drift bound the check used
};

// Checks every mode 0..30 for results 2 and 3; `other_host_tasks` is the
// number of task-table entries that the host fills besides its life-sign
// tasks. The first fault found wins, in the order: own slot, microtick
// value, field widths (configuration, watchdog, the four loaded guardian
// sets), round length, rounds, the cold-start window, then positions
// ascending (duration zero, width, too short, too long, too long to keep
// synchronised, then mode ascending, channel 0 before 1).
//
// `drift_bound` is the largest magnitude of the cluster's clock drifts
// (0.0001 for 100 ppm). A slot must hold its longest frame before the receive
// evaluation of a receiver whose clock is ahead by the precision that such
// drifts allow, 0.1 us + 20 x drift_bound x the slot, and keep the clock
// synchronisation's correction, about 240 x drift_bound x the slot in
// microticks, within 8 microticks. With cf = 1 the cold-start set, loaded at
// the end of the own slot (duration D), must open its window by the retry
// R + startup_timeout after the slot's start and keep it open over the
// cold start frame: R + startup_timeout - D - bg_slot_duration +
// transmission <= bg_slot_offset <= R + startup_timeout - D.
MedlCheck check_medl(const MedlTable *medl, uint32_t other_host_tasks = 0, double drift_bound = 0.0);
// The result's text for messages, e.g. "no slot with the node's own logical name".
const char *medl_check_text(MedlCheckResult result);
// The whole reason in one line: the result's text with the field, its value
// and the bound where they belong, then the mode, position and channel.
std::string medl_check_description(const MedlCheck &check);

// The first field in which two tables describe different schedules, as its
// name with its two values ("controller_cfg_params.tdma_round_length 1200
// against 800"), or "" when they agree: the cycle (slot durations, senders,
// membership positions, round and cycle ends), the round length, the C-state
// length and the frames of every mode (I-frame flags, data lengths, cycle
// end). The node-specific values (own name, start-up timeout, guardian
// offsets, ra and ba) are not compared.
std::string medl_schedule_difference(const MedlTable *a, const MedlTable *b);
