// Whether a loaded MEDL can run: the faults that the reader cannot see
// because every line of such a file is well formed.
#include <cmath>
#include <string>
#include <utility>

#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/medl.h"
#include "ttpc/sa1os.h"

namespace {

// Positions 0 up to the first entry with eot = 1, or the whole table.
int cycle_length(const MedlTable *medl)
{
    // Only positions inside the cycle are looked at by the checks and the comparison below, so
    // entries after the eot one may hold anything. An eot at position 3 gives a length of 4; the
    // result is at least 1 and never exceeds the table.
    for (int p = 0; p < MAX_TRANSMISSION_CYCLE_LENGTH; ++p)
        if (medl_bits(medl->slot_control_entry[p].eot, 1))
            return p + 1;
    return MAX_TRANSMISSION_CYCLE_LENGTH;
}

// For faults that a place in the table explains by itself. A -1 marks a coordinate that does not
// apply, and medl_check_description prints only coordinates from 0 up.
MedlCheck fault(MedlCheckResult result, int mode, int position, int channel)
{
    return {result, mode, position, channel};
}

// For faults that a number explains: the value as stored and the bound it breaks. The result keeps
// the field pointer, not a copy, so callers pass string literals, which outlive it.
MedlCheck field_fault(MedlCheckResult result, int position, const char *field, int64_t value, int64_t limit)
{
    return {result, -1, position, -1, field, value, limit};
}

constexpr int EVALUATION_LEAD = 101; // the receive evaluation's lead on the slot's end, macroticks
// With q microticks to a macrotick, a macrotick lasts q / 20 us: q = 20 makes it 1 us.
constexpr double MICROTICKS_PER_US = 20.0;
// Clocks whose drifts lie within +-b: precision 0.1 us + 20 b x the slot
// (us), corrections 240 b x the slot (microticks, of at most 8); medlforge
// refuses slots by the same bounds.
constexpr double PRECISION_FLOOR_US = 0.1;
constexpr double PRECISION_PER_SLOT = 20.0;
constexpr double CORRECTION_PER_SLOT = 240.0;
constexpr double SYNC_LIMIT_MICROTICKS = 8.0;

int32_t ppm_of(double drift_bound)
{
    // The 1e-9 keeps a product that rounding left a hair above a whole number from being raised to
    // the next ppm.
    const double ppm = std::ceil(drift_bound * 1e6 - 1e-9);
    // Capped before the cast, because converting a double outside the range of int32_t is
    // undefined.
    return ppm > 1e9 ? 1000000000 : int32_t(ppm);
}

// The cold-start window against the retry, all in macroticks from the
// start of the own slot: loaded at D, it opens at D + offset and closes
// bg_slot_duration later; the retry's frame starts at R + startup_timeout.
MedlCheck check_cold_start_window(const MedlTable *medl, int cycle, double q)
{
    // A node whose cf bit is clear is not held to the window condition and passes at once.
    const ControllerCfgParams *cfg = &medl->controller_cfg_params;
    if (medl_bits(cfg->cf, 1) == 0)
        return fault(MEDL_USABLE, -1, -1, -1);
    // check_medl has already refused a table without the node's own name, so this search ends at a
    // match and own is a valid index. Called without that check, it could run to the end of the
    // cycle and read a wrong entry.
    int own = 0;
    while (own < cycle && !logical_name_equal(&medl->slot_control_entry[own].logical_name,
                                              &medl->role_list.logical_name))
        ++own;
    const int64_t D = medl_bits(medl->slot_control_entry[own].sru_slot_duration, 16);
    // Signed 64-bit arithmetic from here on, because the lower bound below can become negative.
    const int64_t retry = int64_t(medl_bits(cfg->tdma_round_length, 15)) + medl_bits(cfg->startup_timeout, 16);
    const BusGuardianParams *set = &medl->bus_guardian_cold_start;
    const int64_t offset = medl_bits(set->bg_slot_offset, 16), window = medl_bits(set->bg_slot_duration, 16);
    const int i_frame_bits = 16 * int(medl_bits(cfg->c_state_length, 4)) + 24;
    // The I-frame's length in whole macroticks, rounded up so that a partly used macrotick still
    // counts as occupied. The division relies on the caller having refused q = 0.
    const int64_t frame = int64_t(std::ceil(channel_transmission_time(i_frame_bits) * MICROTICKS_PER_US / q));
    // Opening in time means D + offset <= retry, and closing late enough means D + offset + window
    // >= retry + frame; both are solved for offset. With D = 200, retry = 2000, window = 300 and
    // frame = 120 the offset must lie in 1620 .. 1800. A window shorter than the frame puts lowest
    // above highest, so no offset passes.
    const int64_t highest = retry - D, lowest = retry - D - window + frame;
    if (offset <= highest && offset >= lowest)
        return fault(MEDL_USABLE, -1, -1, -1);
    MedlCheck check = field_fault(MEDL_COLD_START_WINDOW, -1, "bus_guardian_cold_start.bg_slot_offset", offset,
                                  highest);
    // This fault has a bound on each side; the upper one travels as limit and the lower one is
    // added here for the description.
    check.low = lowest;
    return check;
}

// A value read with `width` bits must lie in 0 .. 2^width - 1 as stored.
struct WidthField {
    const char *name;
    // Kept signed and unmasked, so that a negative or oversized entry is still visible to
    // too_wide.
    int32_t value;
    int width;
};

bool too_wide(int32_t value, int width)
{
    // The sign is tested by itself because a negative number would pass the upper comparison. For
    // 16 bits, 65535 fits while 65536 and -1 do not.
    return value < 0 || int64_t(value) > int64_t(bit_mask(unsigned(width)));
}

int64_t largest(int width)
{
    return int64_t(bit_mask(unsigned(width)));
}

// The longest frame (bits) that position p may carry in any mode: the
// I-frame (cold start frames and I-frame slots) or an N-frame.
int longest_frame_bits(const MedlTable *medl, int p)
{
    // Starting from the I-frame makes it the minimum, even where every mode has an N-frame. With a
    // c_state_length of 6 it is 16 * 6 + 24 = 120 bits.
    int bits = 16 * int(medl_bits(medl->controller_cfg_params.c_state_length, 4)) + 24;
    // All modes and both channels count, because one slot duration serves them all. The stored
    // length is one less than the number of data bytes, so a dafla of 15 means 16 bytes and 8 * 15
    // + 32 = 152 bits, which beats the 120 of the I-frame above.
    for (int m = 0; m < MAX_MODE_COUNT; ++m) {
        const ModeAddressEntry *e = &medl->mode_address_entry[m][p];
        const int32_t is_i[2] = {e->ia, e->ib};
        const int32_t length[2] = {e->dafla, e->daflb};
        for (int c = 0; c < 2; ++c)
            if (medl_bits(is_i[c], 1) == 0 && 8 * int(medl_bits(length[c], 4)) + 32 > bits)
                bits = 8 * int(medl_bits(length[c], 4)) + 32;
    }
    return bits;
}

// Channel c of one address entry: its I-frame flag, address and data length.
struct ChannelEntry {
    uint32_t i_frame;
    uint32_t address;
    // Already raised by one from the stored length, so it runs from 1 to 16.
    int data_bytes;
};

ChannelEntry channel_entry(const ModeAddressEntry *entry, int channel)
{
    if (channel == 0)
        return {medl_bits(entry->ia, 1), medl_bits(entry->cni_address_cha, 14),
                int(medl_bits(entry->dafla, 4)) + 1};
    return {medl_bits(entry->ib, 1), medl_bits(entry->cni_address_chb, 14), int(medl_bits(entry->daflb, 4)) + 1};
}

} // namespace

