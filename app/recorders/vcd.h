// A streaming Value Change Dump writer (the four-state VCD of IEEE 1364, as
// GTKWave and its vcd2fst read it).
//
// Shape of a file: the header ($version, $timescale 1ns; no $date, so equal
// runs give equal files), one
// $scope/$var block per scope, $enddefinitions; then, once `vcd_begin` has
// been called, "#t" time lines (nanoseconds, never decreasing) each followed
// by the changes at that time. `vcd_begin` writes every signal's current
// value in a $dumpvars block; from then on a signal is written only when its
// value changes. Before `vcd_begin` (and after `vcd_pause`) values are only
// kept, so the first block of a window shows the state at its start.
//
// Signals are declared before `vcd_end_definitions` and get short
// identifier codes (printable ASCII 33..126, base 94), assigned once, in
// order. A value is up to 64 bits (or a double for a real signal), written in binary at the signal's full
// width; it may also be unknown ('x'). String signals (a GTKWave extension,
// declared as `string`) carry a text without blanks. Events are pulses
// with no kept value.
//
// The dump goes to an output file (platform/output_file.h): an unnamed file
// that `vcd_close` gives the target's name, or a device or FIFO written in
// place; a writer that is abandoned (or whose writes failed) leaves the
// target as it was. A writer may instead write into an output file its
// caller opened and commits (`vcd_open_output`), so that a program commits
// all its outputs together. The writer holds one output buffer, never the
// dump: its memory does not grow with the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/output_file.h"

enum class VcdKind : uint8_t {
    Wire,    // one bit
    Reg,     // a vector, bits [width-1:0] (or [0:width-1] when ascending)
    Integer, // 32 bits, two's complement
    String,  // text (GTKWave extension)
    Event,   // pulses
    Real,    // a double, written in its shortest exact decimal form ("nan" too)
};

struct VcdSignal {
    char id[8];        // identifier code, terminated
    uint8_t id_length; // its characters
    VcdKind kind;
    uint32_t width;    // bits (1..64; strings and events: 1)
    uint64_t current;  // the value the model has now
    uint64_t written;  // the value last written to the file
    bool current_known;
    bool written_known;
    bool ever_written; // false until the first write of this signal
};

struct VcdWriter {
    OutputFile *out = nullptr; // where the dump goes; null: closed
    OutputFile own;            // `out` when the writer opened it itself
    std::string path;          // the target
    bool defining = true;  // declarations still open
    bool active = false;   // between vcd_begin and vcd_pause
    int64_t time_pending = 0;  // the time of the changes that come next
    int64_t time_written = -1; // the last "#t" line written; -1: none yet
    int scope_depth = 0;
    std::vector<VcdSignal> signals;
    std::vector<char> buffer; // records not yet handed to the file
    size_t gathered = 0;      // bytes of them in `buffer`
};

// Opens `path` as an output file and writes the header. False (with
// `error` naming the file and why) when it cannot be created.
bool vcd_open(VcdWriter *writer, const std::string &path, const std::string &version, std::string *error);
// The same into `out`, opened by the caller, who commits or discards it
// after vcd_close / vcd_abandon.
void vcd_open_output(VcdWriter *writer, OutputFile *out, const std::string &version);

// Declarations (before vcd_end_definitions).
void vcd_scope(VcdWriter *writer, const char *name);
void vcd_upscope(VcdWriter *writer);
// Declares a signal in the open scope and returns its index. `ascending`
// declares a vector as [0:width-1], so that the first bit written is bit 0.
// Every value starts unknown.
uint32_t vcd_declare(VcdWriter *writer, VcdKind kind, uint32_t width, const char *name, bool ascending = false);
void vcd_end_definitions(VcdWriter *writer);

// The time (nanoseconds) of the changes that follow; never less than the
// last one given.
void vcd_time(VcdWriter *writer, int64_t nanoseconds);
// Nanoseconds for simulated microseconds, rounded to the nearest.
int64_t vcd_nanoseconds(double microseconds);

// A signal's value now (the low `width` bits count). Written at once when
// the writer is active and the value differs from the one last written.
void vcd_set(VcdWriter *writer, uint32_t signal, uint64_t value);
void vcd_set_unknown(VcdWriter *writer, uint32_t signal);
// A real signal's value now; written at once when active and its bits
// differ from the value last written.
void vcd_set_real(VcdWriter *writer, uint32_t signal, double value);
// Written at once when active (blanks become '_'); not kept otherwise.
void vcd_string(VcdWriter *writer, uint32_t signal, const char *text);
// A pulse of an event signal, written when active.
void vcd_event(VcdWriter *writer, uint32_t signal);
// A $comment block at the current time, written when active.
void vcd_comment(VcdWriter *writer, const std::string &text);

// Starts (or restarts) writing at the current time: a $dumpvars block with
// every kept value.
void vcd_begin(VcdWriter *writer);
// Ends the window at the current time: a last "#t" line, then nothing more
// is written until vcd_begin.
void vcd_pause(VcdWriter *writer);

// Writes what is gathered and makes it durable; the writer's own output
// file is then committed (given the target's name). False with `error` set
// when a write failed (its own file is then discarded).
bool vcd_close(VcdWriter *writer, std::string *error);
// Stops writing; its own output file is discarded, the target is left as
// it was.
void vcd_abandon(VcdWriter *writer);

// The identifier code of the signal with index i: "!" for 0, then "\"" ...
void vcd_identifier(uint32_t index, char id[8]);
