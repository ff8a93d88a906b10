// libFuzzer target: the configuration reader and the drift file reader over
// arbitrary file contents. Any crash or sanitizer report is a finding; so is
// a drift handed over outside its bounds, a reader that does not move on,
// or a number read differently from the C library's "%lf".
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/cluster.h"

namespace {

// The C library's "%lf" on the same bytes: converted, value bits, consumed.
bool library_agrees(const char *text, size_t size)
{
    std::FILE *file = fmemopen(const_cast<char *>(text), size, "r");
    if (file == nullptr) return true;
    double want = 0.0;
    const bool converted = std::fscanf(file, "%lf", &want) == 1;
    const long consumed = std::ftell(file);
    std::fclose(file);
    const char *p = text;
    double got = 0.0;
    const bool ours = scan_number(&p, text + size, &got);
    if (ours != converted || long(p - text) != consumed) return false;
    return !converted || std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const Configuration c = parse_configuration(text, size);
    if (!c.node_count_given && c.node_count != 0.0) __builtin_trap();

    DriftFile drift{std::string(text, size)};
    double value = 0.0;
    std::string report;
    size_t before = 0;
    for (;;) {
        const DriftRead got = drift.next(&value, &report);
        if (got == DRIFT_READ && !drift_usable(value)) __builtin_trap();
        if (got != DRIFT_READ && got != DRIFT_END && report.rfind(DRIFT_FILE, 0) != 0) __builtin_trap();
        if (got != DRIFT_READ) break;
        if (drift.position <= before) __builtin_trap();
        before = drift.position;
    }

    // fmemopen cannot hold an empty stream; short inputs say enough.
    if (size > 0 && size <= 256 && !library_agrees(text, size)) __builtin_trap();
    return 0;
}