// Returns the first fault found, so a table with several shows them one at a time. The order
// matters: later steps divide by q, need an own slot and use values whose widths were tested
// earlier. other_host_tasks counts the tasks that share the host's table with the life-sign tasks,
// and drift_bound is a fraction, 1e-4 meaning 100 ppm.
MedlCheck check_medl(const MedlTable *medl, uint32_t other_host_tasks, double drift_bound)
{
    int cycle = cycle_length(medl);
    bool own_slot = false;
    for (int p = 0; p < cycle && !own_slot; ++p)
        own_slot = logical_name_equal(&medl->slot_control_entry[p].logical_name, &medl->role_list.logical_name);
    if (!own_slot)
        return fault(MEDL_NO_OWN_SLOT, -1, -1, -1);

    const ControllerCfgParams *cfg = &medl->controller_cfg_params;
    // Microticks per macrotick, with the fraction in 65536ths: 20 and 32768 give 20.5. It is
    // exactly 0.0 only when both parts are 0, so the plain comparison below is enough.
    const double q = double(medl_bits(cfg->microtick_int, 32)) + double(medl_bits(cfg->microtick_frac, 32)) / 65536.0;
    if (q == 0.0)
        return field_fault(MEDL_ZERO_VALUE, -1, "controller_cfg_params.microtick_int", 0, 0);
    const ImplementationParams *impl = &medl->implementation_params;
    // The order must match the rows of set_names, and the order of values[] further down must
    // match its columns; otherwise a fault would be reported under another field's name.
    const BusGuardianParams *sets[] = {&medl->bus_guardian_cold_start, &medl->role_list.bus_guardian,
                                       &impl->synchronization_period_params,
                                       &impl->listen_cold_start_period_params};
    const char *const set_names[][4] = {
        {"bus_guardian_cold_start.bg_arm_phase", "bus_guardian_cold_start.bg_slot_offset",
         "bus_guardian_cold_start.bg_slot_duration", "bus_guardian_cold_start.bg_remaining_round"},
        {"role_list.bus_guardian.bg_arm_phase", "role_list.bus_guardian.bg_slot_offset",
         "role_list.bus_guardian.bg_slot_duration", "role_list.bus_guardian.bg_remaining_round"},
        {"implementation_params.synchronization_period_params.bg_arm_phase",
         "implementation_params.synchronization_period_params.bg_slot_offset",
         "implementation_params.synchronization_period_params.bg_slot_duration",
         "implementation_params.synchronization_period_params.bg_remaining_round"},
        {"implementation_params.listen_cold_start_period_params.bg_arm_phase",
         "implementation_params.listen_cold_start_period_params.bg_slot_offset",
         "implementation_params.listen_cold_start_period_params.bg_slot_duration",
         "implementation_params.listen_cold_start_period_params.bg_remaining_round"},
    };
    // For the fields that the checks also read through medl_bits, the width here must equal the
    // one used there, or a value could pass this test and then be read as a different number.
    const WidthField fields[] = {
        {"controller_cfg_params.tdma_round_length", cfg->tdma_round_length, 15},
        {"controller_cfg_params.startup_timeout", cfg->startup_timeout, 16},
        {"controller_cfg_params.free_running_macroticks", cfg->free_running_macroticks, 16},
        {"controller_cfg_params.c_state_length", cfg->c_state_length, 4},
        {"implementation_params.watchdog_slot_length", impl->watchdog_slot_length, 16},
    };
    for (const WidthField &f : fields)
        if (too_wide(f.value, f.width))
            return field_fault(MEDL_FIELD_TOO_WIDE, -1, f.name, f.value, largest(f.width));
    for (int k = 0; k < 4; ++k) {
        const int32_t values[] = {sets[k]->bg_arm_phase, sets[k]->bg_slot_offset, sets[k]->bg_slot_duration,
                                  sets[k]->bg_remaining_round};
        for (int v = 0; v < 4; ++v)
            if (too_wide(values[v], 16))
                return field_fault(MEDL_FIELD_TOO_WIDE, -1, set_names[k][v], values[v], largest(16));
    }
    if (cfg->tdma_round_length == 0)
        return field_fault(MEDL_ZERO_VALUE, -1, "controller_cfg_params.tdma_round_length", 0, 0);

    int rounds = 0;
    for (int p = 0; p < cycle; ++p)
        rounds += int(medl_bits(medl->slot_control_entry[p].eor, 1));
    // Summed in 64 bits so that a large other_host_tasks cannot wrap around and appear to fit. The
    // host adds one life-sign task per eor entry, and add_task returns -1 once the table is full.
    // The reported limit is what the other tasks leave over, and is negative when they alone
    // exceed the capacity.
    if (int64_t(rounds) + other_host_tasks > HOST_TASK_CAPACITY)
        return field_fault(MEDL_TOO_MANY_ROUNDS, -1, "slot_control_entry[].eor", rounds,
                           int64_t(HOST_TASK_CAPACITY) - other_host_tasks);

    // Placed here because it needs the own slot, a nonzero q and the guardian widths established
    // above.
    const MedlCheck window = check_cold_start_window(medl, cycle, q);
    if (window.result != MEDL_USABLE)
        return window;

    // A zero, negative or NaN bound counts as no drift: the precision is then just its floor, and
    // the synchronisation limit below cannot be exceeded.
    const double bound = drift_bound > 0.0 ? drift_bound : 0.0;
    const uint32_t watchdog = medl_bits(impl->watchdog_slot_length, 16);
    for (int p = 0; p < cycle; ++p) {
        const SlotControlEntry *slot = &medl->slot_control_entry[p];
        if (medl_bits(slot->sru_slot_duration, 16) == 0)
            return fault(MEDL_ZERO_SLOT_DURATION, -1, p, -1);
        // Once this has passed, the stored duration lies in 1 .. 65535 and can be used below
        // without masking.
        if (too_wide(slot->sru_slot_duration, 16))
            return field_fault(MEDL_FIELD_TOO_WIDE, p, "sru_slot_duration", slot->sru_slot_duration, largest(16));
        // The frame must be over, in the receivers' local time, at the
        // evaluation point T + D - 101; the watchdog, re-armed at T, must
        // not expire before the next slot re-arms it.
        const int64_t duration = slot->sru_slot_duration;
        const double transmission = channel_transmission_time(longest_frame_bits(medl, p));
        const double us_per_macrotick = q / MICROTICKS_PER_US;
        // In us for a slot of d macroticks. A bound of 1e-4, d = 1000 and 1 us macroticks give 0.1
        // + 20 * 1e-4 * 1000 = 2.1 us.
        auto precision = [&](int64_t d) { return PRECISION_FLOOR_US + PRECISION_PER_SLOT * bound * double(d) * us_per_macrotick; };
        // The time up to the evaluation point, less the precision, must exceed the transmission
        // time. In the same example (1000 - 101) - 2.1 leaves 896.9 us for the frame; 101
        // macroticks or fewer leave nothing.
        auto holds_frame = [&](int64_t d) {
            return double(d - EVALUATION_LEAD) * us_per_macrotick - precision(d) > transmission;
        };
        if (!holds_frame(duration)) {
            int64_t least = duration + 1;
            // Looks for the shortest longer slot that would do, to report as the limit. A
            // macrotick more also costs precision, and from a bound of 0.05 upwards it gains
            // nothing, so the search needs its stop. A limit of 65536 means that no 16-bit
            // duration holds the frame.
            while (!holds_frame(least) && least < 65536)
                ++least;
            MedlCheck check = field_fault(MEDL_SLOT_TOO_SHORT, p, "sru_slot_duration", duration, least);
            check.tolerance_ppm = ppm_of(bound);
            return check;
        }
        // Both sides are in microticks, and equality is refused too. With q = 20 and a watchdog of
        // 10000, a slot of 500 macroticks fails, and the reported limit is 9999 / 20 cut to 499.
        if (double(duration) * q >= double(watchdog))
            return field_fault(MEDL_SLOT_TOO_LONG, p, "sru_slot_duration", duration,
                               int64_t((double(watchdog) - 1.0) / q));
        // With a bound of 1e-4 and 1 us macroticks, 300 macroticks need 7.2 microticks and pass,
        // while 400 need 9.6 and fail with the limit 8 / 0.024 cut to 333. The division for that
        // limit cannot meet a zero bound, since the product would then be 0 and this branch would
        // not be taken.
        if (CORRECTION_PER_SLOT * bound * double(duration) * us_per_macrotick > SYNC_LIMIT_MICROTICKS) {
            MedlCheck check = field_fault(MEDL_SLOT_TOO_LONG_TO_SYNC, p, "sru_slot_duration", duration,
                                          int64_t(SYNC_LIMIT_MICROTICKS / (CORRECTION_PER_SLOT * bound * us_per_macrotick)));
            check.tolerance_ppm = ppm_of(bound);
            return check;
        }
        bool sends = logical_name_equal(&slot->logical_name, &medl->role_list.logical_name);
        // Every mode is checked, not just the one the cluster starts in, so that a later mode
        // change cannot lead to an unchecked entry.
        for (int m = 0; m < MAX_MODE_COUNT; ++m) {
            for (int c = 0; c < 2; ++c) {
                ChannelEntry e = channel_entry(&medl->mode_address_entry[m][p], c);
                if (e.i_frame)
                    continue;
                // An N-frame without a message is a fault only in a slot the node sends in; in
                // other nodes' slots the entry is accepted. A real address must fit in both cases.
                if (e.address == CNI_NO_MESSAGE) {
                    if (sends)
                        return fault(MEDL_NO_OWN_MESSAGE, m, p, c);
                } else if (!cni_message_fits(e.address, e.data_bytes)) {
                    return fault(MEDL_MESSAGE_OUTSIDE, m, p, c);
                }
            }
        }
    }
    return fault(MEDL_USABLE, -1, -1, -1);
}

