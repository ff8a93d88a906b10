// tolvane-batch end to end: medlforge writes the files into a temporary
// directory, tolvane-batch runs there; exit status and output are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/tests/scenario.h"

namespace {

// The first line of `text` that begins with `start`.
std::string line_with(const std::string &text, const std::string &start)
{
    // Matching is at column 0, so an indented line is passed over. A missing line and an empty one
    // both come back as "", and callers that test the text for a part then fail with an empty line
    // in their message.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// The value after a caption of the text result ("Fall:", "count", ...).
std::string caption_value(const std::string &text, const std::string &caption)
{
    // A caption that is missing and one with no value both give "". With only blanks after the
    // caption, find_first_not_of returns npos and erase(0, npos) clears the string. "Fall:   0"
    // with the caption "Fall:" gives "0".
    const std::string line = line_with(text, caption);
    if (line.empty()) return "";
    std::string value = line.substr(caption.size());
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// `text` with the value of the line "<old>\t<name>" set to `value` (a
// hand-edited MEDL file).
std::string with_value(const std::string &text, const std::string &old_line, const char *value)
{
    // The search is not tied to the start of a line, so old_line has to hold the whole old value.
    // If nothing matches, the text comes back unchanged and the case that wanted damage fails
    // later, because the run then sees a good table.
    const size_t at = text.find(old_line);
    if (at == std::string::npos) return text;
    std::string edited = text.substr(0, at);
    edited.append(value);
    // The rest is taken from the tab on, so the field name stays. For
    // "800\tcontroller_cfg_params.tdma_round_length" the tab is at index 3: the three digits are
    // dropped and "0" stands before the tab.
    edited.append(text, at + old_line.find('\t'), std::string::npos);
    return edited;
}

// ---- damaged inputs and refused settings -------------------------------------------------
// Each case spoils the default cluster and runs the real programs: the run
// ends at once with the status and a message that names the file or option
// and the value; `check` looks at the files afterwards.
struct RefusalCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // Runs after default_cluster() has filled the folder and before the batch starts. An empty
    // function leaves the cluster intact, for cases where the command line alone is at fault.
    std::function<void(const Scenario &)> prepare;
    std::vector<std::string> args;
    // In the table, 1 stands for an input file that cannot be used, 2 for an option or output
    // target that is refused, and 3 for a simulation that started and stopped.
    int status;
    // Searched as a part of standard error, so a case may quote just the piece that matters to it.
    const char *err_contains;
    // The default lets a row end after err_contains when the files need no look afterwards.
    std::function<void(const Scenario &)> check = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

std::function<void(const Scenario &)> put(const char *name, std::string text)
{
    // The text is captured by value because the function runs long after the call that made it.
    // The name is kept as a pointer, so it must be a string literal or live as long as the table.
    return [name, text](const Scenario &s) { s.put(name, text); };
}

std::function<void(const Scenario &)> drift_of_node_1(const char *value)
{
    return put("clkdrift.txt", std::string("0\n") + value + "\n0\n0\n");
}

// The file still holds what medlforge wrote.
std::function<void(const Scenario &)> still_a_medl_file(const char *name)
{
    return [name](const Scenario &s) { EXPECT_EQ(s.read(name).rfind("#\n# Tolvane", 0), 0u) << name; };
}

// A 1 followed by 400 zeros is 1e400, beyond the largest double of about 1.8e308, so the count is
// expected to read as inf. It must be defined above refusal_cases: objects in one source file are
// initialised in order, and the table uses it.
const std::string zeros400(400, '0');

// `name` becomes a FIFO that no process writes.
std::function<void(const Scenario &)> fifo(const char *name)
{
    // Opening a FIFO for reading normally blocks until a writer comes. A program that opened it
    // without looking at the file type would hang here instead of giving its message.
    return [name](const Scenario &s) {
        // mkfifo fails with EEXIST when the name is taken, so the old file has to go first.
        s.remove(name);
        ASSERT_EQ(mkfifo((s.path() / name).c_str(), 0644), 0);
    };
}

// `name` becomes a link to a character device 1,minor made in the folder
// (5: one that reads zeros for ever).
std::function<void(const Scenario &)> link_to_device(const char *name, unsigned minor)
{
    return [name, minor](const Scenario &s) {
        s.remove(name);
        // The device gets a name of its own and the input name is a link to it, so the case also
        // shows that the file type is judged behind the link.
        const std::string device = (s.path() / "device").string();
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
        // The target is relative, so it is resolved from the folder that holds the link and not
        // from the test's working directory.
        std::filesystem::create_symlink("device", s.path() / name);
    };
}

// The default cluster has nodes 0 to 3, so 4 is the first target refused. N-frames carry dafla + 1
// data bytes: 3 stands for 4 bytes and 15 for 16. The huge data_size rows expect the number
// unshortened in the message; cut to 16 bits, 65536 would read as 0. Drift -1 tests the excluded
// end of its range.
const RefusalCase refusal_cases[] = {
    {"unknown_option", {}, {"--speed", "3"}, 2, "unknown option --speed"},
    {"time_not_a_number", {}, {"--time", "ten"}, 2, "--time"},
    {"negative_time", {}, {"--time=-1"}, 2, "--time"},
    {"bad_effect", {}, {"--effect", "toggle"}, 2, "--effect"},
    {"bad_area", {}, {"--areas", "status,cpu"}, 2, "--areas"},
    {"missing_value", {}, {"--period"}, 2, "needs a value"},
    {"target_outside_cluster", {}, {"--target", "4"}, 2, "--target"},
    {"medl_missing", [](const Scenario &s) { s.remove("medl02.txt"); }, {"--time", "0.01"}, 1,
     "medl02.txt: the file cannot be opened"},
    {"drift_missing", [](const Scenario &s) { s.remove("clkdrift.txt"); }, {}, 1,
     "clkdrift.txt: the file cannot be opened: No such file or directory"},
    {"drift_short", put("clkdrift.txt", "0\n0\n"), {}, 1, "clkdrift.txt: no number for node 2"},
    {"drift_word", put("clkdrift.txt", "0\n0\nslow\n0\n"), {}, 1, "clkdrift.txt: line 3: 'slow' is not a number (node 2)"},
    {"drift_nan", drift_of_node_1("nan"), {}, 1, "clkdrift.txt: line 2: drift 'nan' lies outside -1 < drift <= 1000"},
    {"drift_inf", drift_of_node_1("inf"), {}, 1, "clkdrift.txt: line 2: drift 'inf' lies outside"},
    {"drift_minus_inf", drift_of_node_1("-inf"), {}, 1, "clkdrift.txt: line 2: drift '-inf' lies outside"},
    {"drift_1e308", drift_of_node_1("1e308"), {}, 1, "clkdrift.txt: line 2: drift '1e308' lies outside"},
    {"drift_1e10", drift_of_node_1("1e10"), {}, 1, "clkdrift.txt: line 2: drift '1e10' lies outside"},
    {"drift_minus_1", drift_of_node_1("-1"), {}, 1, "clkdrift.txt: line 2: drift '-1' lies outside"},
    {"drift_minus_2", drift_of_node_1("-2"), {}, 1, "clkdrift.txt: line 2: drift '-2' lies outside"},
    {"node_count_above_64", put("tolvaneconf.txt", "node_count 100\n"), {}, 1,
     "tolvaneconf.txt: node_count 100 lies outside 0..64"},
    {"files_of_two_schedules", [](const Scenario &s) {
         // The six-node set is made first and one file of it kept, because the next medlforge call
         // writes medl03.txt anew. The rounds differ as 6 slots of 200 against 4 slots of 200:
         // 1200 and 800.
         s.default_cluster(6);
         const std::string six = s.read("medl03.txt");
         s.medlforge({"n4"});
         s.put("medl03.txt", six); // left from the six-node set
         // default_cluster(6) leaves a node_count of 6. Setting it back to 4 makes the
         // configuration fit the new schedule, so medl03.txt is the one thing that does not
         // belong.
         s.put("tolvaneconf.txt", "node_count 4\ndata_size 4\n");
     },
     {}, 1, "medl03.txt and medl00.txt belong to different schedules: controller_cfg_params.tdma_round_length 1200 against 800"},
    {"one_node_twice", [](const Scenario &s) { s.put("medl02.txt", s.read("medl00.txt")); }, {}, 1,
     "medl02.txt and medl00.txt name the same node (role_list.logical_name.slot_position 0)"},
    {"hand_edited_round_length_zero",
     [](const Scenario &s) {
         // The old value 800 is part of the search key. If medlforge's default round length
         // changes, this key has to change with it, or the file is written back unedited.
         s.put("medl03.txt", with_value(s.read("medl03.txt"), "800\tcontroller_cfg_params.tdma_round_length", "0"));
     },
     {}, 1, "medl03.txt: the table cannot run: controller_cfg_params.tdma_round_length is 0"},
    {"hand_edited_short_slot",
     [](const Scenario &s) {
         // One slot entry of one node is shortened, which leaves the other three files as
         // generated. The 200 is the default slot length; 120 lies under the 140 macroticks that
         // seen_cases quotes as the least for frames of 80 bits.
         s.put("medl01.txt", with_value(s.read("medl01.txt"), "200\tslot_control_entry[5].sru_slot_duration", "120"));
     },
     {}, 1, "medl01.txt: the table cannot run: slot_control_entry[5].sru_slot_duration 120 is too short"},
    {"node_count_overflows", put("tolvaneconf.txt", "node_count 1" + zeros400 + "\n"), {}, 1,
     "tolvaneconf.txt: node_count inf lies outside 0..64"},
    {"configuration_missing", [](const Scenario &s) { s.remove("tolvaneconf.txt"); }, {}, 1,
     "tolvaneconf.txt: the file cannot be opened: No such file or directory"},
    {"configuration_empty", put("tolvaneconf.txt", ""), {}, 1, "tolvaneconf.txt: the file is empty"},
    {"configuration_directory",
     [](const Scenario &s) {
         // On Linux a directory can be opened for reading, and it is the read that fails with
         // EISDIR. That is why this case expects "cannot be read" while the missing file expects
         // "cannot be opened".
         s.remove("tolvaneconf.txt");
         std::filesystem::create_directory(s.path() / "tolvaneconf.txt");
     },
     {}, 1, "tolvaneconf.txt: the file cannot be read: Is a directory"},
    {"configuration_link_loop",
     [](const Scenario &s) {
         // The link points to itself, so following it ends with ELOOP at the open, before anything
         // is read.
         s.remove("tolvaneconf.txt");
         std::filesystem::create_symlink("tolvaneconf.txt", s.path() / "tolvaneconf.txt");
     },
     {}, 1, "tolvaneconf.txt: the file cannot be opened: Too many levels of symbolic links"},
    {"configuration_without_node_count", put("tolvaneconf.txt", "data_size 4\n"), {}, 1,
     "tolvaneconf.txt: the file sets no node_count"},
    {"node_count_double_sign", put("tolvaneconf.txt", "node_count --4\ndata_size 4\n"), {}, 1,
     "tolvaneconf.txt: the file sets no node_count"},
    {"no_node", put("tolvaneconf.txt", "node_count 0\n"), {}, 1,
     "tolvaneconf.txt: node_count 0 gives no node to run (at least 1 is needed)"},
    {"no_node_minus_zero", put("tolvaneconf.txt", "node_count -0\n"), {}, 1, "node_count -0 gives no node to run"},
    {"no_node_tiny", put("tolvaneconf.txt", "node_count 1e-300\n"), {}, 1, "node_count 0 gives no node to run"},
    {"more_nodes_than_the_schedule", [](const Scenario &s) {
         s.default_cluster(6);
         // medlforge leaves tolvaneconf.txt alone, so node_count stays 6 while medl00.txt now
         // describes four slots. The two leftover files make sure that the refusal does not come
         // from a missing medl04.txt.
         s.medlforge({"n4"}); // medl04.txt and medl05.txt stay from the six-node set
     },
     {}, 1, "tolvaneconf.txt: node_count 6, but the schedule of medl00.txt has slots for 4 nodes"},
    {"data_size_below_the_frames", [](const Scenario &s) { s.default_cluster(4, 16); s.put("tolvaneconf.txt", "node_count 4\ndata_size 4\n"); }, {}, 1,
     "medl00.txt: mode_address_entry[2][0].dafla 15 gives N-frames of 16 data bytes, but tolvaneconf.txt sets data_size 4"},
    {"data_size_above_the_frames", put("tolvaneconf.txt", "node_count 4\ndata_size 16\n"), {}, 1,
     "dafla 3 gives N-frames of 4 data bytes, but tolvaneconf.txt sets data_size 16"},
    {"data_size_65536", put("tolvaneconf.txt", "node_count 4\ndata_size 65536\n"), {}, 1, "sets data_size 65536"},
    {"data_size_2147483647", put("tolvaneconf.txt", "node_count 4\ndata_size 2147483647\n"), {}, 1, "sets data_size 2147483647"},
    {"data_size_4294967295", put("tolvaneconf.txt", "node_count 4\ndata_size 4294967295\n"), {}, 1, "sets data_size 4294967295"},
    {"medl_file_is_a_device", link_to_device("medl02.txt", 5), {}, 1,
     "medl02.txt: the file is not a regular file (a FIFO, a device or a directory)"},
    {"medl_file_is_a_fifo", fifo("medl01.txt"), {}, 1, "medl01.txt: the file is not a regular file"},
    {"medl_file_one_long_line", put("medl01.txt", std::string(1 << 20, '1')), {}, 1,
     "medl01.txt: line 1: the file cannot be read completely, or a line is longer than 1023 characters"},
    {"drift_file_is_a_device", link_to_device("clkdrift.txt", 5), {}, 1,
     "clkdrift.txt: the file cannot be read: it is a character device, not a regular file"},
    {"drift_file_is_a_fifo", fifo("clkdrift.txt"), {}, 1, "clkdrift.txt: the file cannot be read: it is a FIFO, not a regular file"},
    {"configuration_is_a_fifo", fifo("tolvaneconf.txt"), {}, 1, "tolvaneconf.txt: the file cannot be read: it is a FIFO"},
    {"scenario_is_a_device", link_to_device("scenario.txt", 5), {"--scenario", "scenario.txt"}, 1,
     "scenario.txt: the file cannot be read: it is a character device, not a regular file"},
    {"scenario_is_a_fifo", fifo("scenario.txt"), {"--scenario", "scenario.txt"}, 1,
     "scenario.txt: the file cannot be read: it is a FIFO, not a regular file"},
    {"stalled_time", {}, {"--period", "-4", "--burst-length", "0"}, 3,
     "the simulation stopped: Simulated time stood still at 0.001000 s (1000 us) for 100000 steps in a row; the last step "
     "activated process \"Fault Injector\""},
    {"json_over_a_medl_file", {}, {"--json", "medl00.txt"}, 2,
     "cannot write --json medl00.txt: it is medl00.txt, one of the run's own input files",
     still_a_medl_file("medl00.txt")},
    {"json_over_a_medl_file_by_another_name", {}, {"--json", "./medl03.txt"}, 2, "it is medl03.txt, one of the run's",
     still_a_medl_file("medl03.txt")},
    {"json_over_the_drift_file", {}, {"--json", "clkdrift.txt"}, 2, "it is clkdrift.txt, one of the run's",
     [](const Scenario &s) { EXPECT_EQ(s.read("clkdrift.txt"), "0\n0\n0\n0\n"); }},
    {"json_over_the_configuration", {}, {"--json", "tolvaneconf.txt"}, 2, "it is tolvaneconf.txt, one of the run's"},
    {"json_into_a_directory", {}, {"--json", "."}, 2, "cannot write --json .: it is a directory"},
    {"json_into_a_missing_directory", {}, {"--json", "no/such/dir/run.json"}, 2,
     "cannot write --json no/such/dir/run.json: no file can be made in no/such/dir: No such file or directory"},
    {"waveform_over_a_medl_file", {}, {"--vcd", "medl01.txt"}, 2,
     "cannot write --vcd medl01.txt: it is medl01.txt, one of the run's own input files",
     still_a_medl_file("medl01.txt")},
    {"waveform_and_json_in_one_file", {}, {"--vcd", "run.out", "--json", "run.out"}, 2,
     "cannot write --vcd run.out: it is also the --json file"},
    {"waveform_and_json_to_stdout", {}, {"--vcd", "-", "--json", "-"}, 2,
     "--json - and --vcd - would both go to the standard output"},
    {"json_over_the_scenario", put("scenario.txt", "at 10 ms stop\n"), {"--scenario", "scenario.txt", "--json", "scenario.txt"}, 2,
     "cannot write --json scenario.txt: it is scenario.txt, one of the run's own input files"},
    {"json_through_a_link_onto_a_medl_file", [](const Scenario &s) { std::filesystem::create_symlink("medl02.txt", s.path() / "out.json"); },
     {"--json", "out.json"}, 2, "cannot write --json out.json: it is medl02.txt, one of the run's own input files",
     still_a_medl_file("medl02.txt")},
    {"waveform_through_a_link_onto_the_json", [](const Scenario &s) { std::filesystem::create_symlink("run.json", s.path() / "run.vcd"); },
     {"--json", "run.json", "--vcd", "run.vcd"}, 2, "cannot write --vcd run.vcd: it is also the --json file"},
};

// The fixture adds nothing of its own; it ties the parameter type to TEST_P, so that the table can
// be fed in below.
class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, StatusAndReason)
{
    NEED_GENERATOR();
    const RefusalCase &c = GetParam();
    // A new folder per case keeps the damage done by one row away from the others.
    Scenario s;
    s.default_cluster();
    // Calling an empty std::function throws std::bad_function_call, and many rows have no prepare
    // step.
    if (c.prepare) c.prepare(s);
    const Outcome o = s.batch(c.args);
    // Standard error is added to the failure text, as the reason for a wrong status is usually
    // found there.
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    // A refused run, and the stalled one too, must leave standard output empty, so that a reader
    // of a pipe gets no half result.
    EXPECT_EQ(o.out, "");
    if (c.check) c.check(s);
}

// The generator puts the row's name in the test name, so one case can be picked with a filter such
// as *Refusal*drift_nan. The default would be a bare index that shifts whenever a row is inserted.
INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Values the window's rules turn into others: the run goes on with them and
// says on stderr what is used.
struct NoteCase {
    // The option first, then its value: PrintTo reads elements 0 and 1, so a case needs at least
    // these two.
    std::vector<std::string> args;
    // The text that must follow the program's name on standard error.
    const char *note;
};

void PrintTo(const NoteCase &c, std::ostream *os) { *os << c.args[0] << " " << c.args[1]; }

class OptionNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(OptionNote, TheRunSaysWhatIsUsed)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // GetParam() returns a const reference, so the arguments are copied before the time is added.
    // The 0.01 s keep the run short, as the note does not depend on its length.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--time", "0.01"});
    const Outcome o = s.batch(args);
    // Status 0 is what separates these values from the refusal cases: the run goes on and only
    // tells what it put in their place.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(std::string("tolvane-batch: ") + GetParam().note), std::string::npos) << o.err;
}

// The two burst sizes end at the same number by different rules: 5000 is cut to the cap of 1000,
// and -3 is replaced by 1000 rather than by 0. With no name generator the cases are called 0 to 4,
// and PrintTo shows which option each one is.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionNote,
    ::testing::Values(NoteCase{{"--burst-size", "5000"}, "--burst-size 5000 lies above the cap of 1000 injections per burst: 1000 is used"},
                      NoteCase{{"--burst-size", "-3"}, "--burst-size -3 is negative: the window's rule takes it as 1000"},
                      NoteCase{{"--period", "-4"}, "--period -4 is negative: every burst interval drawn below 0 is taken as 0"},
                      NoteCase{{"--deviance", "-0.5"}, "--deviance -0.5 is negative: it spreads the burst intervals as 0.5 does"},
                      NoteCase{{"--burst-length", "-1"}, "--burst-length -1 is negative: taken as 0"}));

