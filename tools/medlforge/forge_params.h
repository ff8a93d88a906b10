// The six generator parameters, their built-in defaults, how the
// configuration file and the command line name them, and the limits within
// which the generator writes files that the simulator can load.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

struct ForgeParams {
    std::int32_t node_count;       // n: one MEDL file per node
    std::int32_t data_size;        // d: application data bytes per N-frame
    std::int32_t tdma_rounds;      // r: TDMA rounds per cluster cycle
    std::int32_t ifg_duration;     // i: inter-frame gap in macroticks
    std::int32_t slot_granularity; // g: slot lengths are multiples of this
    std::int32_t frame_layout;     // l or v: 0 NNNN-IIII, any other NINI-ININ
    // crystal_tolerance_ppm (configuration file only): every accepted
    // schedule runs with every node's clock drift anywhere within +- this
    // many parts per million.
    std::int32_t crystal_tolerance_ppm;
};

// n 4, d 4, r 2, i 101, g 50 and layout 1 (NINI-ININ, although the usage
// text prints [0]); a crystal tolerance of 100 ppm.
ForgeParams params_defaults();

// The field named by a configuration key, compared without letter case;
// nullptr for a key the generator does not know.
std::int32_t *params_field_by_key(ForgeParams &p, std::string_view key);

// The field selected by an option letter (either case; 'v' is 'l');
// nullptr for any other character.
std::int32_t *params_field_by_letter(ForgeParams &p, char letter);

// Upper bounds of the ifg (0 .. IFG_LIMIT) and the granularity
// (1 .. GRANULARITY_LIMIT). They keep every value that the schedule derives
// from them well inside 32 bits for every accepted node count and data size.
inline constexpr std::int32_t IFG_LIMIT = 1000000;
inline constexpr std::int32_t GRANULARITY_LIMIT = 1000000;
// Crystal tolerances 0 .. TOLERANCE_LIMIT ppm (0.1 %).
inline constexpr std::int32_t TOLERANCE_LIMIT = 1000;

// Writes one "Error: Parameter ..." line to `err` for every parameter
// outside the limits and returns the number of lines written. A node count
// of 0 is accepted (the run then writes no file); the limit of the TDMA
// rounds is 512 / n, taken with n = 1 when n is 0 or out of its limits.
int params_check(const ForgeParams &p, std::FILE *err);
