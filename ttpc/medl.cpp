// The MEDL reader: name resolution, field location and value conversion.
#include "ttpc/medl.h"

#include "platform/input_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// One field of a record level. A field with `sub` is a record (or an array
// of records) whose fields come in the next name component; without `sub`
// it is an int32_t value (or an array of values). `dims` indices follow the
// name in brackets.
struct FieldDesc {
    // Empty only in the entry that ends a level; the search in locate stops there, so each level
    // needs that entry.
    std::string_view name;
    size_t offset;
    const FieldDesc *sub;
    int dims;
    // Valid indices for dimension d are 0 to count[d] - 1; parse_indices rejects the rest before
    // an address is formed.
    int count[2];
    // Bytes between neighbouring elements of each dimension. An unused dimension has stride 0 and
    // adds nothing to the address.
    size_t stride[2];
};

constexpr FieldDesc value(const char *name, size_t offset) { return {name, offset, nullptr, 0, {0, 0}, {0, 0}}; }
constexpr FieldDesc record(const char *name, size_t offset, const FieldDesc *sub)
{
    return {name, offset, sub, 0, {0, 0}, {0, 0}};
}
constexpr FieldDesc values3(const char *name, size_t offset)
{
    return {name, offset, nullptr, 1, {3, 0}, {sizeof(int32_t), 0}};
}
constexpr FieldDesc end_of_level() { return {{}, 0, nullptr, 0, {0, 0}, {0, 0}}; }

// The member's own identifier becomes its name in the text format, so renaming a member also
// changes which files can be read.
#define V(type, field) value(#field, offsetof(type, field))

// Names are matched by prefix in table order. If one name of a level were the beginning of
// another, the longer one would have to come first, or it could never be reached.
const FieldDesc CFG[] = {
    V(ControllerCfgParams, physical_sru_name), V(ControllerCfgParams, controller_version),
    V(ControllerCfgParams, app_id), V(ControllerCfgParams, app_version), V(ControllerCfgParams, cf),
    V(ControllerCfgParams, c_state_length), V(ControllerCfgParams, tdma_round_length),
    V(ControllerCfgParams, startup_timeout), V(ControllerCfgParams, free_running_macroticks),
    V(ControllerCfgParams, mmfc), V(ControllerCfgParams, microtick_int), V(ControllerCfgParams, microtick_frac),
    V(ControllerCfgParams, max_cold_start_entry), V(ControllerCfgParams, crc), end_of_level(),
};

// Offsets count from the start of the record, not of the whole table, so this one level serves
// every guardian set wherever it is embedded.
const FieldDesc BG[] = {
    V(BusGuardianParams, bg_arm_phase), V(BusGuardianParams, bg_slot_offset),
    V(BusGuardianParams, bg_slot_duration), V(BusGuardianParams, bg_remaining_round),
    V(BusGuardianParams, crc), end_of_level(),
};

// The leading word has no name in the text format.
const FieldDesc NAME[] = {
    V(LogicalName, ps), V(LogicalName, slot_position), V(LogicalName, multiplex_id), end_of_level(),
};

const FieldDesc ROLE[] = {
    record("logical_name", offsetof(RoleList, logical_name), NAME),
    record("bus_guardian", offsetof(RoleList, bus_guardian), BG),
    V(RoleList, crc),
    end_of_level(),
};

const FieldDesc MODE_CONTROL[] = {
    values3("deferred_mode", offsetof(ModeControlEntry, deferred_mode)),
    V(ModeControlEntry, crc),
    end_of_level(),
};

const FieldDesc IMPL[] = {
    V(ImplementationParams, entries), V(ImplementationParams, rom_speed), V(ImplementationParams, i_frame_time),
    V(ImplementationParams, ifg_time), V(ImplementationParams, listen_delay),
    V(ImplementationParams, watchdog_slot_length), V(ImplementationParams, listen_timeout_extension),
    V(ImplementationParams, listen_timeout_restart_time), V(ImplementationParams, oversampling_rate),
    V(ImplementationParams, sync_interval), V(ImplementationParams, crc),
    record("synchronization_period_params", offsetof(ImplementationParams, synchronization_period_params), BG),
    record("listen_cold_start_period_params", offsetof(ImplementationParams, listen_cold_start_period_params), BG),
    end_of_level(),
};