TEST(Batch, ValuesWithinTheRulesGiveNoNote)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // These are the edges of the rules: 1000 is the cap itself and 0 is not negative. A comparison
    // off by one, such as >= for >, would bring up a note here.
    const Outcome o = s.batch({"--burst-size", "1000", "--period", "0.1", "--deviance", "0", "--burst-length", "0",
                               "--time", "0.01"});
    EXPECT_EQ(o.status, 0) << o.err;
    // Standard error must be wholly empty. Looking for the known notes would let a new, unwanted
    // message pass.
    EXPECT_EQ(o.err, "");
}

// ---- outputs that cannot be written ---------------------------------------------------------
TEST(Batch, AFullStandardOutputFailsTheRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // On Linux /dev/full can be opened but fails writes with ENOSPC. Output held in a buffer meets
    // that error only when it is flushed, so a program that does not check the final flush would
    // end with status 0.
    const Scenario::How full{"/dev/full"};
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--time", "0.01"}, "cannot write the result text to the standard output: No space left on device"},
        {{"--time", "0.01", "--json", "-"}, "cannot write --json -: No space left on device"},
        {{"--help"}, "cannot write the standard output: No space left on device"},
        {{"--version"}, "cannot write the standard output: No space left on device"},
    };
    for (const auto &c : cases) {
        // The last argument differs in all four cases ("0.01", "-", "--help", "--version"), so it
        // is enough to label a failure.
        SCOPED_TRACE(c.args.back());
        const Outcome o = s.batch(c.args, full);
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// The outputs of a run replace the old ones only together and once
// complete: a run that fails, is killed (SIGTERM, SIGKILL), or finds the
// disk full (its own SIGXFSZ ignored, so the write fails) leaves both old
// files as they were, and no temporary file behind.
TEST(Batch, OutputsAreReplacedOnlyTogetherAndWhenComplete)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // The lambda is called at once: it makes the two old outputs and then lists the folder, so the
    // list already holds their names. A later difference can then come only from a file added or
    // lost by a run.
    const std::vector<std::string> before = [&] {
        s.put("run.json", "old\n");
        s.put("run.vcd", "old\n");
        return s.files();
    }();
    const std::vector<std::string> both = {"--json", "run.json", "--vcd", "run.vcd"};
    // Appends both output options to a case's own arguments. It takes the vector by value, so it
    // can change and return it.
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), both.begin(), both.end());
        return args;
    };
    // The runs of 100000 simulated seconds are meant to be still going when the signal comes after
    // 500 ms, and their status is expected as -1. The full-disk row asks for JSON alone, so its
    // limit of 1000 cannot strike the waveform first; the last row allows 100000 and expects the
    // waveform to hit it.
    struct {
        const char *what;
        std::vector<std::string> args;
        Scenario::How how;
        int status;
        const char *message;
    } cases[] = {
        {"stalled run", with({"--period", "-4", "--burst-length", "0"}), {}, 3, "Simulated time stood still"},
        {"terminated run", with({"--time", "100000"}), {"", 0, 500, SIGTERM}, -1, ""},
        {"killed run", with({"--time", "100000"}), {"", 0, 500, SIGKILL}, -1, ""},
        {"full disk", {"--time", "0.01", "--json", "run.json"}, {"/dev/null", 1000, 0}, 3,
         "cannot write --json run.json: File too large (an existing file is left as it was)"},
        {"disk full for the waveform", with({"--time", "1"}), {"/dev/null", 100000, 0}, 3,
         "run.vcd: the waveform could not be written: File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = s.batch(c.args, c.how);
        EXPECT_EQ(o.status, c.status) << o.err;
        // The killed runs have an empty message. Searching for "" succeeds at position 0, so for
        // them this line accepts whatever is on standard error.
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(s.read("run.json"), "old\n");
        EXPECT_EQ(s.read("run.vcd"), "old\n");
        // Comparing the full list catches a temporary file under whatever name. The cases share
        // one folder, so a leftover would also make the later ones fail.
        EXPECT_EQ(s.files(), before);
    }
    // The counter-check in the same folder: a run that succeeds does replace both files. Without
    // it, a program that wrote no outputs at all could pass the comparisons above. The list stays
    // equal because both names existed before.
    const Outcome o = s.batch(with({"--time", "0.01"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(s.read("run.json").front(), '{');
    EXPECT_EQ(s.read("run.vcd").rfind("$version", 0), 0u);
    EXPECT_EQ(s.files(), before);
}

// Every kind of target: a link is written through (the link stays), a
// device or a FIFO straight into (it stays what it is), "-" is the
// standard output; a device that fails a write fails the run, and the
// run's other output keeps its old content.
TEST(Batch, OutputsGoWhereTheirNamesLead)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const auto at = [&](const char *name) { return s.path() / name; };
    // Major number 1 holds the memory devices on Linux: minor 3 is the null device and minor 7 the
    // full one. They are made inside the folder so that a run which wrongly replaced its target
    // would destroy a copy and not the system's device.
    const auto device = [&](const char *name, unsigned minor) {
        return mknod(at(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
    };
    // Making device nodes needs a privilege that an ordinary user lacks. The skip stands in the
    // test body itself, so it ends the whole test.
    if (!device("null", 3) || !device("full", 7)) GTEST_SKIP() << "mknod: " << std::strerror(errno);
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
    s.put("real.json", "old\n");
    std::filesystem::create_symlink("real.json", at("link.json"));
    // new.vcd does not exist yet. The run has to create the file the link names and must not put a
    // regular file in the place of the link.
    std::filesystem::create_symlink("new.vcd", at("dangling.vcd"));
    s.put("run.vcd", "old\n");

    Outcome o = s.batch({"--time", "0.01", "--json", "link.json", "--vcd", "dangling.vcd"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::filesystem::is_symlink(at("link.json")));
    EXPECT_TRUE(std::filesystem::is_symlink(at("dangling.vcd")));
    EXPECT_EQ(s.read("real.json").front(), '{');
    EXPECT_EQ(s.read("new.vcd").rfind("$version", 0), 0u);

    o = s.batch({"--time", "0.01", "--json", "null", "--vcd", "run.vcd"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::filesystem::is_character_file(at("null")));
    EXPECT_EQ(s.read("run.vcd").rfind("$version", 0), 0u);
    // The run before replaced this file. The old content is restored so that the next run, which
    // fails, has something to preserve.
    s.put("run.vcd", "old\n");

    o = s.batch({"--time", "0.01", "--json", "full", "--vcd", "run.vcd"});
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("cannot write --json full: No space left on device"), std::string::npos) << o.err;
    EXPECT_TRUE(std::filesystem::is_character_file(at("full")));
    // The waveform could be written in full, yet it must not take effect because the JSON output
    // failed.
    EXPECT_EQ(s.read("run.vcd"), "old\n");

    std::string piped;
    // The reader has to run beside the batch: opening a FIFO blocks until both ends are there.
    // Read in this thread, before or after the run, the test would hang.
    std::thread reader([&] { piped = s.read("pipe"); });
    o = s.batch({"--time", "0.01", "--vcd", "pipe"});
    // The join comes before piped is looked at, since the thread writes that string. It returns
    // once the reader has met the end of the data.
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::filesystem::is_fifo(at("pipe")));
    EXPECT_EQ(piped.rfind("$version", 0), 0u);
    EXPECT_NE(piped.find("$enddefinitions"), std::string::npos);

    const Outcome dump = s.batch({"--time", "0.01", "--vcd", "-"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    // Two separate runs with the same settings must give the same bytes. This proves that the FIFO
    // lost nothing and also forbids anything that varies between runs, such as the time of day, in
    // the waveform.
    EXPECT_EQ(dump.out, piped);
    // With the waveform on standard output the result text has to move to standard error, or it
    // would be mixed into the dump.
    EXPECT_EQ(dump.err.rfind("Simulation Time", 0), 0u) << dump.err;
    // The list is written in sorted order. It shows that the links, devices and FIFO kept their
    // names, that new.vcd came into being and that no temporary file stayed.
    EXPECT_EQ(s.files(), (std::vector<std::string>{"clkdrift.txt", "dangling.vcd", "full", "link.json", "medl00.txt",
                                                    "medl01.txt", "medl02.txt", "medl03.txt", "new.vcd", "null", "pipe",
                                                    "real.json", "run.vcd", "tolvaneconf.txt"}));
}

TEST(Batch, HelpPrintsUsage)
{
    // The folder is left empty on purpose: the help text must come without any cluster files, so
    // the generator is not needed either.
    Scenario s;
    const Outcome o = s.batch({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("usage: tolvane-batch", 0), 0u) << o.out;
}

// ---- runs -----------------------------------------------------------------------------
TEST(Batch, WithoutFaultsTheClusterRunsInApplicationMode)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // The result text stays on standard output because the JSON goes to a file. This lets the test
    // compare both forms of one run.
    const Outcome o = s.batch({"--faults", "off", "--time", "1", "--json", "run.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string json = s.read("run.json");
    EXPECT_EQ(json_value(json, "fall_count"), "0");
    EXPECT_EQ(json_value(json, "injections"), "0");
    EXPECT_EQ(caption_value(o.out, "Fall:"), "0");
    for (const char *node : {"CONT00", "CONT01", "CONT02", "CONT03"}) {
        const std::string line = line_with(o.out, node);
        EXPECT_NE(line.find("APPLICATION"), std::string::npos) << line;
        // One digit per node: 1111 means that this node counts all four as members, itself
        // included.
        EXPECT_NE(line.find("membership 1111"), std::string::npos) << line;
        const size_t at = json.find("\"name\": \"" + std::string(node) + "\"");
        ASSERT_NE(at, std::string::npos);
        // The text is cut at the node's name first, so the first state_name found after it is that
        // of this node.
        EXPECT_EQ(json_value(json.substr(at), "state_name"), "\"APPLICATION\"");
        // The search ends at the next closing brace. Otherwise the membership of a later node
        // could stand in for a missing one. This relies on there being no nested object between
        // the name and the membership.
        EXPECT_NE(json.substr(at, json.find('}', at) - at).find("\"membership\": [1, 1, 1, 1]"), std::string::npos);
    }
    // The value is in microseconds, so 1e6 is the requested second. A run may end slightly after
    // it but not before.
    EXPECT_GE(std::stod(json_value(json, "sim_time_us")), 1e6);
}

TEST(Batch, DefaultFaultsMakeFallsAndReintegrationsRepeatably)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome first = s.batch({"--time", "20", "--json", "-"});
    const Outcome second = s.batch({"--time", "20", "--json", "-"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    // With the JSON on stdout the captions go to stderr.
    const double success = std::stod(caption_value(first.err, "Succesfull %:"));
    // Both ends are excluded: 0 or 100 would mean that the falls, or the successes, did not occur,
    // and then the run would show little about either.
    EXPECT_GT(success, 0.0);
    EXPECT_LT(success, 100.0);
    EXPECT_GT(std::stoul(json_value(first.out, "fall_count")), 0u);
    EXPECT_GT(std::stoul(json_value(first.out, "reint_count")), 0u);
    EXPECT_EQ(first.out.front(), '{');
    // The wall-clock time is the one part allowed to differ, so it is taken out of both texts
    // before they are compared byte for byte.
    EXPECT_EQ(without_wall_seconds(first.out), without_wall_seconds(second.out));
    // Proves that the helper really removed something. If the field were renamed, this line would
    // point to the helper.
    EXPECT_NE(without_wall_seconds(first.out), first.out);
}

TEST(Batch, FaultLimitStopsTheRun)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch({"--limit", "3", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Exactly 3, not at least 3: the run must stop at the fall that reaches the limit.
    EXPECT_EQ(json_value(o.out, "fall_count"), "3");
    EXPECT_EQ(json_value(o.out, "stopped_by"), "\"limit\"");
    // Ending before 10 simulated seconds, together with stopped_by, shows that the limit cut the
    // run short.
    EXPECT_LT(std::stod(json_value(o.out, "sim_time_us")), 10e6);
}

// The seed changes only the fault injector's draws: the default one is the
// window's run, another one another trajectory, and each repeats.
TEST(Batch, SeedSelectsTheInjectorsStream)
{
    NEED_GENERATOR();
    Scenario s;
    s.default_cluster();
    // Returns the JSON from standard output. The status check does not stop the test, so after a
    // failed run the comparisons below work on whatever was printed.
    const auto run = [&s](std::vector<std::string> args) {
        args.insert(args.end(), {"--time", "0.5", "--json", "-"});
        const Outcome o = s.batch(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    const std::string plain = run({});
    const std::string default_seed = run({"--seed", "111"});
    const std::string other = run({"--seed", "7"});
    EXPECT_EQ(json_value(plain, "seed"), "111");
    EXPECT_EQ(json_value(other, "seed"), "7");
    // Giving the default seed explicitly must not alter the course. Fingerprints are compared here
    // because they stand for the simulated trajectory.
    EXPECT_EQ(json_value(plain, "fingerprint"), json_value(default_seed, "fingerprint"));
    EXPECT_NE(json_value(plain, "fingerprint"), json_value(other, "fingerprint"));
    // A repeat with a seed other than the default, so that repeatability is not shown for 111
    // alone.
    EXPECT_EQ(without_wall_seconds(other), without_wall_seconds(run({"--seed", "7"})));
}

// The trajectory of the default cluster is pinned: any change of the
// simulated behaviour changes this fingerprint. When a change is intended,
// renew the fixture with batch/tests/renew-fingerprint.sh.
TEST(Batch, DefaultTrajectoryFingerprintIsPinned)
{
    NEED_GENERATOR();
    std::ifstream fixture(BATCH_FIXTURES "/default_fingerprint.txt");
    std::string key, fingerprint, steps;
    // The file is read as pairs of key and value. For an unknown key the rest of its line is
    // skipped, so the fixture can carry other lines. A missing file ends the loop at once with all
    // strings empty.
    while (fixture >> key) {
        if (key == "fingerprint") fixture >> fingerprint;
        else if (key == "steps") fixture >> steps;
        else fixture.ignore(1 << 20, '\n');
    }
    // Stops here when the fixture is missing or holds no fingerprint, which would otherwise look
    // like a changed trajectory.
    ASSERT_FALSE(fingerprint.empty()) << "no fingerprint in " BATCH_FIXTURES "/default_fingerprint.txt";
    Scenario s;
    s.default_cluster();
    const Outcome o = s.batch({"--time", "1", "--json", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    // json_value returns a string with its quotes, while the fixture holds the bare text, so the
    // quotes are added. The step count below is a number and needs none.
    EXPECT_EQ(json_value(o.out, "fingerprint"), "\"" + fingerprint + "\"")
        << "the simulated trajectory changed; if that is intended, run batch/tests/renew-fingerprint.sh";
    EXPECT_EQ(json_value(o.out, "steps"), steps);
}

} // namespace

// ---- schedules: what medlforge accepts starts -------------------------------------------
namespace schedules {

// medlforge with `args` for n nodes of d bytes; for an accepted set, the
// cluster runs max(2 s, 20 rounds) without faults and every node must be
// in APPLICATION at the end, having got there without a restart of its host.
struct Verdict {
    bool accepted = false;
    std::string forge_err;
    std::string run_text; // the text result (standard error with --json -)
    // Stays -1 for a refused set, as no run takes place.
    int status = -1;
};

Verdict forge_and_run(int n, int d, const std::vector<std::string> &args)
{
    Verdict v;
    Scenario s;
    // Both files are written by hand because n and d vary. They must agree with the n and d
    // options in args, or the batch would refuse the set for that mismatch and not for its
    // schedule.
    s.put("tolvaneconf.txt", "node_count " + std::to_string(n) + "\ndata_size " + std::to_string(d) + "\n");
    std::string drifts;
    for (int i = 0; i < n; ++i) drifts += "0\n";
    s.put("clkdrift.txt", drifts);
    const Outcome forged = s.medlforge(args);
    v.forge_err = forged.err;
    v.accepted = forged.status == 0;
    if (!v.accepted) {
        // A refusal must come before the first file is written; a half-made set could be taken for
        // a usable one.
        EXPECT_FALSE(std::ifstream(s.path() / "medl00.txt").good()) << "a refused set writes no file";
        return v;
    }
    const std::string medl = s.read("medl00.txt");
    const size_t at = medl.find("\tcontroller_cfg_params.tdma_round_length");
    // The value stands between the last newline before the tab and the tab itself. With the
    // newline at 10 and the tab at 14, substr(11, 3) yields "800".
    const double round_us = std::stod(medl.substr(medl.rfind('\n', at) + 1, at - medl.rfind('\n', at) - 1));
    // A round of 800 makes 20 rounds just 0.016 s, so 2 s are run. The 20 rounds take over once a
    // round is longer than 100000 microseconds.
    const double seconds = std::max(2.0, 20.0 * round_us / 1e6);
    const Outcome o = s.batch({"--time", std::to_string(seconds), "--faults", "off"});
    v.status = o.status;
    v.run_text = o.out;
    return v;
}

// The assertions leave just this function, and the caller goes on. With a refused set or a failed
// run there is no result text worth searching, so it stops before the loop.
void expect_started(const Verdict &v, int n, const std::string &what)
{
    ASSERT_TRUE(v.accepted) << what << ": " << v.forge_err;
    ASSERT_EQ(v.status, 0) << what;
    EXPECT_EQ(v.run_text.find("Never reached APPLICATION"), std::string::npos) << what << "\n" << v.run_text;
    for (int i = 0; i < n; ++i) {
        char name[16];
        // Two digits with a leading zero, as in the result text: node 7 is CONT07. The buffer has
        // ample room for the 64 nodes the tests go up to.
        std::snprintf(name, sizeof name, "CONT%02d", i);
        const std::string line = line_with(v.run_text, name);
        // The blanks on both sides keep a longer word that contains APPLICATION from matching.
        EXPECT_NE(line.find(" APPLICATION "), std::string::npos) << what << ": " << line;
        // The final state alone would hide a node that came up only after its host was restarted.
        EXPECT_NE(line.find("restarts 0"), std::string::npos) << what << ": " << line;
    }
}

struct SeenCase {
    const char *what;
    // Written to the configuration and drift files, while args goes to medlforge. A row may leave
    // out the n or d option when the value is 4, the default.
    int n, d;
    std::vector<std::string> args;
    const char *refusal; // part of medlforge's "Error: " line; nullptr: accepted and starts
};

// Slots come out as multiples of g: 81 with g1, 128 as 2 x 64 and 512 as 8 x 64. With 64 nodes,
// slots of 512 make a round of 32768, one more than the 32767 that fit in 15 bits. The r8 and r9
// rows stand on either side of the limit.
const SeenCase seen_cases[] = {
    {"slot of 81 macroticks", 4, 4, {"i0", "g1"}, "give slots of 81 macroticks; frames of 80 bits need at least 140"},
    {"one round a cycle, 2 nodes", 2, 4, {"n2", "r1"}, nullptr},
    {"one round a cycle, 4 nodes", 4, 4, {"r1"}, nullptr},
    {"one round a cycle, 8 nodes", 8, 4, {"n8", "r1"}, nullptr},
    {"nine rounds", 4, 4, {"r9"}, "Parameter 'r' must be at most 8"},
    {"eight rounds", 4, 4, {"r8"}, nullptr},
    {"ifg 70000", 4, 4, {"i70000"}, "give slots of 70100 macroticks, longer than the watchdog period"},
    {"granularity 8192", 4, 4, {"g8192"}, "give slots of 8192 macroticks, longer than the watchdog period"},
    {"granularity 40000", 4, 4, {"g40000"}, "longer than the watchdog period"},
    {"64 nodes, slots of 512", 64, 4, {"n64", "i350", "g64"},
     "give controller_cfg_params.tdma_round_length 32768, wider than its 15 bits"},
    {"slots of 128", 8, 4, {"n8", "d4", "r4", "i0", "g64", "l1"}, "give slots of 128 macroticks"},
    {"long slots, one round", 3, 5, {"n3", "d5", "r1", "i50", "g1000", "l0"},
     "give slots of 1000 macroticks; with crystals within +-100 ppm"},
    {"cycle shorter than the measurement task's offset", 2, 4, {"n2", "r2", "i60", "g1"}, nullptr},
    {"a single node", 1, 4, {"n1"}, "Parameter 'n' must be at least 2"},
};

void PrintTo(const SeenCase &c, std::ostream *os) { *os << c.what; }

class Seen : public ::testing::TestWithParam<SeenCase> {};

TEST_P(Seen, RefusedOrStarts)
{
    NEED_GENERATOR();
    const SeenCase &c = GetParam();
    const Verdict v = forge_and_run(c.n, c.d, c.args);
    if (c.refusal == nullptr) {
        expect_started(v, c.n, c.what);
    } else {
        // Three checks, since a crash of medlforge would also count as not accepted: the error
        // line must be there and give the expected reason.
        EXPECT_FALSE(v.accepted);
        EXPECT_EQ(v.forge_err.rfind("Error: ", 0), 0u) << v.forge_err;
        EXPECT_NE(v.forge_err.find(c.refusal), std::string::npos) << v.forge_err;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Seen, ::testing::ValuesIn(seen_cases), [](const auto &info) {
    std::string name = info.param.what;
    // GoogleTest allows only letters, digits and underscores in these names, so "nine rounds"
    // becomes nine_rounds. Two texts that differ only in punctuation would collide. The cast is
    // needed because isalnum is undefined for negative char values.
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// A seeded sample over the whole range of the options (ifg and granularity
// drawn log-uniformly, as scripts/schedule-sweep.sh does, but up to 2000 and
// 1000 so that most sets are accepted): every accepted set starts.
TEST(Schedules, ASeededSampleOfAcceptedSetsStarts)
{
    NEED_GENERATOR();
    // The output of mt19937 for a given seed is fixed by the standard, while the results of the
    // standard distributions may differ between libraries. Scaling by hand below keeps the sample
    // the same on other platforms.
    std::mt19937 random(11);
    // Both ends are included: uniform(2, 64) takes the remainder by 63 and adds 2. high must not
    // be below low.
    auto uniform = [&](uint32_t low, uint32_t high) { return low + uint32_t(random() % (high - low + 1)); };
    // The fraction lies in [0, 1), so the result lies in [1, top). A fraction of 0.5 with top 2000
    // gives about 44.7, so small values are drawn as often as large ones by order of magnitude.
    auto log_uniform = [&](double top) { return std::exp(double(random()) / 4294967296.0 * std::log(top)); };
    int accepted = 0, draws = 0;
    // The cap on draws ends the loop even if medlforge refuses everything; the count check after
    // it then fails.
    while (accepted < 6 && draws < 100) {
        ++draws;
        // The order of the draws decides which sets are tried, so moving one changes the whole
        // sample. r depends on n and keeps n x r within 512: 64 nodes get at most 8 rounds, 2
        // nodes up to 256.
        const uint32_t n = uniform(2, 64), d = uniform(1, 16), r = uniform(1, 512 / n);
        // Subtracting 1 lets the gap reach 0, which a logarithmic draw cannot give. The
        // granularity is held at 1 or more.
        const uint32_t ifg = uint32_t(log_uniform(2000.0)) - 1, g = std::max(1u, uint32_t(log_uniform(1000.0)));
        const uint32_t layout = uniform(0, 1);
        std::vector<std::string> args;
        const std::pair<char, uint32_t> options[] = {{'n', n}, {'d', d}, {'r', r}, {'i', ifg}, {'g', g}, {'l', layout}};
        for (const auto &[letter, value] : options) {
            // Makes a string of one letter, to which the number is added: 'n' and 8 become "n8",
            // the form medlforge takes.
            args.emplace_back(1, letter);
            args.back().append(std::to_string(value));
        }
        // Joins the options into one label, so that a failure names the set and it can be tried by
        // hand.
        std::string what;
        for (const std::string &a : args) {
            what += a;
            what += ' ';
        }
        const Verdict v = forge_and_run(int(n), int(d), args);
        // A refusal is a valid outcome for a random set, but it has to be a proper error line; a
        // crash without one fails the test.
        if (!v.accepted) {
            EXPECT_EQ(v.forge_err.rfind("Error: ", 0), 0u) << what << v.forge_err;
            continue;
        }
        ++accepted;
        expect_started(v, int(n), what);
    }
    EXPECT_EQ(accepted, 6) << "after " << draws << " draws";
    std::printf("[ figures ] schedule sample: 6 accepted sets started, %d refused\n", draws - accepted);
}

} // namespace schedules