const char *medl_check_text(MedlCheckResult result)
{
    // There is no default case, so a number outside the listed results reaches the return at the
    // end. The texts are literals, and callers need not free them.
    switch (result) {
    case MEDL_USABLE: return "usable";
    case MEDL_NO_OWN_SLOT: return "no slot of the cluster cycle carries the node's own logical name";
    case MEDL_NO_OWN_MESSAGE: return "the node sends an N-frame in a slot without a CNI message (address 16383)";
    case MEDL_MESSAGE_OUTSIDE: return "a message of an N-frame slot does not fit into the CNI message area";
    case MEDL_ZERO_SLOT_DURATION: return "a slot of the cluster cycle has sru_slot_duration 0";
    case MEDL_ZERO_VALUE: return "a value that every wait derives from is 0";
    case MEDL_FIELD_TOO_WIDE: return "a value is wider than its field";
    case MEDL_SLOT_TOO_SHORT: return "a slot is too short: its frame is not over at the receive evaluation "
                                     "101 macroticks before the slot's end";
    case MEDL_SLOT_TOO_LONG: return "a slot is longer than the watchdog period (watchdog_slot_length)";
    case MEDL_TOO_MANY_ROUNDS: return "the host's task table cannot hold one life-sign task per TDMA round";
    case MEDL_SLOT_TOO_LONG_TO_SYNC: return "a slot is too long for the clock synchronisation to keep up with the "
                                            "clocks' drifts";
    case MEDL_COLD_START_WINDOW: return "the cold-start guardian window does not hold the retried cold start frame";
    }
    return "unknown MEDL check result";
}

