/*
 * Turns signal updates into dump text, gathered in a buffer and handed to the output file in large
 * pieces. A setter stores the new value in its signal; while the writer is active and the value
 * differs from the one in the file, it emits the pending time line and then the record. Time lines
 * are lazy: a new time is just remembered until something is written under it. Signal indexes come
 * from the order of declaration, so declarations precede vcd_begin, and vcd_close must run for the
 * last gathered records to reach the file.
 */
#include "app/recorders/vcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t BUFFER_BYTES = 1 << 20;
constexpr uint32_t ID_FIRST = 33; // '!'
constexpr uint32_t ID_RADIX = 94; // '!' .. '~'

// Writes `length` bytes to the file; a failure is kept with its reason.
void write_out(VcdWriter *w, const char *bytes, size_t length)
{
    if (length != 0) output_write(w->out, bytes, length);
}

// Hands the gathered records to the file.
void flush_gathered(VcdWriter *w)
{
    write_out(w, w->buffer.data(), w->gathered);
    w->gathered = 0;
}

// Records are gathered in the writer's own buffer and reach the file a
// megabyte at a time: a stream call per record (with its lock) cost more
// than composing the records.
void put(VcdWriter *w, const char *text, size_t length)
{
    // Records for a closed writer or a failed output are dropped here, so callers need no check of
    // their own.
    if (w->out == nullptr || w->out->failure != 0) return;
    if (length > w->buffer.size() - w->gathered) {
        flush_gathered(w);
        // A record larger than the whole buffer goes straight out; the flush just before keeps it
        // behind the earlier records.
        if (length > w->buffer.size()) {
            write_out(w, text, length);
            return;
        }
    }
    std::memcpy(w->buffer.data() + w->gathered, text, length);
    w->gathered += length;
}

void put(VcdWriter *w, const std::string &text) { put(w, text.data(), text.size()); }

// Writes "#t" once per distinct time, so all changes of one moment share a line. With the starting
// values 0 and -1 the first call writes "#0" if no time was given.
void put_time_line(VcdWriter *w)
{
    if (w->time_written == w->time_pending) return;
    char line[32];
    line[0] = '#';
    char *const end = std::to_chars(line + 1, line + sizeof line - 1, w->time_pending).ptr;
    *end = '\n';
    put(w, line, size_t(end + 1 - line));
    w->time_written = w->time_pending;
}

// One value change record of `s`, without the time line.
void put_value(VcdWriter *w, VcdSignal *s)
{
    // The longest vector record needs 74 bytes: 'b', 64 digits, a blank, 7 identifier characters
    // and the newline.
    char line[96];
    size_t n = 0;
    if (s->kind == VcdKind::Wire) {
        line[n++] = s->current_known ? char('0' + (s->current & 1)) : 'x';
    } else if (s->kind == VcdKind::Real) {
        line[n++] = 'r';
        const double value = std::bit_cast<double>(s->current);
        // A fixed word, because to_chars may add a sign or more text to a NaN.
        if (std::isnan(value)) {
            std::memcpy(line + n, "nan", 3);
            n += 3;
        } else {
            n = size_t(std::to_chars(line + n, line + 64, value).ptr - line);
        }
        line[n++] = ' ';
    } else {
        line[n++] = 'b';
        if (!s->current_known) {
            // One x is enough: readers extend it to the left over the full width.
            line[n++] = 'x';
        } else {
            // Highest bit first: the value 5 at width 4 gives "b0101".
            for (uint32_t bit = s->width; bit-- > 0;) line[n++] = char('0' + ((s->current >> bit) & 1));
        }
        line[n++] = ' ';
    }
    std::memcpy(line + n, s->id, s->id_length);
    n += s->id_length;
    line[n++] = '\n';
    put(w, line, n);
    // What the file now shows; `differs` compares the next value with this.
    s->written = s->current;
    s->written_known = s->current_known;
    s->ever_written = true;
}

