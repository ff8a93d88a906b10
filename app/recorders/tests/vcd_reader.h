// A small, strict reader of the VCD files tolvane-batch writes, for tests:
// it refuses what a consumer would trip over (an undeclared identifier, a
// value wider than its signal, time running backwards) and gives each
// signal's changes as (nanoseconds, bits) pairs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct VcdChange {
    int64_t time;
    std::string bits; // binary digits at the signal's full width ('x' allowed); text for strings and reals; "1" for events
    bool operator==(const VcdChange &) const = default;
};

struct VcdTrace {
    std::string kind; // reg, wire, integer, string, event, real
    uint32_t width = 0;
    std::vector<VcdChange> changes;
};

struct VcdFile {
    std::string timescale;
    std::map<std::string, VcdTrace> signals; // by "SCOPE.name"
    int64_t first_time = -1;                 // the first "#t"
    int64_t last_time = -1;                  // the last "#t"
    int64_t dumpvars_time = -1;              // the time of the $dumpvars block
};

// Reads `text`; false with `error` saying where when it is not a sound VCD.
bool read_vcd(const std::string &text, VcdFile *file, std::string *error);

constexpr int64_t VCD_UNKNOWN = INT64_MIN;

// The signal's value at `time` (the last change at or before it), as an
// unsigned number; VCD_UNKNOWN when unknown or never set.
int64_t vcd_value_at(const VcdTrace &trace, int64_t time);
// A real signal's value at `time`; NaN when never set (or "nan").
double vcd_real_at(const VcdTrace &trace, int64_t time);
// The same for a 32-bit integer signal, read as signed.
int64_t vcd_signed_at(const VcdTrace &trace, int64_t time);