const FieldDesc SLOT[] = {
    V(SlotControlEntry, sru_slot_duration), V(SlotControlEntry, mo), V(SlotControlEntry, membership_pos),
    V(SlotControlEntry, medl_pos), V(SlotControlEntry, mm), V(SlotControlEntry, eor), V(SlotControlEntry, ra),
    V(SlotControlEntry, eot), V(SlotControlEntry, cs), V(SlotControlEntry, syf), V(SlotControlEntry, ba),
    V(SlotControlEntry, delay_correction),
    record("logical_name", offsetof(SlotControlEntry, logical_name), NAME),
    end_of_level(),
};

const FieldDesc ADDRESS[] = {
    V(ModeAddressEntry, ru1), V(ModeAddressEntry, ia), V(ModeAddressEntry, cni_address_cha),
    V(ModeAddressEntry, ru2), V(ModeAddressEntry, ib), V(ModeAddressEntry, cni_address_chb),
    values3("mcp_i", offsetof(ModeAddressEntry, mcp_i)), values3("mcp_d", offsetof(ModeAddressEntry, mcp_d)),
    V(ModeAddressEntry, mcp_c), V(ModeAddressEntry, eoc), V(ModeAddressEntry, dafla), V(ModeAddressEntry, daflb),
    V(ModeAddressEntry, crc), end_of_level(),
};

// The first stride of mode_address_entry is a whole mode of 512 positions. With 68-byte entries,
// [2][3] lies 2 * 34816 + 3 * 68 = 69836 bytes into the array.
const FieldDesc TOP[] = {
    V(MedlTable, revision),
    record("controller_cfg_params", offsetof(MedlTable, controller_cfg_params), CFG),
    record("bus_guardian_cold_start", offsetof(MedlTable, bus_guardian_cold_start), BG),
    record("bus_guardian_download", offsetof(MedlTable, bus_guardian_download), BG),
    record("role_list", offsetof(MedlTable, role_list), ROLE),
    {"mode_control_entry", offsetof(MedlTable, mode_control_entry), MODE_CONTROL, 1, {MAX_MODE_COUNT, 0},
     {sizeof(ModeControlEntry), 0}},
    record("implementation_params", offsetof(MedlTable, implementation_params), IMPL),
    {"slot_control_entry", offsetof(MedlTable, slot_control_entry), SLOT, 1, {MAX_TRANSMISSION_CYCLE_LENGTH, 0},
     {sizeof(SlotControlEntry), 0}},
    {"mode_address_entry", offsetof(MedlTable, mode_address_entry), ADDRESS, 2,
     {MAX_MODE_COUNT, MAX_TRANSMISSION_CYCLE_LENGTH},
     {sizeof(ModeAddressEntry) * MAX_TRANSMISSION_CYCLE_LENGTH, sizeof(ModeAddressEntry)}},
    end_of_level(),
};

#undef V

bool is_blank(char c)
{
    // Because \r is blank, a line ending in CR LF splits into the same tokens as one ending in LF
    // alone.
    return c == ' ' || (c >= '\t' && c <= '\r'); // \t \n \v \f \r
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then digits; stops at the first other character. False
// when no digit follows the sign; `overflow` when the number leaves the
// 32-bit signed range.
bool parse_decimal(std::string_view text, size_t *used, int64_t *result, bool *overflow)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t first = i;
    int64_t magnitude = 0;
    *overflow = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        // Once the magnitude exceeds 2^32 it stops growing, while the remaining digits are still
        // consumed. A number of any length therefore stays within int64_t and is still seen as out
        // of range below.
        if (magnitude <= int64_t(1) << 32)
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    if (i == first)
        return false;
    // The sign is applied before the range check, so -2147483648 is accepted while 2147483648 sets
    // the overflow flag.
    int64_t number = negative ? -magnitude : magnitude;
    if (number < INT32_MIN || number > INT32_MAX)
        *overflow = true;
    *used = i;
    *result = number;
    return true;
}

