// The scenario file reader (app/scenario_file.h).
#include "app/scenario_file.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"

namespace {

constexpr uint32_t CHANNEL_COUNT = 2;
constexpr uint32_t CRC_BITS = 16;

struct VerbName {
    ScenarioVerb verb;
    const char *name;
};
constexpr VerbName VERBS[] = {
    {SCENARIO_OFF, "off"},     {SCENARIO_ON, "on"},   {SCENARIO_DRIFT, "drift"},   {SCENARIO_FLIP, "flip"},
    {SCENARIO_SET, "set"},     {SCENARIO_CLEAR, "clear"}, {SCENARIO_CRC, "crc"}, {SCENARIO_FAULTS, "faults"},
    {SCENARIO_BURST, "burst"}, {SCENARIO_STOP, "stop"},
};

// A named CNI field: `count` words from `word` on (count 1: a scalar).
struct CniField {
    const char *name;
    uint32_t word;
    uint32_t count;
};

// Every field of the CNI register table, with the C-state's fields, from
// the same lists that lay the CNI out.
const std::vector<CniField> &cni_fields()
{
    static const std::vector<CniField> fields = [] {
        std::vector<CniField> list = {
            {"global_time", CNI_CSTATE + CSTATE_GLOBAL_TIME, 1},
            {"medl_position", CNI_CSTATE + CSTATE_MEDL_POSITION, 1},
            {"mode", CNI_CSTATE + CSTATE_MODE, 1},
            {"deferred_mode_change", CNI_CSTATE + CSTATE_DEFERRED_MODE_CHANGE, 1},
            {"membership", CNI_CSTATE + CSTATE_MEMBERSHIP, CSTATE_MEMBERSHIP_COUNT},
        };
#define SCENARIO_X_FIELD(name, word, width) list.push_back({#name, word, 1});
#define SCENARIO_X_ARRAY(name, word, count, width) list.push_back({#name, word, count});
        CNI_REGISTERS(SCENARIO_X_FIELD)
        CNI_ARRAYS(SCENARIO_X_ARRAY)
        CNI_UNCHECKED(SCENARIO_X_FIELD)
#undef SCENARIO_X_FIELD
#undef SCENARIO_X_ARRAY
        return list;
    }();
    return fields;
}

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool whole_unsigned(std::string_view text, uint32_t *value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

bool whole_real(std::string_view text, double *value)
{
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

bool is_unit(std::string_view text) { return same_text(text, "us") || same_text(text, "ms") || same_text(text, "s"); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The shortest text that reads back as `value` ("1.1", not 1.1000000000000001).
std::string number_text(double value)
{
    char text[40];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::vector<std::string_view> split(std::string_view line)
{
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The checks of one line; `fail` records the first fault found.
class LineReader {
public:
    explicit LineReader(uint32_t node_count) : node_count_(node_count) {}

    std::string fault; // empty: no fault yet

    bool fail(std::string text)
    {
        if (fault.empty()) fault = std::move(text);
        return false;
    }

    bool node(std::string_view text, uint32_t *node)
    {
        if (!whole_unsigned(text, node)) return fail(quoted(text) + " is not a node number");
        if (*node >= node_count_)
            return fail("node " + std::string(text) + " does not exist (the cluster has " +
                        std::to_string(node_count_) + " nodes" +
                        (node_count_ > 0 ? ", 0.." + std::to_string(node_count_ - 1) : std::string()) + ")");
        return true;
    }

    bool channel(std::string_view text, uint32_t *channel)
    {
        if (!whole_unsigned(text, channel)) return fail(quoted(text) + " is not a channel number");
        if (*channel >= CHANNEL_COUNT) return fail("channel " + std::string(text) + " does not exist (channels 0 and 1)");
        return true;
    }

    bool word(std::string_view text, uint32_t *word)
    {
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            if (!whole_unsigned(text, word)) return fail(quoted(text) + " is not a word number");
            if (*word >= uint32_t(CNI_WORD_COUNT))
                return fail("word " + std::string(text) + " lies outside the CNI (words 1.." +
                            std::to_string(CNI_WORD_COUNT - 1) + ")");
            if (cni_word_width(int(*word)) == 0) return fail("word " + std::string(text) + " holds no field");
            return true;
        }
        if (!cni_field_word(text, word)) return fail(quoted(text) + " is no CNI field (or its index lies outside the array)");
        return true;
    }

    bool bit(std::string_view text, uint32_t width, const std::string &what, uint32_t *bit)
    {
        if (!whole_unsigned(text, bit)) return fail(quoted(text) + " is not a bit number");
        if (*bit >= width)
            return fail("bit " + std::string(text) + " lies outside " + what + " (" + std::to_string(width) +
                        (width == 1 ? " bit, bit 0)" : " bits, 0.." + std::to_string(width - 1) + ")"));
        return true;
    }

private:
    uint32_t node_count_;
};

// Converts the tokens after "at T"; false with reader.fault set on a fault.
bool read_command(const std::vector<std::string_view> &tokens, size_t first, LineReader *reader, ScenarioCommand *c)
{
    const std::string_view keyword = tokens[first];
    const VerbName *found = nullptr;
    for (const VerbName &v : VERBS)
        if (same_text(keyword, v.name)) found = &v;
    if (found == nullptr)
        return reader->fail("unknown command " + quoted(keyword) +
                            " (expected off, on, drift, flip, set, clear, crc, faults, burst or stop)");
    c->verb = found->verb;
    const size_t given = tokens.size() - first - 1;
    const auto arguments = [&](size_t count, const char *form) {
        if (given == count) return true;
        return reader->fail(quoted(keyword) + " takes " + std::to_string(count) +
                            (count == 1 ? " argument" : " arguments") + " (" + form + "), " + std::to_string(given) +
                            " given");
    };
    const auto arg = [&](size_t i) { return tokens[first + 1 + i]; };
    switch (c->verb) {
    case SCENARIO_OFF:
    case SCENARIO_ON:
        return arguments(1, c->verb == SCENARIO_OFF ? "off NODE" : "on NODE") && reader->node(arg(0), &c->target);
    case SCENARIO_DRIFT:
        if (!arguments(2, "drift NODE VALUE") || !reader->node(arg(0), &c->target)) return false;
        if (!whole_real(arg(1), &c->drift)) return reader->fail(quoted(arg(1)) + " is not a number");
        if (!(c->drift > -1.0 && c->drift < 1.0)) return reader->fail("drift " + std::string(arg(1)) + " lies outside -1 .. 1");
        return true;
    case SCENARIO_FLIP:
    case SCENARIO_SET:
    case SCENARIO_CLEAR: {
        if (!arguments(3, "NODE WORD BIT") || !reader->node(arg(0), &c->target) || !reader->word(arg(1), &c->word))
            return false;
        const std::string name = cni_word_name(c->word);
        const std::string what = "word " + std::to_string(c->word) + " (" + name + ")";
        return reader->bit(arg(2), cni_word_width(int(c->word)), what, &c->bit);
    }
    case SCENARIO_CRC:
        return arguments(2, "crc CHANNEL BIT") && reader->channel(arg(0), &c->target) &&
               reader->bit(arg(1), CRC_BITS, "the frame CRC", &c->bit);
    case SCENARIO_FAULTS:
        if (!arguments(1, "faults on|off")) return false;
        if (same_text(arg(0), "on")) c->on = true;
        else if (same_text(arg(0), "off")) c->on = false;
        else return reader->fail(quoted(arg(0)) + ": expected on or off");
        return true;
    case SCENARIO_BURST: return arguments(0, "burst");
    case SCENARIO_STOP: return arguments(0, "stop");
    }
    return reader->fail("unknown command");
}

} // namespace

const char *scenario_verb_name(ScenarioVerb verb)
{
    for (const VerbName &v : VERBS)
        if (v.verb == verb) return v.name;
    return "?";
}

bool cni_field_word(std::string_view name, uint32_t *word)
{
    std::string_view base = name;
    uint32_t index = 0;
    bool indexed = false;
    const size_t open = name.find('[');
    if (open != std::string_view::npos) {
        if (name.back() != ']') return false;
        base = name.substr(0, open);
        if (!whole_unsigned(name.substr(open + 1, name.size() - open - 2), &index)) return false;
        indexed = true;
    }
    for (const CniField &field : cni_fields()) {
        if (!same_text(base, field.name)) continue;
        if (indexed != (field.count > 1) || index >= field.count) return false;
        *word = field.word + index;
        return true;
    }
    return false;
}

std::string cni_word_name(uint32_t word)
{
    if (word >= uint32_t(CNI_MESSAGE_AREA) && word < uint32_t(CNI_WORD_COUNT)) return "message area";
    for (const CniField &field : cni_fields()) {
        if (word < field.word || word >= field.word + field.count) continue;
        if (field.count == 1) return field.name;
        return std::string(field.name) + "[" + std::to_string(word - field.word) + "]";
    }
    return "";
}

bool parse_scenario_time(std::string_view text, double *time)
{
    // Split the number from its unit (attached, or after one blank).
    size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    std::string_view number = text.substr(0, digits);
    std::string_view unit = text.substr(digits);
    if (!unit.empty() && unit[0] == ' ') unit.remove_prefix(1);
    int shift = 0;
    if (unit.empty() || same_text(unit, "us")) shift = 0;
    else if (same_text(unit, "ms")) shift = 3;
    else if (same_text(unit, "s")) shift = 6;
    else return false;
    const size_t point = number.find('.');
    std::string whole(number.substr(0, point));
    std::string fraction = point == std::string_view::npos ? std::string() : std::string(number.substr(point + 1));
    if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string::npos ||
        (point != std::string_view::npos && fraction.empty()))
        return false;
    // Move the decimal point by the unit's power of ten, then convert once:
    // the result is the decimal value rounded to the nearest double.
    while (shift > 0) {
        whole += fraction.empty() ? '0' : fraction[0];
        if (!fraction.empty()) fraction.erase(0, 1);
        --shift;
    }
    const std::string exact = (whole.empty() ? "0" : whole) + (fraction.empty() ? "" : "." + fraction);
    double value = 0.0;
    const auto [end, error] = std::from_chars(exact.data(), exact.data() + exact.size(), value);
    if (error != std::errc() || end != exact.data() + exact.size() || !std::isfinite(value)) return false;
    *time = value;
    return true;
}

bool parse_scenario(std::string_view text, const std::string &file, uint32_t node_count, ScenarioScript *script,
                    std::vector<std::string> *errors)
{
    script->file = file;
    script->commands.clear();
    std::vector<ScenarioCommand> commands;
    bool valid = true;
    double last_time = 0.0;
    uint32_t last_line = 0;
    uint32_t line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> tokens = split(line);
        if (tokens.empty()) continue;

        LineReader reader(node_count);
        ScenarioCommand command;
        command.line = line_number;
        command.text = std::string(tokens.front().data(), size_t(tokens.back().data() + tokens.back().size() -
                                                                 tokens.front().data()));
        size_t first = 2; // the command's keyword
        bool timed = false;
        if (!same_text(tokens[0], "at") || tokens.size() < 2) {
            reader.fail("expected 'at TIME COMMAND'");
        } else if (tokens.size() > 2 && is_unit(tokens[2])) {
            timed = parse_scenario_time(std::string(tokens[1]) + " " + std::string(tokens[2]), &command.time);
            first = 3;
        } else {
            timed = parse_scenario_time(tokens[1], &command.time);
        }
        if (!timed && reader.fault.empty())
            reader.fail(quoted(tokens[1]) + " is not a time (microseconds, or a number with the unit us, ms or s)");
        if (timed) {
            if (command.time < last_time) {
                reader.fail("time " + number_text(command.time) + " us lies before the time " + number_text(last_time) +
                            " us of line " + std::to_string(last_line) + ": times must not go backwards");
            } else {
                // The order is checked against every time read, also that
                // of a line whose command is at fault.
                last_time = command.time;
                last_line = line_number;
                if (tokens.size() <= first) {
                    reader.fail("a command must follow the time");
                } else {
                    command.action = std::string(tokens[first].data(), size_t(tokens.back().data() +
                                                                               tokens.back().size() -
                                                                               tokens[first].data()));
                    read_command(tokens, first, &reader, &command);
                }
            }
        }
        if (!reader.fault.empty()) {
            valid = false;
            errors->push_back(file + ":" + std::to_string(line_number) + ": " + reader.fault);
            continue;
        }
        commands.push_back(std::move(command));
    }
    if (!valid) return false;
    script->commands = std::move(commands);
    return true;
}

bool load_scenario(const std::string &path, uint32_t node_count, ScenarioScript *script,
                   std::vector<std::string> *errors)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        errors->push_back(path + ": the file cannot be opened");
        return false;
    }
    std::string text;
    std::array<char, 4096> buffer;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) text.append(buffer.data(), got);
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) {
        errors->push_back(path + ": the file cannot be read");
        return false;
    }
    return parse_scenario(text, path, node_count, script, errors);
}
