// The configuration reader and the drift file reader of the cluster module
// (app/cluster.h).
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/cluster.h"
#include "platform/input_file.h"

namespace {

Configuration configuration{0.0, 0.0};
ConfigurationSource configuration_found = CONFIGURATION_MISSING;
std::string configuration_reason;

constexpr double NODE_COUNT_MAX = MAX_SRU_COUNT;
constexpr double DATA_SIZE_MAX = 4294967295.0;
constexpr size_t QUOTED_TEXT_MAX = 40;

// White space as the "C" locale has it, whatever locale the program runs in.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool is_sign(char c) { return c == '+' || c == '-'; }

bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool in_range(double value, double max) { return value >= 0.0 && value <= max; }

// The conversion of a scanned item: the C library's, in the "C" locale.
double convert(const std::string &item, bool *converted)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char *stop = nullptr;
    const double value = strtod_l(item.c_str(), &stop, c_locale);
    *converted = stop != item.c_str();
    return value;
}

// The letters of `word` one by one; a character that does not match is
// taken with the failure, as "%lf" takes it.
bool take_word(const char **p, const char *end, const char *word)
{
    for (; *word != '\0'; ++word) {
        if (*p == end) return false;
        if (lower(*(*p)++) != *word) return false;
    }
    return true;
}

// Digits (hexadecimal ones after "0x") with one point, then the exponent
// letter ('e', or 'p' after "0x") once a digit has come, a sign and decimal
// digits. Returns whether a digit or the point was taken.
bool take_digits(const char **p, const char *end, bool hex)
{
    const char exponent_letter = hex ? 'p' : 'e';
    bool digit = false, point = false, exponent = false;
    while (*p < end) {
        const char c = **p;
        if (hex && !exponent ? is_hex_digit(c) : is_digit(c)) {
            digit = true;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if (lower(c) == exponent_letter && digit && !exponent) {
            exponent = true;
            if (*p + 1 < end && is_sign((*p)[1])) ++*p;
        } else {
            break;
        }
        ++*p;
    }
    return digit || point;
}

std::string quoted(const char *begin, const char *end)
{
    const size_t size = size_t(end - begin);
    if (size <= QUOTED_TEXT_MAX) return "'" + std::string(begin, size) + "'";
    return "'" + std::string(begin, QUOTED_TEXT_MAX) + "...' (" + std::to_string(size) + " characters)";
}

} // namespace

bool scan_number(const char **cursor, const char *end, double *value)
{
    const char *p = *cursor;
    while (p < end && is_space(*p)) ++p;
    const char *const item = p;
    const auto finish = [&](bool converted) {
        *cursor = p;
        return converted;
    };
    if (p < end && is_sign(*p)) ++p;
    if (p == end) return finish(false);
    const char first = lower(*p);
    if (first == 'n') {
        if (!take_word(&p, end, "nan")) return finish(false);
    } else if (first == 'i') {
        if (!take_word(&p, end, "inf")) return finish(false);
        if (p < end && lower(*p) == 'i' && !take_word(&p, end, "inity")) return finish(false);
    } else if (*p == '0' && p + 1 < end && lower(p[1]) == 'x') {
        p += 2;
        if (!take_digits(&p, end, true)) return finish(false);
    } else {
        take_digits(&p, end, false);
    }
    // The item may hold more than its number ("1e", "0x."): the number is
    // the longest part the conversion takes, the rest is consumed with it.
    bool converted = false;
    const double number = convert(std::string(item, size_t(p - item)), &converted);
    if (converted) *value = number;
    return finish(converted);
}

Configuration parse_configuration(const char *text, size_t size)
{
    Configuration values{0.0, 0.0};
    const char *p = text;
    const char *const end = text + size;
    for (;;) {
        while (p < end && is_space(*p)) ++p;
        if (p == end) break;
        const char *const key_start = p;
        while (p < end && !is_space(*p)) ++p;
        // A key of any length is one token; only the short known keys can
        // match, so an overlong one is ignored whole.
        const std::string_view key(key_start, size_t(p - key_start));
        double number = 0.0;
        // Without a number the scan goes on from where the conversion
        // stopped, the next token being the next key.
        if (!scan_number(&p, end, &number)) continue;
        if (same_key(key, "node_count")) {
            values.node_count = std::trunc(number);
            values.node_count_given = true;
        } else if (same_key(key, "data_size")) {
            values.data_size = std::trunc(number);
        }
        // slot_granularity, tdma_rounds, ifg_duration, frame_layout (the
        // generator's) and unknown keys are ignored.
    }
    return values;
}

void read_configuration()
{
    configuration = Configuration{0.0, 0.0};
    configuration_reason.clear();
    std::string text;
    bool missing = false;
    const std::string problem = read_whole_file(CONFIGURATION_FILE, &text, &missing);
    if (!problem.empty()) {
        configuration_found = missing ? CONFIGURATION_MISSING : CONFIGURATION_UNREADABLE;
        configuration_reason = problem;
        return;
    }
    configuration = parse_configuration(text.data(), text.size());
    configuration_found = CONFIGURATION_FROM_FILE;
    if (!configuration.node_count_given) {
        configuration_found = CONFIGURATION_NO_NODE_COUNT;
        bool blank = true;
        for (const char c : text) blank = blank && is_space(c);
        configuration_reason = blank ? "the file is empty" : "the file sets no node_count";
    }
}

ConfigurationSource configuration_source() { return configuration_found; }

std::string configuration_problem()
{
    if (configuration_found == CONFIGURATION_FROM_FILE) return "";
    return std::string(CONFIGURATION_FILE) + ": " + configuration_reason;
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

// ---- reading whole files -------------------------------------------------------------
std::string read_whole_file(const char *name, std::string *text, bool *missing)
{
    std::string reason;
    const InputResult result = read_input_file(name, INPUT_FILE_LIMIT, text, &reason);
    if (missing != nullptr) *missing = result == INPUT_MISSING;
    switch (result) {
    case INPUT_READ: return "";
    case INPUT_MISSING:
    case INPUT_CANNOT_OPEN: return "the file cannot be opened: " + reason;
    case INPUT_NOT_REGULAR:
    case INPUT_READ_ERROR:
    case INPUT_TOO_LONG: break;
    }
    return "the file cannot be read: " + reason;
}

// ---- the drift file ------------------------------------------------------------------
bool drift_usable(double drift) { return drift > DRIFT_LOW && drift <= DRIFT_HIGH; }

DriftRead DriftFile::next(double *drift, std::string *report)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *p = begin + position;
    while (p < end && is_space(*p)) ++p;
    const char *const item = p;
    const int line = 1 + int(std::count(begin, item, '\n'));
    const std::string where = std::string(DRIFT_FILE) + ": line " + std::to_string(line) + ": ";
    double value = 0.0;
    const bool converted = scan_number(&p, end, &value);
    position = size_t(p - begin);
    if (!converted) {
        if (item == end) return DRIFT_END;
        const char *word_end = item;
        while (word_end < end && !is_space(*word_end)) ++word_end;
        *report = where + quoted(item, word_end) + " is not a number";
        return DRIFT_NOT_A_NUMBER;
    }
    // "%lf\n": the white space after the number goes with it.
    while (position < text.size() && is_space(text[position])) ++position;
    if (!drift_usable(value)) {
        *report = where + "drift " + quoted(item, p) + " lies outside " + DRIFT_RANGE_TEXT;
        return DRIFT_OUT_OF_RANGE;
    }
    *drift = value;
    return DRIFT_READ;
}