// Reads "[index]" for each dimension of `field` from `rest`.
bool parse_indices(const FieldDesc *field, std::string_view rest, int index[2])
{
    for (int d = 0; d < field->dims; ++d) {
        if (rest.empty() || rest[0] != '[')
            return false;
        rest.remove_prefix(1);
        size_t used = 0;
        int64_t number = 0;
        bool overflow = false;
        // A sign is allowed inside the brackets, but a blank is not. An overflowing index fails
        // here, before its value is looked at.
        if (!parse_decimal(rest, &used, &number, &overflow) || overflow)
            return false;
        rest.remove_prefix(used);
        if (rest.empty() || rest[0] != ']')
            return false;
        rest.remove_prefix(1);
        // This bound keeps the address computed in locate inside the array: for a count of 3,
        // "[2]" passes and "[3]" fails.
        if (number < 0 || number >= field->count[d])
            return false;
        index[d] = int(number);
    }
    // Text after the last bracket is not examined. This is what lets a longer name select a field:
    // for "medl_position" the rest is "ition", and with no dimensions it is accepted. Entries of
    // `index` beyond the field's dimensions keep the caller's zeros.
    return true;
}

// The field that `name` locates in `table`, or null.
int32_t *locate(std::string_view name, MedlTable *table)
{
    // The address builds up level by level. For "slot_control_entry[2].logical_name.ps" the steps
    // past the start of the array are 2 * 64 for the entry, 48 for logical_name and 4 for ps,
    // together 180 bytes.
    char *base = reinterpret_cast<char *>(table);
    const FieldDesc *level = TOP;
    while (true) {
        size_t dot = name.find('.');
        std::string_view component = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        const FieldDesc *field = level;
        // Comparing the first character merely saves most of the full comparisons. An empty
        // component, as between two adjacent dots, matches nothing and runs on to the end entry,
        // so the name is refused.
        for (; !field->name.empty(); ++field)
            if (!component.empty() && component[0] == field->name[0] && component.starts_with(field->name))
                break;
        if (field->name.empty())
            return nullptr;
        int index[2] = {0, 0};
        if (!parse_indices(field, component.substr(field->name.size()), index))
            return nullptr;
        base += field->offset + size_t(index[0]) * field->stride[0] + size_t(index[1]) * field->stride[1];
        if (!field->sub)
            return reinterpret_cast<int32_t *>(base);
        if (dot == std::string_view::npos)
            return nullptr; // a record without a field component
        level = field->sub;
    }
}

// Replaces everything from the k-th dot counted from the end of `previous`
// onward by `relative` (k = the dots in `relative`).
bool resolve(std::string_view relative, std::string *previous)
{
    // Without an earlier full name there is nothing to be relative to, so a file cannot start with
    // a relative name.
    if (previous->empty())
        return false;
    size_t k = size_t(std::count(relative.begin(), relative.end(), '.'));
    size_t pos = previous->size();
    // The scan stops on the k-th dot itself, which is cut off too because `relative` brings its
    // own. After "role_list.logical_name.ps", the name ".multiplex_id" gives
    // "role_list.logical_name.multiplex_id", and ".bus_guardian.crc", with two dots, gives
    // "role_list.bus_guardian.crc". Reaching the start with too few dots is a failure.
    for (size_t found = 0; found < k;) {
        if (pos == 0)
            return false;
        if ((*previous)[--pos] == '.')
            ++found;
    }
    // Checked before the string is changed, so a failed resolution leaves `previous` as it was.
    if (pos + relative.size() > size_t(MEDL_MAX_LINE))
        return false;
    previous->resize(pos);
    previous->append(relative);
    return true;
}

