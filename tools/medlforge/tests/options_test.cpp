// Parameters from "tolvaneconf.txt" and the command line, run through the
// real executable: what it prints, its exit status and which files it
// writes.
#include "tools/medlforge/tests/medlforge_run.h"

#include <gtest/gtest.h>

#include <utility>

#ifndef MEDLFORGE_FIXTURES
#error "MEDLFORGE_FIXTURES must name the fixture directory"
#endif

namespace {

// Compared with standard output byte for byte, so spelling and spacing here are part of the
// expectation. A "?" or the word "Help" prints just this text and the run still writes its files;
// "--help" adds long_help and ends there.
const char usage[] =
    "Usage medlforge [n#] [d#] [r#] [i#] [g#] [l#] [h|?]\n"
    "All parameters are optional. Their meaning and default value (in parentheses)\n"
    "is explained bellow:\n"
    "    n#   Number of nodes within cluster [4]\n"
    "    d#   Byte-length of application data sent in N-frames [4]\n"
    "    r#   Number of TDMA rounds [2]\n"
    "    i#   IFG duraiton in macroticks [101]\n"
    "    g#   Slot length granularity (round up to #) [50]\n"
    "    l#   Frame-type layout version: 0 = NNII, 1 = NINI [0]\n"
    "    h|?  Print this short help\n";

// One row of the table, filled by position, so the order of the fields is the order in every row.
// A run is always judged by its two outputs, its exit status and the directory listing; the
// fixture set and the single values are extra checks that a row leaves out with nullptr and {}.
struct OptionCase {
    const char *name;
    // An empty string would still create the file; only nullptr runs the tool without one. When
    // the file is there, the test also expects it in the listing.
    const char *config;             // content of tolvaneconf.txt; nullptr: no file
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // An error line does not imply 0 here. A bad argument such as "x3" gives a message and status
    // 1, but main goes on with the remaining parameters and writes all 4 files; a value beyond its
    // limits, such as "n65", counts as refused and nothing is written.
    int files;                      // medl00.txt .. written
    const char *same_as;            // fixture set the files equal byte for byte, or nullptr
    // Meant for rows without a fixture set, where one telling value is enough. With 4 nodes and
    // "tdma_rounds 7.9" cut to 7 rounds there are 28 slots, so the end-of-table mark is expected
    // in the last one, index 27; 8 rounds move it to index 31.
    std::vector<std::pair<std::string, long long>> values;  // expected in medl00.txt
};

// This string and the messages below are built at program start in the order of their definitions.
// They have to stay above option_cases, whose rows copy and join them.
const std::string long_help = "    --help     Print this help and exit (no file is written)\n"
                              "    --version  Print the version and exit (no file is written)\n";
const std::string unknown_x3 = "Error: Unknown parameter 'x3'\n";
// The lower bound of 1 is the one this message names, yet "n1" does not run either: it passes this
// range and is then refused by a message of its own, as the row SingleNode shows.
const std::string n_range = "Error: Parameter 'n' must be between 1 and 64.\n";
// The message names the command line letter even when the value came from the configuration file:
// ConfigHugeNumber sets data_size and expects this text.
const std::string d_range = "Error: Parameter 'd' must be between 1 and 16.\n";
const std::string i_range = "Error: Parameter 'i' must be between 0 and 1000000.\n";
// Values below 1 get this text; a granularity above 1000000 gets a message with both bounds
// instead, see HugeGranularity.
const std::string g_least = "Error: Parameter 'g' must be at least 1.\n";

// The round length is the node count times the slot length. A default slot has 200 macroticks: the
// gap of 101 plus 81 for frames of 80 bits makes 182, rounded up to a multiple of 50. Six nodes
// thus give 1200 and eight give 1600. ShortestSlot shows the sum without rounding: 59 + 81 = 140
// with a granularity of 1.
const char *const round_length = "controller_cfg_params.tdma_round_length";
// Expected to be one less than the number of data bytes: 1 for "d2" and 11 for "data_size 1.2e1",
// which is read as 12.
const char *const data_length = "mode_address_entry[2][0].dafla";

// The upper limit of 'r' follows the node count, as a cycle has at most 512 slots: 128 for 4
// nodes, 8 for 64, and 512 when the node count itself is refused. "r9" with 4 nodes passes that
// limit and meets the task table's limit of 8. Several rows come in pairs around a limit, such as
// g333 and g334, or i17 and i16 with 16 data bytes, where 161 + 17 = 178 just suffices. The
// refused listen offset 65702 equals 2 * 22016 - 2 + 63 * 344, with 22016 the round length of 64
// slots of 344.
const OptionCase option_cases[] = {
    {"Defaults", nullptr, {}, "", "", 0, 4, "defaults_l1", {}},
    {"DashUpperCase", nullptr, {"-N6"}, "", "", 0, 6, nullptr, {{round_length, 1200}}},
    {"Slash", nullptr, {"/n6"}, "", "", 0, 6, nullptr, {{round_length, 1200}}},
    {"TwoDashes", nullptr, {"--n6"}, "", "", 0, 6, nullptr, {{round_length, 1200}}},
    {"Bare", nullptr, {"n6"}, "", "", 0, 6, nullptr, {{round_length, 1200}}},
    {"MixedPrefix", nullptr, {" \t-/-n6"}, "", "", 0, 6, nullptr, {{round_length, 1200}}},
    {"BlankBeforeNumber", nullptr, {"-n 8"}, "", "", 0, 8, nullptr, {{round_length, 1600}}},
    {"TrailingLetters", nullptr, {"n8x"}, "", "", 0, 8, nullptr, {{round_length, 1600}}},
    {"PlusSign", nullptr, {"d+2"}, "", "", 0, 4, nullptr, {{data_length, 1}}},
    {"LaterOptionWins", nullptr, {"n5", "n2"}, "", "", 0, 2, nullptr, {{round_length, 400}}},
    {"UnknownLetter", nullptr, {"x3"}, "", unknown_x3, 1, 4, "defaults_l1", {}},
    {"LoneDash", nullptr, {"-"}, "", "Error: Unknown parameter ''\n", 1, 4, "defaults_l1", {}},
    {"EmptyArgument", nullptr, {""}, "", "Error: Unknown parameter ''\n", 1, 4, "defaults_l1", {}},
    {"NotNumeric", nullptr, {"dabc"}, "", "Error: Parameter 'dabc' is not numeric.\n", 1, 4,
     "defaults_l1", {}},
    {"LetterAlone", nullptr, {"-d"}, "", "Error: Parameter 'd' is not numeric.\n", 1, 4,
     "defaults_l1", {}},
    {"MessagesInOrder", nullptr, {"x3", "n5", "Rq"}, "",
     unknown_x3 + "Error: Parameter 'Rq' is not numeric.\n", 1, 5, nullptr, {}},
    {"QuestionMark", nullptr, {"?"}, usage, "", 0, 4, "defaults_l1", {}},
    {"HelpWord", nullptr, {"/Help", "n2"}, usage, "", 0, 2, nullptr, {}},
    // The whole words print, read no configuration and write no file.
    {"HelpWholeWord", "node_count x\n", {"n2", "--help", "x3"}, usage + long_help, "", 0, 0, nullptr, {}},
    {"VersionWholeWord", nullptr, {"--version", "n2"}, "medlforge " TOLVANE_VERSION "\n", "", 0, 0, nullptr, {}},
    {"HelpBeforeVersion", nullptr, {"--help", "--version"}, usage + long_help, "", 0, 0, nullptr, {}},
    {"LayoutZero", nullptr, {"l0"}, "", "", 0, 4, "defaults_l0", {}},
    {"LayoutLetterV", nullptr, {"V0"}, "", "", 0, 4, "defaults_l0", {}},
    {"LayoutNegative", nullptr, {"l-3"}, "", "", 0, 4, "defaults_l1", {}},
    {"ThirdSet", nullptr, {"n3", "d7", "r3", "i60", "g32", "l1"}, "", "", 0, 3, "n3_d7_r3_i60_g32",
     {}},
    {"NoNodes", nullptr, {"n0"}, "", n_range, 1, 0, nullptr, {}},

    {"ConfigKeyWithoutCase", "NODE_COUNT 5.9\n", {}, "", "", 0, 5, nullptr, {{round_length, 1000}}},
    {"CommandLineOverConfig", "NODE_COUNT 5.9\n", {"n3"}, "", "", 0, 3, nullptr,
     {{round_length, 600}}},
    {"ConfigAllKeys",
     "node_count 3\ndata_size 7\ntdma_rounds 3\nifg_duration 60\nslot_granularity 32\n"
     "frame_layout 1\n",
     {}, "", "", 0, 3, "n3_d7_r3_i60_g32", {}},
    {"ConfigMixedCaseAndLayout", "Frame_Layout 0\n", {}, "", "", 0, 4, "defaults_l0", {}},
    {"ConfigTruncatesTowardZero", "frame_layout -0.5\n", {}, "", "", 0, 4, "defaults_l0", {}},
    {"ConfigFraction", "tdma_rounds 7.9\n", {}, "", "", 0, 4, nullptr,
     {{"slot_control_entry[27].eot", 1}}},
    {"ConfigExponent", "data_size 1.2e1\n", {}, "", "", 0, 4, nullptr, {{data_length, 11}}},
    {"ConfigUnknownKeySkipped", "foo 12\nnode_count 3\n", {}, "", "", 0, 3, nullptr, {}},
    {"ConfigUnreadableNumber", "node_count abc data_size 2\n", {}, "", "", 0, 4, nullptr,
     {{data_length, 1}}},
    {"ConfigTokenBecomesKey", "node_count x 6\n", {}, "", "", 0, 4, "defaults_l1", {}},
    {"ConfigLaterPairWins", "node_count 2 node_count 3", {}, "", "", 0, 3, nullptr, {}},
    {"ConfigKeyWithoutNumber", "data_size", {}, "", "", 0, 4, "defaults_l1", {}},
    {"ConfigHugeNumber", "data_size 1e30\n", {}, "", d_range, 1, 0, nullptr, {}},

    {"TooManyNodes", nullptr, {"n65"}, "", n_range, 1, 0, nullptr, {}},
    {"NegativeNodes", nullptr, {"n-1"}, "", n_range, 1, 0, nullptr, {}},
    {"HugeNodes", nullptr, {"n99999999999"}, "", n_range, 1, 0, nullptr, {}},
    {"NoData", nullptr, {"d0"}, "", d_range, 1, 0, nullptr, {}},
    {"TooMuchData", nullptr, {"d17"}, "", d_range, 1, 0, nullptr, {}},
    {"NoRounds", nullptr, {"r0"}, "", "Error: Parameter 'r' must be between 1 and 128.\n", 1, 0,
     nullptr, {}},
    {"SingleNode", nullptr, {"n1"}, "",
     "Error: Parameter 'n' must be at least 2: the cold start of a single node is never answered, so "
     "it never gets past the cold start.\n",
     1, 0, nullptr, {}},
    {"MostRounds", nullptr, {"r8"}, "", "", 0, 4, nullptr, {{"slot_control_entry[31].eot", 1}}},
    {"LifeSignTasksBeyondTheHostTable", nullptr, {"r9"}, "",
     "Error: Parameter 'r' must be at most 8: a host answers the life-sign once per TDMA round from a "
     "task table of 10 entries, two of which hold the application's tasks.\n",
     1, 0, nullptr, {}},
    {"CycleTooLong", nullptr, {"n64", "r9"}, "",
     "Error: Parameter 'r' must be between 1 and 8.\n", 1, 0, nullptr, {}},
    {"RoundsWithBadNodes", nullptr, {"n65", "r513"}, "",
     n_range + "Error: Parameter 'r' must be between 1 and 512.\n", 1, 0, nullptr, {}},
    {"NoGranularity", nullptr, {"g0"}, "", g_least, 1, 0, nullptr, {}},
    {"NegativeGranularity", nullptr, {"g-5"}, "", g_least, 1, 0, nullptr, {}},
    {"HugeGranularity", nullptr, {"g1000001"}, "",
     "Error: Parameter 'g' must be between 1 and 1000000.\n", 1, 0, nullptr, {}},
    {"HugeGap", nullptr, {"i1000001"}, "", i_range, 1, 0, nullptr, {}},
    {"NegativeGap", nullptr, {"i-1"}, "", i_range, 1, 0, nullptr, {}},
    {"HugeNegativeGap", nullptr, {"i-99999999999"}, "", i_range, 1, 0, nullptr, {}},
    {"NoGap", nullptr, {"i0"}, "",
     "Error: Parameters 'i' and 'g' give slots of 100 macroticks; frames of 80 bits need at least 140, "
     "to be over 101 macroticks before the slot's end by the clocks' precision with crystals within "
     "+-100 ppm (crystal_tolerance_ppm).\n",
     1, 0, nullptr, {}},
    {"ShortestSlot", nullptr, {"i59", "g1"}, "", "", 0, 4, nullptr,
     {{"slot_control_entry[0].sru_slot_duration", 140}}},
    {"ShortestSlotLongFrames", nullptr, {"d16", "i17", "g1"}, "", "", 0, 4, nullptr,
     {{"slot_control_entry[0].sru_slot_duration", 178}}},
    {"SlotOneShortOfLongFrames", nullptr, {"d16", "i16", "g1"}, "",
     "Error: Parameters 'i' and 'g' give slots of 177 macroticks; frames of 160 bits need at least 178, "
     "to be over 101 macroticks before the slot's end by the clocks' precision with crystals within "
     "+-100 ppm (crystal_tolerance_ppm).\n",
     1, 0, nullptr, {}},
    // 88-bit frames end 0.04 us before the evaluation in slots of 143.
    {"SlotWithinThePrecision", nullptr, {"d7", "i54", "g1"}, "",
     "Error: Parameters 'i' and 'g' give slots of 143 macroticks; frames of 88 bits need at least 144, "
     "to be over 101 macroticks before the slot's end by the clocks' precision with crystals within "
     "+-100 ppm (crystal_tolerance_ppm).\n",
     1, 0, nullptr, {}},
    {"SlotBeyondTheSynchronisation", nullptr, {"g334"}, "",
     "Error: Parameters 'i' and 'g' give slots of 334 macroticks; with crystals within +-100 ppm "
     "(crystal_tolerance_ppm) the clock synchronisation every fourth slot would need corrections beyond "
     "its limit of 0.45 macrotick: at most 333 macroticks.\n",
     1, 0, nullptr, {}},
    {"LongestSynchronisedSlot", nullptr, {"g333"}, "", "", 0, 4, nullptr,
     {{"slot_control_entry[0].sru_slot_duration", 333}}},
    {"LongerSlotsForBetterCrystals", "crystal_tolerance_ppm 20\n", {"g1600"}, "", "", 0, 4, nullptr,
     {{"slot_control_entry[0].sru_slot_duration", 1600}}},
    {"ToleranceBeyondItsRange", "crystal_tolerance_ppm 1001\n", {}, "",
     "Error: Key 'crystal_tolerance_ppm' must be between 0 and 1000.\n", 1, 0, nullptr, {}},
    {"LongestSlot", "crystal_tolerance_ppm 0\n", {"n2", "g3276"}, "", "", 0, 2, nullptr,
     {{"slot_control_entry[0].sru_slot_duration", 3276}}},
    {"SlotBeyondTheWatchdog", nullptr, {"n2", "g3277"}, "",
     "Error: Parameters 'i' and 'g' give slots of 3277 macroticks, longer than the watchdog period of "
     "3276 macroticks (65535 microticks).\n",
     1, 0, nullptr, {}},
    {"RoundWiderThan15Bits", "crystal_tolerance_ppm 0\n", {"n64", "g600"}, "",
     "Error: Parameters 'n', 'i' and 'g' give controller_cfg_params.tdma_round_length 38400, wider "
     "than its 15 bits (at most 32767).\n",
     1, 0, nullptr, {}},
    {"ListenOffsetWiderThan16Bits", "crystal_tolerance_ppm 0\n", {"n64", "g344"}, "",
     "Error: Parameters 'n', 'i' and 'g' give "
     "implementation_params.listen_cold_start_period_params.bg_slot_offset 65702, wider than its 16 "
     "bits (at most 65535).\n",
     1, 0, nullptr, {}},
    {"WidestListenOffset", "crystal_tolerance_ppm 0\n", {"n64", "g343"}, "", "", 0, 64, nullptr,
     {{"implementation_params.listen_cold_start_period_params.bg_slot_offset", 2 * 21952 - 2}}},
    {"OneMessagePerParameter", nullptr, {"n65", "d0", "g0"}, "", n_range + d_range + g_least, 1, 0,
     nullptr, {}},
    {"NoNodesStillChecksOthers", nullptr, {"n0", "d0"}, "", n_range + d_range, 1, 0, nullptr, {}},
    {"ParseErrorThenRefusal", nullptr, {"x3", "n65"}, "", unknown_x3 + n_range, 1, 0, nullptr, {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failed test
// instead of the raw bytes of the struct.
void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

// Holds no state of its own: each row gets a new ScratchDir in the test body, so no row sees files
// of another.
class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, RunsAsExpected) {
    const OptionCase &c = GetParam();
    ScratchDir dir;
    // listing() is sorted, so the expectation has to be as well: the two-digit names are in order
    // already, and "tolvaneconf.txt" sorts after every "medl" name, so appending it is enough.
    std::vector<std::string> expected_listing = medl_names(c.files);
    if (c.config != nullptr) {
        dir.put("tolvaneconf.txt", c.config);
        expected_listing.push_back("tolvaneconf.txt");
    }
    RunResult result = dir.run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    // The comparison is exact, so a leftover temporary file fails it just as a missing MEDL file
    // does. It is an ASSERT because the checks below read files that must exist by then.
    ASSERT_EQ(dir.listing(), expected_listing);
    if (c.same_as != nullptr) {
        for (const std::string &name : medl_names(c.files))
            EXPECT_EQ(read_file(dir.work() / name),
                      read_file(std::filesystem::path(MEDLFORGE_FIXTURES) / c.same_as / name))
                << name << " differs from fixture set " << c.same_as;
    }
    if (!c.values.empty()) {
        std::map<std::string, long long> values = medl_values(read_file(dir.work() / "medl00.txt"));
        // The lookup yields 0 for a name that is not in the file. All values expected in the table
        // differ from 0, so a missing name fails here too.
        for (const auto &[name, value] : c.values)
            EXPECT_EQ(values[name], value) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Medlforge, Options, testing::ValuesIn(option_cases),
                         [](const testing::TestParamInfo<OptionCase> &info) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and consist of letters and digits only.
                             return std::string(info.param.name);
                         });

// The files are written as one set: a name held by something other than a
// regular file, or a file that cannot take its content (a full disk), is
// reported, and the files already there stay as they were, with no
// temporary file left behind. A cut file would load as another schedule.
const char unchanged_line[] = "Error: No MEDL file was changed; the files already there are as they were.\n";

// Both obstacles sit on names inside the default set of four nodes but after medl00.txt, so the
// run meets a good name before the bad one. The good one must not appear either.
TEST(MedlforgeFiles, ANameThatIsNoRegularFileWritesNothing) {
    struct {
        const char *what;
        // Puts the obstacle into the working directory before the run. The lambdas capture
        // nothing, which is what lets them convert to a plain function pointer.
        void (*spoil)(const std::filesystem::path &);
        const char *message;
    } cases[] = {
        {"directory", [](const std::filesystem::path &work) { std::filesystem::create_directory(work / "medl01.txt"); },
         "Error: Cannot write file 'medl01.txt': it is not a regular file.\n"},
        {"device", [](const std::filesystem::path &work) { std::filesystem::create_symlink("/dev/full", work / "medl02.txt"); },
         "Error: Cannot write file 'medl02.txt': it is not a regular file.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        c.spoil(dir.work());
        // Taken after the obstacle is in place, so the comparison at the end covers both the
        // obstacle itself and anything the run might have added.
        const std::vector<std::string> before = dir.listing();
        RunResult result = dir.run({});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(c.message) + unchanged_line);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(dir.listing(), before);
    }
}

TEST(MedlforgeFiles, AFullDiskLeavesTheOldSetIntact) {
    ScratchDir dir;
    // The old set is made with 2 data bytes and the later runs use the default of 4, so old and
    // new contents differ and a replaced file would be noticed.
    ASSERT_EQ(dir.run({"d2"}).status, 0);
    std::vector<std::string> old;
    for (const std::string &name : medl_names(4))
        old.push_back(read_file(dir.work() / name));
    const std::vector<std::string> before = dir.listing();
    // Room for the first new file, not for the second.
    const long room = long(std::filesystem::file_size(std::filesystem::path(MEDLFORGE_FIXTURES) / "defaults_l1" / "medl00.txt"));
    // The limit holds for each file separately, not for their sum. It equals the size of the
    // default medl00.txt, so that file just fits, and the step depends on medl01.txt being longer.
    RunResult result = dir.run({}, room);
    // "File too large" is the system's text for EFBIG, the error of a write beyond RLIMIT_FSIZE.
    // Only medl01.txt is reported, as no further file is tried after the first failure.
    EXPECT_EQ(result.err, std::string("Error: Cannot write file 'medl01.txt': File too large.\n") + unchanged_line);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.listing(), before);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(read_file(dir.work() / medl_names(4)[k]), old[k]) << k;

    // With room, the new set replaces the old one whole.
    result = dir.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    // The same names as before the failed run: the files are replaced in place and no temporary
    // name stays beside them.
    EXPECT_EQ(dir.listing(), before);
    for (const std::string &name : medl_names(4))
        EXPECT_EQ(read_file(dir.work() / name),
                  read_file(std::filesystem::path(MEDLFORGE_FIXTURES) / "defaults_l1" / name))
            << name;
}

// A link is written through: the file it names gets the new content and
// the link stays; a link onto the configuration file is refused.
TEST(MedlforgeFiles, ALinkIsWrittenThrough) {
    ScratchDir dir;
    // The directory has to exist before put(), since opening an output stream creates a file but
    // no directories.
    std::filesystem::create_directory(dir.work() / "kept");
    dir.put("kept/one.txt", "old\n");
    // A relative target is resolved from the directory that holds the link, so both links lead
    // into "kept" whatever the test's own working directory is.
    std::filesystem::create_symlink("kept/one.txt", dir.work() / "medl01.txt");
    std::filesystem::create_symlink("kept/two.txt", dir.work() / "medl02.txt"); // dangling
    RunResult result = dir.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.work() / "medl01.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.work() / "medl02.txt"));
    const std::filesystem::path fixtures = std::filesystem::path(MEDLFORGE_FIXTURES) / "defaults_l1";
    EXPECT_EQ(read_file(dir.work() / "kept/one.txt"), read_file(fixtures / "medl01.txt"));
    // The second link named no file before the run, so this text shows that the tool created the
    // target through the link.
    EXPECT_EQ(read_file(dir.work() / "kept/two.txt"), read_file(fixtures / "medl02.txt"));
    // listing() does not descend into directories: "kept" stands for its whole content here.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"kept", "medl00.txt", "medl01.txt", "medl02.txt", "medl03.txt"}));

    ScratchDir other;
    other.put("tolvaneconf.txt", "node_count 4\n");
    // With four nodes medl03.txt is the last name of the set, so the refusal has to come after
    // three good names and still leave them unwritten.
    std::filesystem::create_symlink("tolvaneconf.txt", other.work() / "medl03.txt");
    result = other.run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Cannot write file 'medl03.txt': it is tolvaneconf.txt, the configuration file.\n" +
                              std::string(unchanged_line));
    // Writing through this link would have replaced the tool's own input with a MEDL text.
    EXPECT_EQ(read_file(other.work() / "tolvaneconf.txt"), "node_count 4\n");
}

// A run killed at any moment leaves a whole set, the old or the new one.
// SIGTERM leaves nothing else; after SIGKILL, which no program can catch, a
// temporary name may stay only if it came in the instant between naming
// and renaming, and the next run removes it.
TEST(MedlforgeFiles, AKilledRunLeavesOneWholeSet) {
    // One directory serves all rounds, so each run starts from whatever the killed one before it
    // left.
    ScratchDir dir;
    const std::vector<std::string> names = medl_names(64);
    // 64 nodes with 8 rounds fill the cycle of 512 slots and give the most files, which leaves
    // time for a signal to arrive during the work. The two sets differ in the data size, and every
    // file must differ between them for the count below to work.
    const std::vector<std::string> args[2] = {{"n64", "r8"}, {"n64", "r8", "d2"}};
    std::vector<std::string> sets[2];
    for (int k = 0; k < 2; ++k) {
        // These two runs are not disturbed and supply the reference texts. The second set is the
        // one on disk when the rounds begin.
        ASSERT_EQ(dir.run(args[k]).status, 0);
        for (const std::string &name : names)
            sets[k].push_back(read_file(dir.work() / name));
    }
    int killed = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // Even rounds send SIGTERM (15), odd rounds SIGKILL (9).
        const int signal_number = round % 2 == 0 ? 15 : 9;
        // The set changes every two rounds, so each signal meets both: rounds 0 and 1 write set 0,
        // rounds 2 and 3 set 1, rounds 4 and 5 set 0 again. The delay grows from 500 to 500 + 900
        // * 23 = 21200 microseconds to hit different stages of the run.
        const RunResult result = dir.run(args[round / 2 % 2], 0, 500 + 900 * round, signal_number);
        // A status of -1 means that the signal ended the tool; a run that finished before the
        // signal came has an ordinary exit status and is not counted.
        killed += result.status == -1 ? 1 : 0;
        for (const std::string &name : dir.listing())
            if (name.rfind("medl", 0) != 0) {
                // Reached only for names that do not begin with "medl", since rfind at position 0
                // matches nowhere else. In a SIGTERM round no such name is accepted, not even one
                // that the SIGKILL round before it left.
                EXPECT_TRUE(signal_number == 9 && name.find(".txt.medlforge-") != std::string::npos) << name;
            }
        // For each set, the number of files on disk equal to their counterpart in it. A cut, empty
        // or missing file matches neither set and is missing from the sum.
        int in_set[2] = {0, 0};
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string text = read_file(dir.work() / names[k]);
            for (int set = 0; set < 2; ++set)
                in_set[set] += text == sets[set][k] ? 1 : 0;
        }
        EXPECT_EQ(in_set[0] + in_set[1], 64) << "every file is whole";
        if (signal_number == 15) {
            // The sum alone would accept 40 files of one set and 24 of the other; after SIGTERM
            // all 64 have to come from a single set.
            EXPECT_TRUE(in_set[0] == 64 || in_set[1] == 64) << in_set[0] << " and " << in_set[1];
        }
    }
    // If every run had finished before its signal, the rounds would have shown nothing about
    // interrupted writing.
    EXPECT_GT(killed, 0);
    EXPECT_EQ(dir.run(args[0]).status, 0);
    // Round 23, the last one, ends with SIGKILL and may leave a temporary name; the undisturbed
    // run just made has to clear it, as only the 64 file names are accepted here.
    EXPECT_EQ(dir.listing(), names);
}

// Refused parameters leave files of an earlier run as they were.
TEST(MedlforgeFiles, RefusedRunTouchesNoFile) {
    ScratchDir dir;
    dir.put("medl00.txt", "old\n");
    // 65 nodes are one above the limit, so main never gets to the writer. The old medl00.txt
    // carries a name that an accepted run would have replaced.
    RunResult result = dir.run({"n65"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir.work() / "medl00.txt"), "old\n");
}

} // namespace