bool differs(const VcdSignal &s)
{
    // While a signal is unknown its old `current` is ignored: unknown after unknown is no change,
    // but a known value after unknown is one even if the number is the same as before.
    if (!s.ever_written || s.current_known != s.written_known) return true;
    return s.current_known && s.current != s.written;
}

// Width 64 is a case of its own because shifting a 64-bit number by 64 is undefined. Width 3 gives
// 7.
uint64_t width_mask(uint32_t width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

const char *kind_word(VcdKind kind)
{
    switch (kind) {
    case VcdKind::Wire: return "wire";
    case VcdKind::Reg: return "reg";
    case VcdKind::Integer: return "integer";
    case VcdKind::String: return "string";
    case VcdKind::Event: return "event";
    case VcdKind::Real: return "real";
    }
    return "reg";
}

} // namespace

// Lowest digit first: index 93 gives "~" and 94 gives "!" followed by '"'. Five characters cover
// every 32-bit index, as 94 to the fifth exceeds 2 to the 32nd.
void vcd_identifier(uint32_t index, char id[8])
{
    size_t n = 0;
    do {
        id[n++] = char(ID_FIRST + index % ID_RADIX);
        index /= ID_RADIX;
    } while (index > 0 && n < 7);
    id[n] = '\0';
}

int64_t vcd_nanoseconds(double microseconds) { return std::llround(microseconds * 1000.0); }

bool vcd_open(VcdWriter *w, const std::string &path, const std::string &version, std::string *error)
{
    if (!output_open(&w->own, path, "tolvane", error)) return false;
    vcd_open_output(w, &w->own, version);
    return true;
}

void vcd_open_output(VcdWriter *w, OutputFile *out, const std::string &version)
{
    w->out = out;
    w->path = out->path;
    w->buffer.resize(BUFFER_BYTES);
    w->gathered = 0;

    // No $date: equal runs give equal files, byte for byte.
    put(w, "$version\n  " + version + "\n$end\n");
    put(w, "$timescale 1ns $end\n");
}

void vcd_scope(VcdWriter *w, const char *name)
{
    put(w, std::string("$scope module ") + name + " $end\n");
    ++w->scope_depth;
}

void vcd_upscope(VcdWriter *w)
{
    put(w, "$upscope $end\n");
    --w->scope_depth;
}

uint32_t vcd_declare(VcdWriter *w, VcdKind kind, uint32_t width, const char *name, bool ascending)
{
    VcdSignal s{};
    vcd_identifier(uint32_t(w->signals.size()), s.id);
    s.id_length = uint8_t(std::strlen(s.id));
    s.kind = kind;
    // The caller's width counts for Reg alone; the other kinds have fixed widths.
    s.width = kind == VcdKind::Reg ? width : kind == VcdKind::Integer ? 32 : kind == VcdKind::Real ? 64 : 1;
    if (s.width == 0) s.width = 1;
    if (s.width > 64) s.width = 64;
    std::string line = std::string("$var ") + kind_word(kind) + " " + std::to_string(s.width) + " " + s.id + " " + name;
    if (kind == VcdKind::Reg && s.width > 1)
        line += ascending ? " [0:" + std::to_string(s.width - 1) + "]" : " [" + std::to_string(s.width - 1) + ":0]";
    put(w, line + " $end\n");
    w->signals.push_back(s);
    return uint32_t(w->signals.size() - 1);
}

void vcd_end_definitions(VcdWriter *w)
{
    while (w->scope_depth > 0) vcd_upscope(w);
    put(w, "$enddefinitions $end\n");
    w->defining = false;
}

void vcd_time(VcdWriter *w, int64_t nanoseconds)
{
    // An earlier time is ignored: after 500, a call with 400 leaves 500 pending.
    if (nanoseconds > w->time_pending) w->time_pending = nanoseconds;
}