// The next white-space separated token of `line` from `*at`.
std::string_view next_token(std::string_view line, size_t *at)
{
    size_t i = *at;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    size_t first = i;
    // The first test settles ordinary characters without calling is_blank. Bytes above 127 are
    // negative where char is signed; they go on to is_blank, which refuses them, so they stay part
    // of the token.
    while (i < line.size() && (line[i] > ' ' || !is_blank(line[i]))) // every blank is at most ' '
        ++i;
    *at = i;
    return line.substr(first, i - first);
}

MedlLoadResult parse_line(std::string_view line, MedlTable *table, std::string *previous,
                          std::vector<int32_t *> *written)
{
    // Only a '#' in the first column makes a comment; after a leading blank it is taken as the
    // value token.
    if (!line.empty() && line[0] == '#')
        return MEDL_LOADED;
    size_t at = 0;
    std::string_view value_token = next_token(line, &at);
    std::string_view name = next_token(line, &at);
    if (name.empty())
        return MEDL_LOADED;
    if (name[0] == '.') {
        if (!resolve(name, previous))
            return MEDL_BAD_RELATIVE_NAME;
    } else {
        previous->assign(name);
    }
    // The name is resolved and looked up before the value is examined. A line whose value has no
    // digits must thus still name a field, and it still sets the base for the relative names that
    // follow.
    int32_t *field = locate(*previous, table);
    if (!field)
        return MEDL_BAD_NAME;
    size_t used = 0;
    int64_t number = 0;
    bool overflow = false;
    if (!parse_decimal(value_token, &used, &number, &overflow))
        return MEDL_LOADED; // no digits: the field keeps its value
    if (overflow)
        return MEDL_BAD_NAME;
    *field = int32_t(number);
    // Recorded only after a store, once for each line, so a field set by two lines appears twice.
    if (written)
        written->push_back(field);
    return MEDL_LOADED;
}

} // namespace

bool logical_name_equal(const LogicalName *a, const LogicalName *b)
{
    // Masking comes before comparing, so slot positions 65 and 1 count as the same.
    return medl_bits(a->ps, 1) == medl_bits(b->ps, 1) &&
           medl_bits(a->slot_position, 6) == medl_bits(b->slot_position, 6) &&
           medl_bits(a->multiplex_id, 4) == medl_bits(b->multiplex_id, 4);
}

uint32_t medl_schedule_nodes(const MedlTable *medl)
{
    uint32_t count = 0;
    for (int k = 0; k < MAX_TRANSMISSION_CYCLE_LENGTH; ++k) {
        const LogicalName *name = &medl->slot_control_entry[k].logical_name;
        bool seen = false;
        // Each sender is compared with those at the earlier positions and counted at its first
        // appearance only. Senders A, B, A, C with the table end on the fourth slot give 3.
        for (int j = 0; j < k && !seen; ++j)
            seen = logical_name_equal(&medl->slot_control_entry[j].logical_name, name);
        if (!seen)
            ++count;
        // Tested after counting, because the slot that carries the end mark still belongs to the
        // cycle.
        if (medl_bits(medl->slot_control_entry[k].eot, 1) != 0)
            break;
    }
    return count;
}

MedlLoadResult parse_medl(const char *bytes, size_t size, MedlTable *table, int *fault_line)
{
    // A null table is passed on unfilled, and parse_medl_lines reports it.
    if (table)
        std::memset(static_cast<void *>(table), 0, sizeof *table);
    return parse_medl_lines(bytes, size, table, fault_line, nullptr);
}

namespace {

// The lines of one parse, fed one by one.
struct LineParse {
    MedlTable *table;
    std::vector<int32_t *> *written;
    // Kept from line to line, since a relative name builds on whatever the last name resolved to.
    std::string previous; // the previous full name
    int number = 0;       // of the last line fed
};

MedlLoadResult feed_line(LineParse *parse, std::string_view line)
{
    // Counted before any check, so the number already denotes this line when it fails; comments
    // and ignored lines count too.
    ++parse->number;
    if (line.size() > size_t(MEDL_MAX_LINE))
        return MEDL_READ_ERROR;
    return parse_line(line, parse->table, &parse->previous, parse->written);
}

} // namespace

