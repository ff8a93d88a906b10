// The scenario file reader (app/scenario_file.h).
#include "app/scenario_file.h"

#include <array>
#include <iterator>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/input_file.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"

namespace {

constexpr uint32_t CHANNEL_COUNT = 2;
constexpr uint32_t CRC_BITS = 16;

// Turns each row of the command table into one initializer: verb, keyword and the list of argument
// kinds.
#define SCENARIO_X_FORM(verb, name, ...) {verb, name, {__VA_ARGS__}},
constexpr ScenarioCommandForm COMMANDS[] = {SCENARIO_COMMAND_TABLE(SCENARIO_X_FORM)};
#undef SCENARIO_X_FORM

// scenario_verb_name uses a verb as an index into COMMANDS, so row i must hold verb i. The
// assertion below makes a reordered table a compile error instead of a wrong name.
constexpr bool in_verb_order()
{
    for (size_t i = 0; i < std::size(COMMANDS); ++i)
        if (size_t(COMMANDS[i].verb) != i) return false;
    return true;
}
static_assert(in_verb_order());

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
    // Built on the first call and kept for the program's life. The names are string literals, so
    // the pointers stay valid.
    static const std::vector<CniField> fields = [] {
        std::vector<CniField> list = {
            {"global_time", CNI_CSTATE + CSTATE_GLOBAL_TIME, 1},
            {"medl_position", CNI_CSTATE + CSTATE_MEDL_POSITION, 1},
            {"mode", CNI_CSTATE + CSTATE_MODE, 1},
            {"deferred_mode_change", CNI_CSTATE + CSTATE_DEFERRED_MODE_CHANGE, 1},
            {"membership", CNI_CSTATE + CSTATE_MEMBERSHIP, CSTATE_MEMBERSHIP_COUNT},
        };
// The register lists also give a width, which is not needed here; array entries keep their count
// so that an index can be checked.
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

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 may be.
char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

// Compares without regard to case, so "AT" and "at" are the same word.
bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Accepts decimal digits and nothing else: "12" passes, while "", "+3", "12a" and 4294967296 (too
// large for 32 bits) fail. `value` may already be overwritten when the result is false, as with
// "12a".
bool whole_unsigned(std::string_view text, uint32_t *value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

bool whole_real(std::string_view text, double *value)
{
    // from_chars takes no leading plus, so one is removed here.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    // The text "inf" converts without an error, so finiteness is tested separately.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

bool is_unit(std::string_view text) { return same_text(text, "us") || same_text(text, "ms") || same_text(text, "s"); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The shortest text in fixed notation that reads back as `value` ("1.1",
// not 1.1000000000000001; "1000000", not 1e+06).
std::string number_text(double value)
{
    // The largest double has 309 digits before the point in fixed notation, so the buffer must be
    // far longer than for the exponent form.
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

// Cuts a line at blanks and tabs. The tokens are views into the line's own characters, which
// parse_scenario relies on to recover the text between two tokens.
std::vector<std::string_view> split(std::string_view line)
{
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start equal to i and yield no token.
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The checks of one line; `fail` records the first fault found.
class LineReader {
public:
    explicit LineReader(uint32_t node_count) : node_count_(node_count) {}

    std::string fault; // empty: no fault yet

    // Returns false so that a check can end with `return fail(...)`. Later faults of the same line
    // are ignored, as they often follow from the first.
    bool fail(std::string text)
    {
        if (fault.empty()) fault = std::move(text);
        return false;
    }

    // Valid numbers run from 0 to node_count_ - 1. For a cluster without nodes the message leaves
    // the range out, since 0 - 1 would wrap around.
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

    // Takes a word by number or by field name, told apart by the first character: a digit means a
    // number. Both ways end at a word number; a name is resolved by cni_field_word.
    bool word(std::string_view text, uint32_t *word)
    {
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            if (!whole_unsigned(text, word)) return fail(quoted(text) + " is not a word number");
            if (*word >= uint32_t(CNI_WORD_COUNT))
                return fail("word " + std::string(text) + " lies outside the CNI (words 1.." +
                            std::to_string(CNI_WORD_COUNT - 1) + ")");
            // A number inside the CNI can still belong to no field; such a word has width 0 and so
            // no bit to address.
            if (cni_word_width(int(*word)) == 0) return fail("word " + std::string(text) + " holds no field");
            return true;
        }
        if (!cni_field_word(text, word)) return fail(quoted(text) + " is no CNI field (or its index lies outside the array)");
        return true;
    }

    // Bits count from 0, so a width of 16 allows 0..15 and refuses 16. `what` names the bits'
    // owner in the message.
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

// The keywords as a message lists them: "off, on, ..., burst or stop".
std::string keyword_list()
{
    std::string text;
    for (size_t i = 0; i < std::size(COMMANDS); ++i) {
        // The last keyword is joined with "or", the ones before it with commas.
        if (i > 0) text += i + 1 == std::size(COMMANDS) ? " or " : ", ";
        text += COMMANDS[i].name;
    }
    return text;
}

// Converts one argument of kind `kind` into its member of `c`.
bool read_argument(ScenarioArgument kind, std::string_view text, LineReader *reader, ScenarioCommand *c)
{
    switch (kind) {
    case SCENARIO_NO_ARGUMENT: return true;
    case SCENARIO_NODE: return reader->node(text, &c->target);
    case SCENARIO_CHANNEL: return reader->channel(text, &c->target);
    case SCENARIO_DRIFT_VALUE:
        if (!whole_real(text, &c->drift)) return reader->fail(quoted(text) + " is not a number");
        // Both ends are excluded: 0.5 passes, 1 and -1 do not.
        if (!(c->drift > -1.0 && c->drift < 1.0)) return reader->fail("drift " + std::string(text) + " lies outside -1 .. 1");
        return true;
    case SCENARIO_WORD: return reader->word(text, &c->word);
    // The permitted bits depend on the word, so c->word must already be set: a command form has to
    // list its word argument before the bit.
    case SCENARIO_WORD_BIT: {
        const std::string what = "word " + std::to_string(c->word) + " (" + cni_word_name(c->word) + ")";
        return reader->bit(text, cni_word_width(int(c->word)), what, &c->bit);
    }
    case SCENARIO_CRC_BIT: return reader->bit(text, CRC_BITS, "the frame CRC", &c->bit);
    case SCENARIO_ON_OFF:
        if (same_text(text, "on")) c->on = true;
        else if (same_text(text, "off")) c->on = false;
        else return reader->fail(quoted(text) + ": expected on or off");
        return true;
    }
    // Reached if `kind` is none of the listed values.
    return reader->fail("unknown argument");
}

// Converts the tokens after "at T"; false with reader.fault set on a fault.
bool read_command(const std::vector<std::string_view> &tokens, size_t first, LineReader *reader, ScenarioCommand *c)
{
    const std::string_view keyword = tokens[first];
    const ScenarioCommandForm *form = nullptr;
    for (const ScenarioCommandForm &f : COMMANDS)
        if (same_text(keyword, f.name)) form = &f;
    if (form == nullptr) return reader->fail("unknown command " + quoted(keyword) + " (expected " + keyword_list() + ")");
    c->verb = form->verb;
    // With five tokens and the keyword at index 2, two arguments were given.
    const size_t given = tokens.size() - first - 1;
    const size_t count = form->argument_count();
    // Checked before the conversion loop, which indexes the tokens without a check of its own.
    // Extra arguments are refused as well as missing ones.
    if (given != count)
        return reader->fail(quoted(keyword) + " takes " + std::to_string(count) +
                            (count == 1 ? " argument" : " arguments") + " (" + scenario_command_form(*form) + "), " +
                            std::to_string(given) + " given");
    for (size_t i = 0; i < count; ++i)
        if (!read_argument(form->arguments[i], tokens[first + 1 + i], reader, c)) return false;
    return true;
}

} // namespace

// Counts the kinds before the first SCENARIO_NO_ARGUMENT; a form that uses every slot has no such
// end mark and stops at the array's length.
size_t ScenarioCommandForm::argument_count() const
{
    size_t count = 0;
    while (count < SCENARIO_MAX_ARGUMENTS && arguments[count] != SCENARIO_NO_ARGUMENT) ++count;
    return count;
}

// The span refers to the constant table, so it stays valid for the whole run.
std::span<const ScenarioCommandForm> scenario_commands() { return COMMANDS; }

// Indexes the table by verb, which the verb order assertion makes possible; a value past the table
// gives "?".
const char *scenario_verb_name(ScenarioVerb verb) { return size_t(verb) < std::size(COMMANDS) ? COMMANDS[verb].name : "?"; }

const char *scenario_argument_placeholder(ScenarioArgument kind)
{
    switch (kind) {
    case SCENARIO_NO_ARGUMENT: return "";
    case SCENARIO_NODE: return "N";
    case SCENARIO_CHANNEL: return "CH";
    case SCENARIO_DRIFT_VALUE: return "VALUE";
    case SCENARIO_WORD: return "WORD";
    case SCENARIO_WORD_BIT:
    case SCENARIO_CRC_BIT: return "BIT";
    case SCENARIO_ON_OFF: return "on|off";
    }
    return "?";
}

namespace {

// Each placeholder gets a blank in front, so the result can be appended directly to a keyword and
// is empty for a command without arguments.
std::string arguments_text(const ScenarioCommandForm &form)
{
    std::string text;
    for (size_t i = 0; i < form.argument_count(); ++i)
        text += std::string(" ") + scenario_argument_placeholder(form.arguments[i]);
    return text;
}

} // namespace

std::string scenario_command_form(const ScenarioCommandForm &form) { return form.name + arguments_text(form); }

// Resolves "field" or "field[index]" to a word number, ignoring case in the name. `word` is
// written on success only.
bool cni_field_word(std::string_view name, uint32_t *word)
{
    std::string_view base = name;
    uint32_t index = 0;
    bool indexed = false;
    const size_t open = name.find('[');
    if (open != std::string_view::npos) {
        if (name.back() != ']') return false;
        base = name.substr(0, open);
        // Takes the text between the brackets: in "membership[2]" the bracket is at 10 and the
        // size is 13, so one character from 11 on, "2". Empty brackets fail, as there is no digit.
        if (!whole_unsigned(name.substr(open + 1, name.size() - open - 2), &index)) return false;
        indexed = true;
    }
    for (const CniField &field : cni_fields()) {
        if (!same_text(base, field.name)) continue;
        // An array needs an index and a scalar must not have one, so "mode[0]" is refused. The
        // name has matched here, so the search ends either way.
        if (indexed != (field.count > 1) || index >= field.count) return false;
        *word = field.word + index;
        return true;
    }
    return false;
}

// The reverse of cni_field_word, for messages: array words come back with their index, such as
// "membership[2]". The message area is tested first and has one name for all its words; a word
// outside every field gives an empty string.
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

// Gives the time in microseconds, also the unit of a bare number. The point is moved in the text
// itself: "1.5ms" has whole "1" and fraction "5", and three steps make "15", "150" and "1500".
// `time` is left alone on failure.
bool parse_scenario_time(std::string_view text, double *time)
{
    // Split the number from its unit (attached, or after one blank).
    size_t digits = 0;
    // Signs and exponents are not part of the number: "-5" and "1e3" leave "-5" and "e3" as the
    // unit and are refused. A time is therefore never negative.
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
    // A digit is needed, and one must follow any point: ".5" passes, while "ms", ".", "5." and
    // "1.2.3" fail.
    if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string::npos ||
        (point != std::string_view::npos && fraction.empty()))
        return false;
    // Move the decimal point by the unit's power of ten, then convert once:
    // the result is the decimal value rounded to the nearest double.
    while (shift > 0) {
        // Each step moves one digit over the point, or adds a 0 once the fraction is used up.
        whole += fraction.empty() ? '0' : fraction[0];
        if (!fraction.empty()) fraction.erase(0, 1);
        --shift;
    }
    // from_chars gets a digit before the point: ".5" becomes "0.5".
    const std::string exact = (whole.empty() ? "0" : whole) + (fraction.empty() ? "" : "." + fraction);
    double value = 0.0;
    const auto [end, error] = std::from_chars(exact.data(), exact.data() + exact.size(), value);
    if (error != std::errc() || end != exact.data() + exact.size() || !std::isfinite(value)) return false;
    *time = value;
    return true;
}

// Reads every line even after a fault, so that one run reports at most one error for each faulty
// line. The script gets its commands only if all lines are sound; otherwise its list stays empty.
// Errors are added to the caller's list, which is not cleared.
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
        // The last line may lack its newline; `start` then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so messages give the line as an
        // editor shows it.
        ++line_number;
        // Accepts files with CRLF line ends; split would otherwise keep the carriage return as
        // part of a token.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> tokens = split(line);
        if (tokens.empty()) continue;

        // A new reader for each line, so that an earlier line's fault does not hide this one's.
        LineReader reader(node_count);
        ScenarioCommand command;
        command.line = line_number;
        // Copies from the start of the first token to the end of the last, keeping the blanks
        // between them but not those around them or a comment. The pointer difference works
        // because all tokens are views into the same text.
        command.text = std::string(tokens.front().data(), size_t(tokens.back().data() + tokens.back().size() -
                                                                 tokens.front().data()));
        size_t first = 2; // the command's keyword
        bool timed = false;
        if (!same_text(tokens[0], "at") || tokens.size() < 2) {
            // With this fault set there may be no second token; the check for an empty fault below
            // keeps tokens[1] from being read then.
            reader.fail("expected 'at TIME COMMAND'");
        } else if (tokens.size() > 2 && is_unit(tokens[2])) {
            // A unit written apart is joined again with the one blank parse_scenario_time allows,
            // and the keyword moves on by one: in "at 5 ms stop" it is token 3. A command could
            // therefore not be named us, ms or s.
            timed = parse_scenario_time(std::string(tokens[1]) + " " + std::string(tokens[2]), &command.time);
            first = 3;
        } else {
            timed = parse_scenario_time(tokens[1], &command.time);
        }
        if (!timed && reader.fault.empty())
            reader.fail(quoted(tokens[1]) + " is not a time (microseconds, or a number with the unit us, ms or s)");
        if (timed) {
            // Equal times are accepted, and such commands keep their order in the file. The first
            // time cannot fail here, because the comparison starts from 0 and times are not
            // negative.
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
                    // The same text without "at" and the time, from the keyword to the last
                    // argument.
                    command.action = std::string(tokens[first].data(), size_t(tokens.back().data() +
                                                                               tokens.back().size() -
                                                                               tokens[first].data()));
                    // The result can be ignored: a fault is kept in the reader and tested just
                    // below.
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
    // The commands hold their own copies of the text, so the script does not depend on `text`
    // after the return.
    script->commands = std::move(commands);
    return true;
}

// Reads the whole file, then parses it under its path as the name in messages. If the read fails,
// one error is added and the script is left untouched, unlike after a parse fault, which leaves it
// with the new file name and no commands.
bool load_scenario(const std::string &path, uint32_t node_count, ScenarioScript *script,
                   std::vector<std::string> *errors)
{
    std::string text, reason;
    switch (read_input_file(path.c_str(), INPUT_FILE_LIMIT, &text, &reason)) {
    case INPUT_READ: break;
    case INPUT_MISSING:
    case INPUT_CANNOT_OPEN: errors->push_back(path + ": the file cannot be opened: " + reason); return false;
    case INPUT_NOT_REGULAR:
    case INPUT_READ_ERROR:
    case INPUT_TOO_LONG: errors->push_back(path + ": the file cannot be read: " + reason); return false;
    }
    return parse_scenario(text, path, node_count, script, errors);
}
