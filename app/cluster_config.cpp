// The configuration reader of the cluster module (app/cluster.h).
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/cluster.h"

namespace {

Configuration configuration{0.0, 0.0};

constexpr double NODE_COUNT_MAX = MAX_SRU_COUNT;
constexpr double DATA_SIZE_MAX = 4294967295.0;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool in_range(double value, double max) { return value >= 0.0 && value <= max; }

} // namespace

// The window's toolkit switches the C locale to the user's, so "%lf" itself
// could take ',' for the separator; this scan never does.
const char *scan_number(const char *p, const char *end, double *value)
{
    const char *q = p;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    double v = 0.0;
    const auto [stop, error] = std::from_chars(q, end, v, std::chars_format::general);
    if (stop == q) return p;
    // Out of range: from_chars leaves v unset; "%lf" gives HUGE_VAL for an
    // overflow and 0 for an underflow (a negative exponent).
    if (error == std::errc::result_out_of_range) {
        const std::string_view digits(q, size_t(stop - q));
        const size_t e = digits.find_first_of("eE");
        v = (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') ? 0.0 : HUGE_VAL;
    }
    *value = negative ? -v : v;
    return stop;
}

Configuration parse_configuration(const char *text, size_t size)
{
    Configuration values{0.0, 0.0};
    const char *p = text;
    const char *const end = text + size;
    for (;;) {
        while (p < end && is_blank(*p)) ++p;
        if (p == end) break;
        const char *const key_start = p;
        while (p < end && !is_blank(*p)) ++p;
        // A key of any length is one token; only the short known keys can
        // match, so an overlong one is ignored whole.
        const std::string_view key(key_start, size_t(p - key_start));
        while (p < end && is_blank(*p)) ++p;
        double number = 0.0;
        const char *const after = scan_number(p, end, &number);
        if (after == p) continue; // no number: the next token is the next key
        p = after;
        if (same_key(key, "node_count"))
            values.node_count = std::trunc(number);
        else if (same_key(key, "data_size"))
            values.data_size = std::trunc(number);
        // slot_granularity, tdma_rounds, ifg_duration, frame_layout (the
        // generator's) and unknown keys are ignored.
    }
    return values;
}

void read_configuration()
{
    configuration = Configuration{0.0, 0.0};
    std::FILE *file = std::fopen(CONFIGURATION_FILE, "rb");
    if (file == nullptr) return;
    std::string text;
    std::array<char, 4096> buffer;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) text.append(buffer.data(), got);
    std::fclose(file);
    configuration = parse_configuration(text.data(), text.size());
}

uint32_t node_count()
{
    return in_range(configuration.node_count, NODE_COUNT_MAX) ? uint32_t(configuration.node_count) : 0;
}

uint32_t data_size()
{
    return in_range(configuration.data_size, DATA_SIZE_MAX) ? uint32_t(configuration.data_size) : 0;
}

double configured_node_count() { return configuration.node_count; }

double configured_data_size() { return configuration.data_size; }

bool configuration_usable()
{
    return in_range(configuration.node_count, NODE_COUNT_MAX) && in_range(configuration.data_size, DATA_SIZE_MAX);
}