MedlLoadResult parse_medl_lines(const char *bytes, size_t size, MedlTable *table, int *fault_line,
                                std::vector<int32_t *> *written)
{
    if (fault_line)
        *fault_line = 0;
    if (!table)
        return MEDL_NO_TABLE;
    // Null bytes are read as empty text whatever `size` says, which loads successfully and sets
    // nothing.
    std::string_view text(bytes ? bytes : "", bytes ? size : 0);
    LineParse parse{table, written, {}, 0};
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A newline at the very end leaves no further line, and a last line without one is still
        // fed.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        MedlLoadResult result = feed_line(&parse, line);
        if (result != MEDL_LOADED) {
            if (fault_line)
                *fault_line = parse.number;
            return result;
        }
    }
    return MEDL_LOADED;
}

MedlLoadResult load_medl(unsigned node, MedlTable *table, int *fault_line, bool zero)
{
    if (fault_line)
        *fault_line = 0;
    if (node > MEDL_MAX_NODE)
        return MEDL_BAD_NODE;
    if (!table)
        return MEDL_NO_TABLE;
    // Done before the file is opened, so a table whose file cannot be opened holds zeros, not the
    // previous contents.
    if (!zero)
        std::memset(static_cast<void *>(table), 0, sizeof *table);
    char file_name[16];
    // Two digits at least: node 7 reads "medl07.txt". The longest name takes 11 bytes with its
    // terminator.
    std::snprintf(file_name, sizeof file_name, "medl%02u.txt", node);
    InputResult opened = INPUT_READ;
    std::string reason;
    const int fd = open_input_file(file_name, &opened, &reason);
    if (fd < 0)
        return opened == INPUT_NOT_REGULAR ? MEDL_NOT_A_FILE : MEDL_CANNOT_OPEN;
    // A line is gathered in `pending` until its end comes; no more than one
    // line over the limit is ever held.
    LineParse parse{table, nullptr, {}, 0};
    std::string pending;
    char chunk[65536];
    MedlLoadResult result = MEDL_LOADED;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        // This return leaves `fault_line` at 0, which tells a failed read from an overlong line:
        // both give MEDL_READ_ERROR, but the latter comes with its line number.
        if (got < 0) {
            close(fd);
            return MEDL_READ_ERROR;
        }
        if (got == 0)
            break;
        std::string_view text(chunk, size_t(got));
        // A chunk may end anywhere in a line. From "1 a\n2 b" the first line is fed at once and "2
        // b" waits in `pending` for the next read.
        while (result == MEDL_LOADED && !text.empty()) {
            const size_t end = text.find('\n');
            const std::string_view piece = text.substr(0, end);
            // Tested before appending, even when the line's end has not come yet: 1000 characters
            // pending and a piece of 30 fail here. feed_line never sees such a line, so its number
            // is counted by hand.
            if (pending.size() + piece.size() > size_t(MEDL_MAX_LINE)) {
                ++parse.number; // this line is too long, whatever follows
                result = MEDL_READ_ERROR;
                break;
            }
            if (end == std::string_view::npos) {
                pending.append(piece);
                break;
            }
            // A line lying wholly within the chunk is fed straight from the buffer; only a line
            // split between reads is copied.
            if (pending.empty()) {
                result = feed_line(&parse, piece);
            } else {
                pending.append(piece);
                result = feed_line(&parse, pending);
                pending.clear();
            }
            text.remove_prefix(end + 1);
        }
        if (result != MEDL_LOADED)
            break;
    }
    close(fd);
    // A last line without a newline is still in `pending` when the file ends. After a failure it
    // must not be fed, or it would replace the result and the line number.
    if (result == MEDL_LOADED && !pending.empty())
        result = feed_line(&parse, pending);
    if (result != MEDL_LOADED && fault_line)
        *fault_line = parse.number;
    return result;
}