// Builds the sentence from the result's own numbers where there are some, and falls back on
// medl_check_text for the faults that carry only a place. The place is appended last.
std::string medl_check_description(const MedlCheck &check)
{
    std::string text;
    const std::string value = std::to_string(check.value), limit = std::to_string(check.limit);
    // A result made by fault() may carry no field name, and building a std::string from a null
    // pointer is undefined.
    std::string field = check.field != nullptr ? check.field : "";
    int position = check.position;
    // Position 3 with sru_slot_duration becomes slot_control_entry[3].sru_slot_duration. The local
    // position is then cleared so that the suffix at the end does not name it a second time.
    if (position >= 0 && check.field != nullptr) { // a field of the slot entry at that position
        field = "slot_control_entry[" + std::to_string(position) + "]." + field;
        position = -1;
    }
    switch (check.result) {
    case MEDL_ZERO_VALUE:
        text = field + " is 0: every wait derived from it would take no time";
        break;
    case MEDL_FIELD_TOO_WIDE:
        text = field + " " + value + " is wider than its field (at most " + limit + ")";
        break;
    case MEDL_SLOT_TOO_SHORT:
        text = field + " " + value + " is too short: the slot's longest frame is not over at the receive "
                                     "evaluation 101 macroticks before the slot's end by the clocks' precision "
                                     "with drifts within +-" + std::to_string(check.tolerance_ppm) +
               " ppm (at least " + limit + ")";
        break;
    case MEDL_SLOT_TOO_LONG_TO_SYNC:
        text = field + " " + value + " is too long: with drifts within +-" + std::to_string(check.tolerance_ppm) +
               " ppm the clock synchronisation every fourth slot would need corrections beyond 0.45 macrotick "
               "(at most " + limit + ")";
        break;
    case MEDL_COLD_START_WINDOW:
        text = field + " " + value + " does not open the cold-start window, loaded at the end of the own slot, "
               "over the retried cold start frame (from " + std::to_string(check.low) + " to " + limit +
               "; R + aS - S - 1 for node a; files with R + aS - S + 100, written by medlforge before, "
               "must be written again)";
        break;
    case MEDL_SLOT_TOO_LONG:
        text = field + " " + value + " is longer than the watchdog period of watchdog_slot_length (at most " +
               limit + ")";
        break;
    case MEDL_TOO_MANY_ROUNDS:
        text = "the cluster cycle has " + value + " TDMA rounds (slot entries with eor), but the host's task "
               "table holds life-sign tasks for at most " + limit;
        break;
    default:
        text = medl_check_text(check.result);
        break;
    }
    // Mode 0, position 0 and channel 0 are real places, hence the tests against 0 rather than for
    // nonzero. A fault at mode 0, position 2, channel 1 ends in ", mode 0, MEDL position 2,
    // channel 1".
    if (check.mode >= 0) text += ", mode " + std::to_string(check.mode);
    if (position >= 0) text += ", MEDL position " + std::to_string(position);
    if (check.channel >= 0) text += ", channel " + std::to_string(check.channel);
    return text;
}