void vcd_set(VcdWriter *w, uint32_t signal, uint64_t value)
{
    VcdSignal &s = w->signals[signal];
    // Masked before the comparison, so that bits above the width cause no record: 0x15 at width 4
    // is kept as 5.
    s.current = value & width_mask(s.width);
    s.current_known = true;
    if (w->active && differs(s)) {
        put_time_line(w);
        put_value(w, &s);
    }
}

void vcd_set_real(VcdWriter *w, uint32_t signal, double value)
{
    VcdSignal &s = w->signals[signal];
    // All NaNs become one bit pattern, since `differs` compares bits and would otherwise report a
    // change between two NaNs.
    s.current = std::bit_cast<uint64_t>(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
    s.current_known = true;
    if (w->active && differs(s)) {
        put_time_line(w);
        put_value(w, &s);
    }
}

void vcd_set_unknown(VcdWriter *w, uint32_t signal)
{
    VcdSignal &s = w->signals[signal];
    s.current_known = false;
    if (w->active && differs(s)) {
        put_time_line(w);
        put_value(w, &s);
    }
}

void vcd_string(VcdWriter *w, uint32_t signal, const char *text)
{
    if (!w->active) return;
    std::string line = "s";
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The record is split at blanks, so "a b" is written as "sa_b"; an empty text becomes a
        // lone '_'.
        line += c <= ' ' || c == 0x7f ? '_' : char(c);
    }
    if (line.size() == 1) line += '_';
    line += std::string(" ") + w->signals[signal].id + "\n";
    put_time_line(w);
    put(w, line);
}

void vcd_event(VcdWriter *w, uint32_t signal)
{
    if (!w->active) return;
    // Nothing is compared: two pulses at one time give two records.
    put_time_line(w);
    const VcdSignal &s = w->signals[signal];
    char line[16];
    line[0] = '1';
    std::memcpy(line + 1, s.id, s.id_length);
    line[1 + s.id_length] = '\n';
    put(w, line, size_t(s.id_length) + 2);
}

void vcd_comment(VcdWriter *w, const std::string &text)
{
    if (!w->active) return;
    std::string clean;
    // "$end" inside the text would close the comment early.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "$end") == 0) {
            clean += "$ end";
            // With the loop's own step this passes all four characters of "$end".
            i += 3;
        } else {
            clean += text[i] == '\n' ? ' ' : text[i];
        }
    }
    put_time_line(w);
    put(w, "$comment " + clean + " $end\n");
}

void vcd_begin(VcdWriter *w)
{
    if (w->active) return;
    put_time_line(w);
    put(w, "$dumpvars\n");
    // Every kept value is written, changed or not, which also brings `written` up to date after a
    // pause. Strings and events have no kept value to show.
    for (VcdSignal &s : w->signals)
        if (s.kind != VcdKind::String && s.kind != VcdKind::Event) put_value(w, &s);
    put(w, "$end\n");
    w->active = true;
}

void vcd_pause(VcdWriter *w)
{
    if (!w->active) return;
    // Marks the end of the window even if nothing changed at that time.
    put_time_line(w);
    w->active = false;
}

bool vcd_close(VcdWriter *w, std::string *error)
{
    if (w->out == nullptr) return false;
    flush_gathered(w);
    std::string problem = output_finish(w->out);
    const bool own = w->out == &w->own;
    // From here on the writer counts as closed and further records are dropped. An output the
    // caller opened is finished but left for the caller to commit or discard.
    w->out = nullptr;
    if (problem.empty() && own) {
        OutputFile *const files[] = {&w->own};
        problem = output_commit(files, 1);
    }
    if (problem.empty()) return true;
    if (own) output_discard(&w->own);
    *error = w->path + ": the waveform could not be written: " + problem;
    return false;
}

void vcd_abandon(VcdWriter *w)
{
    if (w->out == nullptr) return;
    // Gathered records are thrown away, not flushed.
    w->gathered = 0;
    if (w->out == &w->own) output_discard(&w->own);
    w->out = nullptr;
}
