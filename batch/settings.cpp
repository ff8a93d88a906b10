/*
 * Turns the command line into a BatchOptions record and later carries that record onto the
 * emulation thread and its fault injector. parse_options splits each argument into name and value,
 * take_option converts and checks the value, and combinations are judged once the whole line is
 * read. Negative periods or oversized bursts are stored as typed: option_notes tells the user what
 * becomes of them, and apply_options converts to time units and capped counts. build_fault_targets
 * has to run before apply_options, which binds and weights the table it filled.
 */
#include "batch/settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "app/cluster.h"
#include "app/scenario_file.h"
#include "app/va1emthr.h"
#include "fi/faulteval.h"
#include "ttpc/fp1clock.h"

namespace {

// Indexed by the effect code, so the order is part of the meaning. The loop in parse_effect and
// the bound in effect_text both carry the length 3 as a literal and must follow any change here.
constexpr const char *EFFECT_NAMES[] = {"clear", "set", "flip"};
constexpr double MICROSECONDS_PER_SECOND = 1e6;

// The whole text must be the number, as the window's conversions require.
bool whole_real(std::string_view text, double *value)
{
    // std::from_chars accepts a minus sign but no plus, so "+5" would be refused without this
    // step. A lone "+" becomes empty and is refused below.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    // The conversion stops at the first character it cannot use and stores what it has read:
    // "1.5s" sets *value to 1.5 and is then refused because end falls short. After a false return
    // *value may therefore have changed.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    // from_chars also reads "inf" and "nan" as numbers. A NaN would slip through the callers' "<
    // 0.0" range tests, because every such comparison with it is false.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

// Decimal digits only: "1e3" and "0x10" stop at the letter and are refused. A number outside 32
// bits, such as 2147483648, is reported as an error and leaves *value alone.
bool whole_integer(std::string_view text, int32_t *value)
{
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// A seed of 0 would give the stream's seeding rule an all-zero state, and
// the generator then draws nothing but zeros.
bool whole_seed(std::string_view text, uint32_t *value)
{
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    // The unsigned conversion takes no minus sign, so "-1" is refused and does not wrap round to
    // 4294967295.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value != 0;
}

// The list replaces the default areas and does not add to them: "registers" alone switches the
// other three off. Names may come in any order and may repeat. "none" counts only as the whole
// text, so "status,none" is refused. After a refusal the areas named before the bad item stay set.
bool parse_areas(std::string_view text, TargetAreas *areas)
{
    *areas = TargetAreas{false, false, false, false};
    if (text.empty() || text == "none") return true;
    for (;;) {
        const size_t comma = text.find(',');
        // Without a further comma, find gives npos and substr then takes all that is left, so the
        // last item needs no special case.
        const std::string_view item = text.substr(0, comma);
        if (item == "status") areas->status = true;
        else if (item == "control") areas->control = true;
        else if (item == "message") areas->message = true;
        else if (item == "registers") areas->registers = true;
        else return false;
        if (comma == std::string_view::npos) return true;
        // After a trailing comma, as in "status,", the text is now empty; the next pass compares
        // an empty item, matches no name and refuses the list.
        text.remove_prefix(comma + 1);
    }
}

bool parse_effect(std::string_view text, uint8_t *effect)
{
    for (uint8_t e = 0; e < 3; ++e)
        if (text == EFFECT_NAMES[e]) {
            *effect = e;
            return true;
        }
    return false;
}

// The options that take a value, each with its branch in take_option (a
// test checks this list and FLAG_OPTIONS against the usage text); a name
// outside them is unknown wherever it stands, also last or before another
// option.
constexpr std::string_view VALUE_OPTIONS[] = {
    "time",  "faults", "target", "areas", "period",   "deviance", "burst-length", "burst-size", "effect",
    "limit", "seed",   "vcd",    "vcd-from", "vcd-to", "scenario", "json",     "observe",
};
// The options without a value.
constexpr std::string_view FLAG_OPTIONS[] = {"measurements", "progress", "no-progress", "version", "help"};

bool is_value_option(std::string_view name)
{
    for (const std::string_view known : VALUE_OPTIONS)
        if (name == known) return true;
    return false;
}

// One option with its value; false with `error` set when the value is bad.
bool take_option(std::string_view name, std::string_view value, BatchOptions *o, std::string *error)
{
    // Returns false itself, so a branch can report and leave in one statement.
    const auto bad = [&](const char *what) {
        *error = "bad value '" + std::string(value) + "' for --" + std::string(name) + ": " + what;
        return false;
    };
    if (name == "observe") {
        if (value.empty()) return bad("expected a file name");
        o->observe = std::string(value);
        return true;
    }
    if (name == "time") {
        if (!whole_real(value, &o->time_s) || o->time_s < 0.0) return bad("expected simulated seconds >= 0");
        // The comparison is made in microseconds, the unit the stop condition is given in; a time
        // exactly at the limit is accepted.
        if (o->time_s * MICROSECONDS_PER_SECOND > LONGEST_SIMULATED_TIME_US)
            return bad("at most 1099511.627776 simulated seconds (2^40 us, 12.7 days): beyond, the model's "
                       "times lose the precision its clocks need");
    } else if (name == "faults") {
        if (value == "on") o->faults = true;
        else if (value == "off") o->faults = false;
        else return bad("expected on or off");
    } else if (name == "target") {
        // Any 32-bit number passes, since the node count is not known while parsing.
        if (!whole_integer(value, &o->target)) return bad("expected a node number");
        // Tells an explicit "--target 0" from the default, which is 0 as well.
        o->target_given = true;
    } else if (name == "areas") {
        if (!parse_areas(value, &o->areas)) return bad("expected a comma list of status, control, message, registers");
    } else if (name == "period") {
        // A negative number is accepted here, as for the deviance and the burst length;
        // option_notes describes its effect.
        if (!whole_real(value, &o->period_rounds)) return bad("expected TDMA rounds");
    } else if (name == "deviance") {
        if (!whole_real(value, &o->deviance_rounds)) return bad("expected TDMA rounds");
    } else if (name == "burst-length") {
        if (!whole_real(value, &o->burst_length_slots)) return bad("expected slots");
    } else if (name == "burst-size") {
        // Stored uncapped, so that option_notes can quote the number the user typed. The cap comes
        // in apply_options.
        if (!whole_integer(value, &o->burst_size)) return bad("expected a whole number of injections");
    } else if (name == "effect") {
        if (!parse_effect(value, &o->effect)) return bad("expected clear, set or flip");
    } else if (name == "limit") {
        // Negative limits must stop here: apply_options casts the limit to uint32_t, where -1
        // would become 4294967295 falls.
        if (!whole_integer(value, &o->limit) || o->limit < 0) return bad("expected a whole number of falls >= 0");
    } else if (name == "seed") {
        if (!whole_seed(value, &o->seed)) return bad("expected a whole number 1..4294967295");
    } else if (name == "vcd") {
        if (value.empty()) return bad("expected a file name or -");
        o->vcd = value;
    } else if (name == "vcd-from") {
        if (!whole_real(value, &o->vcd_from_s) || o->vcd_from_s < 0.0) return bad("expected simulated seconds >= 0");
        // An explicit 0 looks the same as the default start, so the flag is what lets
        // parse_options notice a window given without a waveform file.
        o->vcd_window_given = true;
    } else if (name == "vcd-to") {
        if (!whole_real(value, &o->vcd_to_s) || o->vcd_to_s < 0.0) return bad("expected simulated seconds >= 0");
        o->vcd_window_given = true;
    } else if (name == "scenario") {
        if (value.empty()) return bad("expected a scenario file name");
        o->scenario = value;
    } else if (name == "json") {
        if (value.empty()) return bad("expected a file name or -");
        o->json = value;
    } else {
        *error = "unknown option --" + std::string(name);
        // Reached only by a name that stands in VALUE_OPTIONS but has no branch above, since
        // parse_options turns other names away first.
        return false;
    }
    return true;
}

} // namespace

// Reads the arguments from left to right into *o, so a repeated option keeps its last value. On
// any result other than PARSE_RUN, *o may be partly filled and the combination checks may not have
// run.
ParseOutcome parse_options(int argc, const char *const *argv, BatchOptions *o, std::string *error)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Ends parsing at once: later arguments are not looked at, while a bad argument standing
        // earlier has already been reported as an error.
        if (arg == "-h" || arg == "--help") return PARSE_HELP;
        if (arg == "--version") return PARSE_VERSION;
        if (arg.substr(0, 2) != "--") {
            *error = "unexpected argument '" + std::string(arg) + "'";
            return PARSE_ERROR;
        }
        arg.remove_prefix(2);
        if (arg == "measurements") {
            o->measurements = true;
            continue;
        }
        // The later of the two wins. progress_given records that the user chose, which the value
        // false alone cannot show.
        if (arg == "progress" || arg == "no-progress") {
            o->progress = arg == "progress";
            o->progress_given = true;
            continue;
        }
        std::string_view name = arg;
        std::string_view value;
        // Only the first equals sign splits, so a value may contain others: "--json=a=b" gives the
        // name json and the value "a=b".
        const size_t equals = arg.find('=');
        if (equals != std::string_view::npos) name = arg.substr(0, equals);
        // A flag written with a value, such as "--measurements=1", gets past the exact comparisons
        // above and is refused here, because its name is not in the value list.
        if (!is_value_option(name)) {
            *error = "unknown option --" + std::string(name);
            return PARSE_ERROR;
        }
        if (equals != std::string_view::npos) {
            // "--json=" yields an empty value, not a missing one. The file options refuse it,
            // while "--areas=" means no areas.
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 >= argc) {
                *error = "option --" + std::string(name) + " needs a value";
                return PARSE_ERROR;
            }
            // The next argument is the value whatever it looks like. That lets "--period -2" work,
            // and makes "--time --faults" a bad value for --time.
            value = argv[++i];
        }
        if (!take_option(name, value, o, error)) return PARSE_ERROR;
    }
    // The combinations are checked after the loop so that the order in which the options were
    // typed does not matter.
    if (!o->observe.empty() && (o->measurements || !o->vcd.empty())) {
        *error = "--observe cannot be combined with --vcd or --measurements";
        return PARSE_ERROR;
    }
    if (o->vcd == "-" && o->json == "-") {
        *error = "--json - and --vcd - would both go to the standard output";
        return PARSE_ERROR;
    }
    if (o->vcd_window_given && o->vcd.empty()) {
        *error = "--vcd-from and --vcd-to need --vcd FILE";
        return PARSE_ERROR;
    }
    // A negative end is the default and stands for the end of the run, so it must not be compared
    // with the start. Equal bounds are accepted.
    if (o->vcd_to_s >= 0.0 && o->vcd_to_s < o->vcd_from_s) {
        *error = "the waveform window ends before it begins (--vcd-to below --vcd-from)";
        return PARSE_ERROR;
    }
    // time_s may be the default here: a window from 12 s is refused unless --time is raised from
    // its 10 s.
    if (o->vcd_from_s > o->time_s) {
        *error = "the waveform window begins after the run ends (--vcd-from above --time)";
        return PARSE_ERROR;
    }
    return PARSE_RUN;
}