namespace {

// "name A against B" when the two values differ, else "".
std::string differs(const std::string &name, int32_t a, int32_t b)
{
    // The empty result is what lets the caller go on to its next field. A round length of 1000 in
    // one table and 1200 in the other gives the name followed by "1000 against 1200".
    if (a == b)
        return "";
    return name + " " + std::to_string(a) + " against " + std::to_string(b);
}

std::string slot_name(int p, const char *field)
{
    return "slot_control_entry[" + std::to_string(p) + "]." + field;
}

std::string mode_name(int m, int p, const char *field)
{
    return "mode_address_entry[" + std::to_string(m) + "][" + std::to_string(p) + "]." + field;
}

} // namespace

// Names the first difference between two nodes' tables in what they must share, or returns an
// empty string if there is none. Stored values are compared unmasked. CNI addresses and the role
// list are left out, so nodes may differ in them without being reported.
std::string medl_schedule_difference(const MedlTable *a, const MedlTable *b)
{
    std::string d = differs("controller_cfg_params.tdma_round_length", a->controller_cfg_params.tdma_round_length,
                            b->controller_cfg_params.tdma_round_length);
    if (d.empty())
        d = differs("controller_cfg_params.c_state_length", a->controller_cfg_params.c_state_length,
                    b->controller_cfg_params.c_state_length);
    if (d.empty())
        d = differs("the cluster cycle's slot count (eot)", cycle_length(a), cycle_length(b));
    // One length serves both tables: if the two differed, d is already filled and the loop does
    // not run.
    const int cycle = cycle_length(a);
    for (int p = 0; p < cycle && d.empty(); ++p) {
        const SlotControlEntry *x = &a->slot_control_entry[p], *y = &b->slot_control_entry[p];
        const std::pair<const char *, std::pair<int32_t, int32_t>> slot_fields[] = {
            {"sru_slot_duration", {x->sru_slot_duration, y->sru_slot_duration}},
            {"membership_pos", {x->membership_pos, y->membership_pos}},
            {"logical_name.slot_position", {x->logical_name.slot_position, y->logical_name.slot_position}},
            {"logical_name.ps", {x->logical_name.ps, y->logical_name.ps}},
            {"logical_name.multiplex_id", {x->logical_name.multiplex_id, y->logical_name.multiplex_id}},
            {"eor", {x->eor, y->eor}},
        };
        // Testing d.empty() again keeps the first difference, as the loop still visits the
        // remaining fields after a hit.
        for (const auto &[field, values] : slot_fields)
            if (d.empty() && values.first != values.second)
                d = differs(slot_name(p, field), values.first, values.second);
        // Modes are compared within each position, so an earlier position's difference is reported
        // before a later one's, whatever the mode.
        for (int m = 0; m < MAX_MODE_COUNT && d.empty(); ++m) {
            const ModeAddressEntry *e = &a->mode_address_entry[m][p], *f = &b->mode_address_entry[m][p];
            const std::pair<const char *, std::pair<int32_t, int32_t>> mode_fields[] = {
                {"ia", {e->ia, f->ia}},       {"ib", {e->ib, f->ib}},   {"dafla", {e->dafla, f->dafla}},
                {"daflb", {e->daflb, f->daflb}}, {"eoc", {e->eoc, f->eoc}},
            };
            for (const auto &[field, values] : mode_fields)
                if (d.empty() && values.first != values.second)
                    d = differs(mode_name(m, p, field), values.first, values.second);
        }
    }
    return d;
}
