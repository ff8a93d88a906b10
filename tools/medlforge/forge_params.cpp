/*
 * Finds and checks the generator's parameters. One table ties each configuration key and option
 * letter to a struct member, and both lookups hand out a pointer into the caller's struct, through
 * which the value is then stored unchecked. The limits are applied afterwards by params_check,
 * which has to see the final values because the bound on the rounds depends on the node count.
 */
#include "tools/medlforge/forge_params.h"

#include <cctype>

namespace {

struct ParamName {
    std::string_view key;
    char letter;
    std::int32_t ForgeParams::*field;
};

// A new parameter needs a row here to be reachable by key or letter; letters must differ, as the
// first match wins.
constexpr ParamName param_names[] = {
    {"node_count", 'n', &ForgeParams::node_count},
    {"data_size", 'd', &ForgeParams::data_size},
    {"tdma_rounds", 'r', &ForgeParams::tdma_rounds},
    {"ifg_duration", 'i', &ForgeParams::ifg_duration},
    {"slot_granularity", 'g', &ForgeParams::slot_granularity},
    {"frame_layout", 'l', &ForgeParams::frame_layout},
    {"crystal_tolerance_ppm", '\0', &ForgeParams::crystal_tolerance_ppm}, // no option letter
};

constexpr std::int32_t MAX_SRU_COUNT = 64;
constexpr std::int32_t MAX_TRANSMISSION_CYCLE_LENGTH = 512;
// The MEDL data length field holds data bytes minus 1 in 4 bits.
constexpr std::int32_t MAX_DATA_SIZE = 16;

char lower(char c) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool same_without_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

int check_between(std::FILE *err, char letter, std::int32_t value, std::int32_t low,
                  std::int32_t high) {
    if (value >= low && value <= high)
        return 0;
    std::fprintf(err, "Error: Parameter '%c' must be between %d and %d.\n", letter, low, high);
    return 1;
}

} // namespace

ForgeParams params_defaults() {
    // The values follow the declaration order of the members, so reordering the struct would
    // silently reassign them.
    return ForgeParams{4, 4, 2, 101, 50, 1, 100};
}

std::int32_t *params_field_by_key(ForgeParams &p, std::string_view key) {
    for (const ParamName &name : param_names)
        if (same_without_case(key, name.key))
            return &(p.*name.field);
    return nullptr;
}

std::int32_t *params_field_by_letter(ForgeParams &p, char letter) {
    char c = lower(letter);
    if (c == 'v')
        c = 'l';
    // The test for '\0' keeps a zero character from selecting the row that has no letter.
    for (const ParamName &name : param_names)
        if (c == name.letter && c != '\0')
            return &(p.*name.field);
    return nullptr;
}

int params_check(const ForgeParams &p, std::FILE *err) {
    int messages = 0;
    bool nodes_ok = p.node_count >= 0 && p.node_count <= MAX_SRU_COUNT;
    messages += check_between(err, 'n', p.node_count, 1, MAX_SRU_COUNT);
    messages += check_between(err, 'd', p.data_size, 1, MAX_DATA_SIZE);
    // Zero rounds would leave the cluster cycle without slots and put the
    // end-of-table mark at position -1.
    std::int32_t rounds_nodes = nodes_ok && p.node_count > 0 ? p.node_count : 1;
    messages += check_between(err, 'r', p.tdma_rounds, 1,
                              MAX_TRANSMISSION_CYCLE_LENGTH / rounds_nodes);
    // A gap is a duration; a negative one could make the slot duration 0 or
    // negative.
    messages += check_between(err, 'i', p.ifg_duration, 0, IFG_LIMIT);
    // The schedule takes a remainder by this value, so 0 must not get through. In the other branch
    // only the upper limit can fail.
    if (p.slot_granularity < 1) {
        std::fprintf(err, "Error: Parameter 'g' must be at least 1.\n");
        ++messages;
    } else {
        messages += check_between(err, 'g', p.slot_granularity, 1, GRANULARITY_LIMIT);
    }
    // Reported by key, since this parameter has no letter for check_between to print.
    if (p.crystal_tolerance_ppm < 0 || p.crystal_tolerance_ppm > TOLERANCE_LIMIT) {
        std::fprintf(err, "Error: Key 'crystal_tolerance_ppm' must be between 0 and %d.\n", TOLERANCE_LIMIT);
        ++messages;
    }
    return messages;
}