// The views point at string literals, so they stay valid after the returned vector is gone.
std::vector<std::string_view> option_names()
{
    std::vector<std::string_view> names(std::begin(VALUE_OPTIONS), std::end(VALUE_OPTIONS));
    names.insert(names.end(), std::begin(FLAG_OPTIONS), std::end(FLAG_OPTIONS));
    return names;
}

std::vector<std::string> option_notes(const BatchOptions &o)
{
    // The value as given, in fixed notation (-100000, not -1e+05).
    const auto number = [](double value) {
        // Fixed notation can be long: the largest doubles have 309 digits before the point, and
        // the smallest have over 300 zeros after it.
        char text[400];
        // std::to_chars writes no terminating zero, so the string is built from the range up to
        // end.
        const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
        return error == std::errc() ? std::string(text, end) : std::string("?");
    };
    std::vector<std::string> notes;
    const std::string size = std::to_string(o.burst_size), cap = std::to_string(BURST_SIZE_CAP);
    // The sign is tested first because the cast below would turn -1 into 4294967295 and report it
    // as merely above the cap. A size of exactly 1000 gets no note.
    if (o.burst_size < 0)
        notes.push_back("--burst-size " + size + " is negative: the window's rule takes it as " + cap +
                        ", which is used");
    else if (uint32_t(o.burst_size) > BURST_SIZE_CAP)
        notes.push_back("--burst-size " + size + " lies above the cap of " + cap + " injections per burst: " + cap +
                        " is used");
    if (o.period_rounds < 0.0)
        notes.push_back("--period " + number(o.period_rounds) +
                        " is negative: every burst interval drawn below 0 is taken as 0 (the next burst follows at once)");
    if (o.deviance_rounds < 0.0)
        notes.push_back("--deviance " + number(o.deviance_rounds) + " is negative: it spreads the burst intervals as " +
                        number(-o.deviance_rounds) + " does (each draw mirrored about the period)");
    if (o.burst_length_slots < 0.0)
        notes.push_back("--burst-length " + number(o.burst_length_slots) +
                        " is negative: taken as 0 (all injections of a burst at one time)");
    return notes;
}

