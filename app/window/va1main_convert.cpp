/*
 * Reads numbers from the window's edits, writes numbers as text and holds the arithmetic of the
 * burst size and speed settings. Both readers strip blanks and sign through one helper and store a
 * result only after the whole text has been accepted. The number texts go through one
 * std::to_chars wrapper, which knows no locale.
 */
#include "app/window/va1main_convert.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

constexpr uint32_t BURST_SIZE_LIMIT = 1000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string to_chars_text(double value, std::chars_format format, int precision)
{
    // The largest double has 309 digits before the point in fixed notation, so 400 leaves room for
    // the sign and the decimals. A text that does not fit becomes "?".
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (result.ec != std::errc()) return "?";
    return std::string(buffer, result.ptr);
}

// Both conversions read a number the same way between blanks: the
// characters [*begin, *end) of `text` without the blanks around them and
// without the sign, which goes to `negative`. False when nothing is left.
bool signed_number_span(const std::string &text, size_t *begin, size_t *end, bool *negative)
{
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    *negative = false;
    // One sign is taken: "+-5" leaves "-5", which both callers refuse.
    if (b < e && (text[b] == '+' || text[b] == '-')) *negative = text[b++] == '-';
    *begin = b;
    *end = e;
    return b < e;
}

} // namespace

bool text_to_integer(const std::string &text, int32_t *value)
{
    size_t i = 0, end = 0;
    bool negative = false;
    if (!signed_number_span(text, &i, &end, &negative)) return false;
    int64_t magnitude = 0;
    for (; i < end; ++i) {
        if (!is_digit(text[i])) return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Tested after each digit, so the 64-bit magnitude cannot overflow. 2147483648 still
        // passes here because it is valid with a minus; the test below refuses it without one.
        if (magnitude > int64_t(INT32_MAX) + 1) return false;
    }
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX) return false;
    *value = int32_t(result);
    return true;
}

bool text_to_float(const std::string &text, double *value)
{
    // from_chars takes no '+' and reads "inf"/"nan": both are settled here,
    // so that only plain decimal numbers get through.
    size_t begin = 0, end = 0;
    bool negative = false;
    if (!signed_number_span(text, &begin, &end, &negative) || !(is_digit(text[begin]) || text[begin] == '.'))
        return false;
    double parsed = 0.0;
    const auto result = std::from_chars(text.data() + begin, text.data() + end, parsed, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "1.5x" is caught by the end
    // pointer.
    if (result.ec != std::errc() || result.ptr != text.data() + end || !std::isfinite(parsed)) return false;
    *value = negative ? -parsed : parsed;
    return true;
}

std::string float_text(double value)
{
    return to_chars_text(value, std::chars_format::general, 15);
}

std::string fixed_text(double value, int decimals)
{
    return to_chars_text(value, std::chars_format::fixed, decimals);
}

std::string speed_text(double percent)
{
    // The limits are exclusive: 10.0 still gets one decimal, " 10.0%".
    const int decimals = percent > 10.0 ? 0 : percent > 1.0 ? 1 : percent > 0.1 ? 2 : 3;
    return " " + fixed_text(percent, decimals) + "%";
}

double speed_percent(double sim_delta_us, double wall_delta_days)
{
    // One simulated second (1000000) in 1/86400 of a day gives 100. The wall time must not be 0.
    return sim_delta_us * 1e-6 / 86400.0 / wall_delta_days * 100.0;
}

uint32_t burst_size_rule(int32_t value, uint32_t bits_per_injection)
{
    uint32_t v = uint32_t(value);
    // 600 with 2 bits makes 1200, so v becomes 500. The division is reached only with a product
    // above the limit, so never with 0 bits.
    if (v * bits_per_injection > BURST_SIZE_LIMIT) v = BURST_SIZE_LIMIT / bits_per_injection;
    return v;
}

uint32_t burst_size_cap(int32_t value)
{
    const uint32_t v = uint32_t(value);
    return v > BURST_SIZE_LIMIT ? BURST_SIZE_LIMIT : v;
}

double step_length_ms(int position)
{
    // Position 0 gives 1000 ms, 500 gives 31.25 ms and 1000 gives 0.
    const double rest = 1000.0 - double(position);
    return rest * rest * rest * rest * rest / 1e12;
}
