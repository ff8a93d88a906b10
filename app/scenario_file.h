// Scenario files: timed commands that a scenario run (app/scenario_run.h)
// carries out inside the simulation.
//
// Format: plain text, one command per line; '#' starts a comment that runs
// to the end of the line; blank lines are ignored; tokens are separated by
// blanks or tabs; keywords, units and field names are read ignoring letter
// case.
//
//   at T off N              the host of node N switches its controller off and stays off
//   at T on N               the host of node N starts again (reset, controller on, start-up)
//   at T drift N VALUE      node N's oscillator drift becomes VALUE (-1 < VALUE < 1)
//   at T flip N WORD BIT    flips, sets or clears bit BIT of CNI word WORD of node N,
//   at T set N WORD BIT     WORD a word number (1..4830) or a field name: a register
//   at T clear N WORD BIT   ("protocol_state"), a C-state field ("global_time"), or an
//                           array element ("membership[2]", "interrupt_status[4]");
//                           BIT lies within the field's width (0..31 in the message area)
//   at T crc CH BIT         flips bit BIT (0..15) of the frame CRC held by channel CH (0, 1)
//   at T faults on|off      switches the fault injector on or off
//   at T burst              one burst of the fault injector now, with its current settings
//   at T stop               stops the run at T
//
// T is a number of microseconds, or a number with the unit us, ms or s,
// written after it with or without a blank ("1500", "1.5ms", "1.5 ms"). It
// is read as an exact decimal and rounded once, so "0.1 ms" is exactly 100.
// Times never go backwards: a time below the previous command's is refused
// (commands at the same time run in file order). Sorting was the other
// choice; refusing keeps the file readable top to bottom as the timeline it
// runs.
//
// The whole file is checked before anything runs: every line with a fault
// gives one message "FILE:LINE: what is wrong", and a file with any fault
// gives no script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What one argument of a command is. The reader checks and converts each
// kind in one place; the placeholder is how the messages, the help and the
// documents write it.
enum ScenarioArgument : uint8_t {
    SCENARIO_NO_ARGUMENT, // the end of a shorter list
    SCENARIO_NODE,        // "N": a node of the cluster, into `target`
    SCENARIO_CHANNEL,     // "CH": channel 0 or 1, into `target`
    SCENARIO_DRIFT_VALUE, // "VALUE": a drift, -1 < VALUE < 1, into `drift`
    SCENARIO_WORD,        // "WORD": a CNI word number or field name, into `word`
    SCENARIO_WORD_BIT,    // "BIT": a bit within the field of the WORD before it, into `bit`
    SCENARIO_CRC_BIT,     // "BIT": a bit of the frame CRC (0..15), into `bit`
    SCENARIO_ON_OFF,      // "on|off", into `on`
};

// The scenario commands, in the order the messages and the documents list
// them: X(VERB, keyword, argument kinds...). Everything that names the
// commands is made from this one list: the verbs, the reader, its message
// for an unknown command, tolvane-batch --help; the fuzz target checks a
// read script against it and a test checks the README, the guide and the
// manual page against it. A new command is one line here and its case in
// run_scenario_command (app/scenario_run.cpp; -Wswitch fails the build
// without it).
#define SCENARIO_COMMAND_TABLE(X)                              \
    X(SCENARIO_OFF, "off", SCENARIO_NODE)                      \
    X(SCENARIO_ON, "on", SCENARIO_NODE)                        \
    X(SCENARIO_DRIFT, "drift", SCENARIO_NODE, SCENARIO_DRIFT_VALUE) \
    X(SCENARIO_FLIP, "flip", SCENARIO_NODE, SCENARIO_WORD, SCENARIO_WORD_BIT) \
    X(SCENARIO_SET, "set", SCENARIO_NODE, SCENARIO_WORD, SCENARIO_WORD_BIT) \
    X(SCENARIO_CLEAR, "clear", SCENARIO_NODE, SCENARIO_WORD, SCENARIO_WORD_BIT) \
    X(SCENARIO_CRC, "crc", SCENARIO_CHANNEL, SCENARIO_CRC_BIT) \
    X(SCENARIO_FAULTS, "faults", SCENARIO_ON_OFF)              \
    X(SCENARIO_BURST, "burst")                                 \
    X(SCENARIO_STOP, "stop")

enum ScenarioVerb : uint8_t {
#define SCENARIO_X_VERB(verb, ...) verb,
    SCENARIO_COMMAND_TABLE(SCENARIO_X_VERB)
#undef SCENARIO_X_VERB
};

constexpr size_t SCENARIO_MAX_ARGUMENTS = 3;

// One command of the table: its keyword and its arguments' kinds.
struct ScenarioCommandForm {
    ScenarioVerb verb;
    const char *name;
    ScenarioArgument arguments[SCENARIO_MAX_ARGUMENTS]; // SCENARIO_NO_ARGUMENT after the last
    size_t argument_count() const;
};

// The table, in verb order (scenario_commands()[verb].verb == verb).
std::span<const ScenarioCommandForm> scenario_commands();
// The command's keyword ("off", "flip", ...).
const char *scenario_verb_name(ScenarioVerb verb);
// How a command is written, with its placeholders ("drift N VALUE").
std::string scenario_command_form(const ScenarioCommandForm &form);
// An argument kind's placeholder ("N", "CH", "on|off").
const char *scenario_argument_placeholder(ScenarioArgument kind);

struct ScenarioCommand {
    uint32_t line = 0;          // 1-based line of the file
    double time = 0.0;          // simulated time, microseconds
    ScenarioVerb verb = SCENARIO_STOP;
    uint32_t target = 0;        // node (off, on, drift, flip, set, clear) or channel (crc)
    uint32_t word = 0;          // CNI word (flip, set, clear)
    uint32_t bit = 0;           // bit in the word (flip, set, clear, crc)
    double drift = 0.0;         // drift
    bool on = false;            // faults on|off
    std::string text;           // the line as written, without comment and outer blanks
    std::string action;         // the same from the command's keyword on ("off 2")
};

struct ScenarioScript {
    std::string file;                      // the name it was read from
    std::vector<ScenarioCommand> commands; // in file order, times not decreasing
};

// Checks and converts `text`, the contents of a file called `file`, for a
// cluster of `node_count` nodes. Returns true with `script` filled when the
// file is valid; otherwise false, `script` empty and one message per fault
// appended to `errors`.
bool parse_scenario(std::string_view text, const std::string &file, uint32_t node_count, ScenarioScript *script,
                    std::vector<std::string> *errors);

// Reads the file `path` whole and parses it; a file that cannot be read
// gives "PATH: the file cannot be opened".
bool load_scenario(const std::string &path, uint32_t node_count, ScenarioScript *script,
                   std::vector<std::string> *errors);

// A time as the file may write it ("250", "1.5ms", "2 s" as two tokens
// joined by one blank); false when it is not one.
bool parse_scenario_time(std::string_view text, double *time);

// The CNI word that a field name designates ("protocol_state",
// "membership[3]", "interrupt_enable[8]"); false for an unknown name or an
// index outside the array.
bool cni_field_word(std::string_view name, uint32_t *word);
// The field name of a CNI word ("membership[3]"), "message area" for a
// word of the message area, "" for a word without a field.
std::string cni_word_name(uint32_t word);