namespace {

// The scenario commands from the reader's table, wrapped under the option
// at the column of the option texts.
std::string scenario_help()
{
    // 22 spaces bring the text to the column where the descriptions in usage_text begin; the two
    // must move together.
    const std::string indent(22, ' ');
    std::string text, line = indent + "(lines 'at TIME COMMAND', COMMAND one of";
    const auto commands = scenario_commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        // Each item carries its own leading space and its comma; the last one closes the
        // parenthesis opened in the first line.
        const std::string item = " " + scenario_command_form(commands[i]) + (i + 1 < commands.size() ? "," : ")");
        // Lines hold at most 79 characters where the items allow it: a line of 70 and an item of
        // 10 would make 80, so the item starts a new line. An item is not split, however long.
        if (line.size() + item.size() > 79) {
            text += line + "\n";
            // The indent already separates the item from the margin, so its leading space is
            // dropped.
            line = indent + item.substr(1);
        } else {
            line += item;
        }
    }
    return text + line + "\n";
}

} // namespace

const char *usage_text()
{
    // Built on the first call and kept for the life of the program, which is what keeps the
    // returned pointer valid.
    static const std::string text = std::string("usage: tolvane-batch [options]\n"
           "Runs the cluster of the current directory (tolvaneconf.txt, clkdrift.txt,\n"
           "medlNN.txt) without a window and prints the window's results.\n"
           "  --time S            simulated seconds to run (10)\n"
           "  --faults on|off     Enable Fault Injection (on)\n"
           "  --target N          Target Node (0)\n"
           "  --areas LIST        comma list of status, control, message, registers, or none\n"
           "                      (status,control,message)\n"
           "  --period R          Stream Period [rounds] (4)\n"
           "  --deviance R        Stream Deviance [rounds] (0.5)\n"
           "  --burst-length S    Burst Length [slots] (1)\n"
           "  --burst-size B      Burst size [bits], at most 1000 (100)\n"
           "  --effect E          clear, set or flip (flip)\n"
           "  --limit F           stop when Fall reaches F, 0 = no limit (100000)\n"
           "  --seed N            seed of the fault injector's random stream, 1..4294967295\n"
           "                      (111, the window's)\n"
           "  --scenario FILE     run the timed commands of a scenario file\n") +
        scenario_help() +
           "  --json FILE         write the final state as JSON, - = stdout\n"
           "  --measurements      add the protocol's figures (start-up, clock precision,\n"
           "                      corrections, restarts, reintegrations, frames)\n"
           "  --vcd FILE          write a waveform timeline (VCD, nanoseconds), - = stdout\n"
           "  --vcd-from S, --vcd-to S\n"
           "                      only the changes between these simulated seconds\n"
           "                      (0 .. the end of the run)\n"
           "  --observe FILE      write the observation log: message data at the end of\n"
           "                      every instant, the final state digest (as tolvane-scan\n"
           "                      judges experiments), - = stdout\n"
           "  --progress, --no-progress\n"
           "                      progress bar on stderr (on when stderr is a terminal)\n"
           "  --version           print the version and exit\n"
           "  -h, --help          print this text and exit\n"
           "Exit status: 0 run completed, 1 tolvaneconf.txt missing or unusable, the\n"
           "cluster cannot be assembled or the scenario refused, 2 bad usage (also an output\n"
           "FILE that must not or cannot be written), 3 a kernel error or stalled simulated\n"
           "time stopped the run, or an output could not be written.\n";
    return text.c_str();
}

// The result can be given back to --areas: parse_areas reads both the comma list and "none".
std::string areas_text(TargetAreas areas)
{
    std::string text;
    const auto add = [&text](bool on, const char *name) {
        if (!on) return;
        if (!text.empty()) text += ',';
        text += name;
    };
    add(areas.status, "status");
    add(areas.control, "control");
    add(areas.message, "message");
    add(areas.registers, "registers");
    return text.empty() ? "none" : text;
}

// The bound keeps a code outside the table from indexing past its end.
const char *effect_text(uint8_t effect) { return effect < 3 ? EFFECT_NAMES[effect] : "?"; }

// With 4 nodes a round has 4 slots, so a period of 4 rounds is 4 x 4 x 250 = 4000 time units and a
// deviance of 0.5 rounds is 500. The sign is kept.
double rounds_to_time_units(double rounds, uint32_t node_count)
{
    return rounds * double(node_count) * SLOT_TIME_UNITS;
}

double slots_to_time_units(double slots) { return slots * SLOT_TIME_UNITS; }

// Limits the product of size and bits, not the size alone. With 4 bits per injection, 300 gives
// 1200, which is above 1000, so the result is 1000 / 4 = 250; 200 gives 800 and stays 200. The
// division rounds down: with 3 bits, 400 becomes 333.
uint32_t capped_burst_size(int32_t value, uint32_t bits_per_injection)
{
    const uint32_t b = bits_per_injection;
    // The product is taken as an unsigned number, so a negative entry is a
    // huge one and gets the cap.
    if (uint32_t(value) * b > BURST_SIZE_CAP) return b == 0 ? BURST_SIZE_CAP : BURST_SIZE_CAP / b;
    return uint32_t(value);
}

// Only the message mask depends on the cluster's shape. The table is still not tied to a node
// afterwards; apply_options does that.
void build_fault_targets(FaultTargets *t, uint32_t node_count, uint32_t data_size)
{
    build_status_mask(&t->status_mask);
    build_control_mask(&t->control_mask);
    build_message_mask(&t->message_mask, node_count, data_size);
    build_register_mask(&t->register_mask);
    init_target_table(t->table, &t->status_mask, &t->control_mask, &t->message_mask, &t->register_mask);
}

// `n` must be the node count of the thread's own cluster, since it sets the length of a round in
// the period and deviance. *t must already have been through build_fault_targets.
void apply_options(TTolvaneThread *thread, FaultTargets *t, const BatchOptions &o, uint32_t n)
{
    target_node = o.target;
    bind_cluster_targets(t->table, &thread->ClusterRecord(), o.target);
    thread->FStepLength = 0.0;
    // The weights go into the table before the table is handed to the thread in the next step.
    set_target_weights(t->table, o.areas);
    thread->SetFaultTargets(t->table, TARGET_TABLE_SIZE);
    thread->effect = o.effect;
    // At start-up the window first applies the cap alone, then the rule.
    const uint32_t b = thread->bits_per_injection;
    // This value lasts only until the rule below overwrites it. For a size of 300 and 4 bits per
    // injection it is 300 here and 250 afterwards.
    thread->burst_size = uint32_t(o.burst_size) > BURST_SIZE_CAP ? BURST_SIZE_CAP : uint32_t(o.burst_size);
    thread->stream_period = rounds_to_time_units(o.period_rounds, n);
    thread->stream_deviance = rounds_to_time_units(o.deviance_rounds, n);
    thread->enabled = o.faults ? 1u : 0u;
    thread->burst_size = capped_burst_size(o.burst_size, b);
    thread->burst_length = slots_to_time_units(o.burst_length_slots);
    thread->SetFaultSeed(o.seed);
    // The time goes over in microseconds, so 10 s become 1e7. The cast of the limit keeps its
    // value because take_option refuses negative ones.
    thread->SetStopCondition(o.time_s * MICROSECONDS_PER_SECOND, uint32_t(o.limit));
}
