/*
 * Tests the way from MEDL text to a table that a node can use. A line gives a value and a field
 * name; parse_medl stores the value in a MedlTable and reports a result code with the failing
 * line, load_medl does the same for the file of a node number, and check_medl then judges whether
 * the loaded values fit together. Most tests are rows of a table: a short text, and the code,
 * field or fault position it must lead to. Where a generator is configured, its files go through
 * the same steps and are compared with a second, simpler reading.
 */
#include "ttpc/medl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the table off the stack: mode_address_entry alone takes indexes up to 30 and 511, with
// several words in each entry.
std::unique_ptr<MedlTable> new_table() { return std::make_unique<MedlTable>(); }

// The length is passed along, so the text may be empty. A caller that leaves out line hands
// parse_medl a null pointer.
MedlLoadResult parse(const std::string &text, MedlTable *table, int *line = nullptr)
{
    return parse_medl(text.data(), text.size(), table, line);
}

// Number of words of the table that are not 0.
int nonzero_words(const MedlTable *table)
{
    // Looks at the table as one flat run of 32-bit words. The count equals the number of nonzero
    // fields only while every field is an int32_t; two narrower fields sharing a word would count
    // once.
    const int32_t *words = reinterpret_cast<const int32_t *>(table);
    int count = 0;
    for (size_t i = 0; i < sizeof(MedlTable) / sizeof(int32_t); ++i)
        count += words[i] != 0;
    return count;
}

// ---- result codes --------------------------------------------------------------

struct ResultCase {
    const char *what;
    // Null for the two rows about line length, whose text the test builds itself.
    const char *text;
    MedlLoadResult result;
    int line; // failing line, 0 on success
};

// A # starts a comment only in the first column; after a blank it is read as the value, and the
// next word fails as a name. A line with a single token is skipped without an error. Indexes must
// lie within the array, so 30 and 511 are the last ones accepted for mode and position, and 2 for
// mcp_i and deferred_mode. A value outside the 32-bit range gives the same code as an unknown
// name.
const ResultCase result_cases[] = {
    {"empty file", "", MEDL_LOADED, 0},
    {"comments and blank lines", "# a comment\n\n   \n#1 revision\n", MEDL_LOADED, 0},
    {"one token only", "12\n", MEDL_LOADED, 0},
    {"blank then # is no comment", " # Logical Name #\n", MEDL_BAD_NAME, 1},
    {"unknown first component", "1\tnothing.cf\n", MEDL_BAD_NAME, 1},
    {"record without a field", "1\tcontroller_cfg_params\n", MEDL_BAD_NAME, 1},
    {"record with a trailing dot", "1\tcontroller_cfg_params.\n", MEDL_BAD_NAME, 1},
    {"unknown field", "1\tcontroller_cfg_params.nothing\n", MEDL_BAD_NAME, 1},
    {"one index for two", "1\tmode_address_entry[2].ia\n", MEDL_BAD_NAME, 1},
    {"missing index", "1\tslot_control_entry.ra\n", MEDL_BAD_NAME, 1},
    {"non-numeric index", "1\tslot_control_entry[x].ra\n", MEDL_BAD_NAME, 1},
    {"unclosed index", "1\tslot_control_entry[3.ra\n", MEDL_BAD_NAME, 1},
    {"negative index", "1\tslot_control_entry[-1].ra\n", MEDL_BAD_NAME, 1},
    {"MEDL position 512", "1\tslot_control_entry[512].ra\n", MEDL_BAD_NAME, 1},
    {"mode 31", "1\tmode_control_entry[31].crc\n", MEDL_BAD_NAME, 1},
    {"mode 31 of an address", "1\tmode_address_entry[31][0].ia\n", MEDL_BAD_NAME, 1},
    {"position 512 of an address", "1\tmode_address_entry[0][512].ia\n", MEDL_BAD_NAME, 1},
    {"mcp_i 3", "1\tmode_address_entry[0][0].mcp_i[3]\n", MEDL_BAD_NAME, 1},
    {"mcp_d without index", "1\tmode_address_entry[0][0].mcp_d\n", MEDL_BAD_NAME, 1},
    {"deferred_mode 3", "1\tmode_control_entry[0].deferred_mode[3]\n", MEDL_BAD_NAME, 1},
    {"huge index", "1\tslot_control_entry[99999999999999999999].ra\n", MEDL_BAD_NAME, 1},
    {"value above the 32-bit range", "2147483648\trevision\n", MEDL_BAD_NAME, 1},
    {"value below the 32-bit range", "-2147483649\trevision\n", MEDL_BAD_NAME, 1},
    {"relative name first", "# header\n1\t.cf\n", MEDL_BAD_RELATIVE_NAME, 2},
    {"relative name with too many dots", "1\trevision\n2\t..cf\n", MEDL_BAD_RELATIVE_NAME, 2},
    {"failure on a later line", "1\trevision\n\n2\tbogus\n3\trevision\n", MEDL_BAD_NAME, 3},
    {"line of 1023 characters", nullptr, MEDL_LOADED, 0},
    {"line of 1024 characters", nullptr, MEDL_READ_ERROR, 1},
};

class MedlResult : public testing::TestWithParam<ResultCase> {};

TEST_P(MedlResult, ParseGivesResultAndFailingLine)
{
    const ResultCase &c = GetParam();
    std::string text;
    if (c.text) {
        text = c.text;
    } else {
        // "1 revision" padded with blanks to the wanted length.
        size_t length = c.result == MEDL_LOADED ? 1023 : 1024;
        // "1", the tab and "revision" make 10 characters, so 1013 blanks give a line of 1023 and
        // 1014 give 1024. The newline is not part of that count.
        text = "1\trevision" + std::string(length - 10, ' ') + "\n";
    }
    auto table = new_table();
    // Starts at a value no row expects, so a parser that left line alone on success would not pass
    // for one that reports 0.
    int line = -1;
    EXPECT_EQ(parse(text, table.get(), &line), c.result) << c.what;
    EXPECT_EQ(line, c.line) << c.what;
}

// Replaces each character that is not a letter or digit, so "mcp_i 3" becomes "mcp_i_3". Two texts
// that differ only in punctuation would give the same name, which the framework refuses within one
// suite.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MedlResult, testing::ValuesIn(result_cases), case_name<ResultCase>);

// ---- name resolution and location ------------------------------------------------

struct FieldCase {
    const char *text;              // the file
    // Picks the field out of the loaded table. A plain function pointer is enough because the
    // lambdas from FIELD capture nothing.
    int32_t (*read)(const MedlTable *);
    int32_t expected;
};

// Pastes the member path after t->, so a row can name a nested or indexed field directly.
#define FIELD(expr) [](const MedlTable *t) -> int32_t { return t->expr; }

// Relative names start with a dot and replace as many trailing components of the previous full
// name as they have dots: after a.b.c, .x means a.b.x and .x.y means a.x.y. A field name has to
// match only at its beginning, which is why revisionXYZ still sets revision and crc_of_the_params
// sets crc. In an index a plus sign is accepted.
const FieldCase field_cases[] = {
    {"12\tslot_control_entry[3].medl_position\n", FIELD(slot_control_entry[3].medl_pos), 12},
    {"1\trole_list.bus_guardian.bg_arm_phase\n7\t.bg_slot_offset\n", FIELD(role_list.bus_guardian.bg_slot_offset), 7},
    {"1\timplementation_params.synchronization_period_params.bg_slot_offset\n9\t.bg_slot_duration\n", FIELD(implementation_params.synchronization_period_params.bg_slot_duration), 9},
    {"1\timplementation_params.synchronization_period_params.bg_slot_offset\n"
     "5\t.listen_cold_start_period_params.bg_arm_phase\n",
     FIELD(implementation_params.listen_cold_start_period_params.bg_arm_phase), 5},
    // A resolved name becomes the previous full name in turn.
    {"1\trole_list.logical_name.ps\n2\t.slot_position\n3\t.multiplex_id\n", FIELD(role_list.logical_name.multiplex_id), 3},
    {"4\trevision.anything after it\n", FIELD(revision), 4},
    {"4\trevisionXYZ\n", FIELD(revision), 4},
    {"77\tcontroller_cfg_params.crc_of_the_params\n", FIELD(controller_cfg_params.crc), 77},
    {"2\tmode_control_entry[1].deferred_mode[0]\n", FIELD(mode_control_entry[1].deferred_mode[0]), 2},
    {"1\tmode_address_entry[30][511].mcp_i[2]\n", FIELD(mode_address_entry[30][511].mcp_i[2]), 1},
    {"1\tmode_address_entry[2][5].mcp_d[0]\n", FIELD(mode_address_entry[2][5].mcp_d[0]), 1},
    {"16383\tmode_address_entry[0][7].cni_address_chb\n", FIELD(mode_address_entry[0][7].cni_address_chb),
     16383},
    {"20\tcontroller_cfg_params.microtick_int\n\n\n", FIELD(controller_cfg_params.microtick_int), 20},
    {"3\tslot_control_entry[+3].ra\n", FIELD(slot_control_entry[3].ra), 3},
    // Values: sign, digits, stop at the first other character; no digits keeps.
    {"-17\trevision\n", FIELD(revision), -17},
    {"+8\trevision\n", FIELD(revision), 8},
    {"12abc\trevision\n", FIELD(revision), 12},
    {"5\trevision\nabc\trevision\n", FIELD(revision), 5},
    {"5\trevision\n-\trevision\n", FIELD(revision), 5},
    {"2147483647\trevision\n", FIELD(revision), 2147483647},
    {"-2147483648\trevision\n", FIELD(revision), INT32_MIN},
    {"70000\tslot_control_entry[0].sru_slot_duration\n", FIELD(slot_control_entry[0].sru_slot_duration),
     70000},
    // The later line wins; further tokens are ignored; CR LF line ends work.
    {"1\trevision\n2\trevision\n", FIELD(revision), 2},
    {"6 revision extra tokens\r\n", FIELD(revision), 6},
    {"9\tbus_guardian_download.bg_remaining_round\n", FIELD(bus_guardian_download.bg_remaining_round), 9},
};

class MedlField : public testing::TestWithParam<FieldCase> {};

TEST_P(MedlField, LineSetsField)
{
    const FieldCase &c = GetParam();
    // Each row gets a new table, so no value can be left over from the row before.
    auto table = new_table();
    ASSERT_EQ(parse(c.text, table.get()), MEDL_LOADED) << c.text;
    EXPECT_EQ(c.read(table.get()), c.expected) << c.text;
}

// FieldCase has no text to name a test by, so the rows are numbered, and a row added in the middle
// shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Cases, MedlField, testing::ValuesIn(field_cases));

TEST(MedlParse, ResolvedNameOf1024CharactersGivesResult5)
{
    auto table = new_table();
    // The name has 8 + 1000 + 2 = 1010 characters. The relative name on the second line replaces
    // ".y" and so starts after the first 1008. Both lines stay below the 1023 characters a line
    // may have, so the failure further down can only come from the length of the resolved name.
    std::string full = "revision" + std::string(1000, 'x') + ".y"; // locates revision
    std::string text = "1\t" + full + "\n2\t." + std::string(13, 'z') + "\n"; // 1008 + 14 = 1022: fits
    EXPECT_EQ(parse(text, table.get()), MEDL_LOADED);
    // The x and z characters are ignored after the matching beginning, so both lines set revision
    // and the second one wins.
    EXPECT_EQ(table->revision, 2);
    text = "1\t" + full + "\n2\t." + std::string(15, 'z') + "\n"; // 1008 + 16 = 1024
    int line = 0;
    EXPECT_EQ(parse(text, table.get(), &line), MEDL_BAD_RELATIVE_NAME);
    EXPECT_EQ(line, 2);
}

// The count of one nonzero word proves three things together: the old 99 and 5 were cleared, the
// line before the failure was stored, and the line after it was never reached.
TEST(MedlParse, FillsZeroesFirstAndKeepsLinesBeforeAFailure)
{
    auto table = new_table();
    table->revision = 99;
    table->slot_control_entry[4].eot = 5;
    EXPECT_EQ(parse("3\tcontroller_cfg_params.cf\n1\tbogus\n4\trevision\n", table.get()), MEDL_BAD_NAME);
    EXPECT_EQ(table->controller_cfg_params.cf, 3);
    EXPECT_EQ(nonzero_words(table.get()), 1);
}

// The word exists in the table, but a file cannot set it. The name is refused like an unknown one,
// and the value must not end up in a neighbouring word.
TEST(MedlParse, LeadingWordOfALogicalNameHasNoName)
{
    auto table = new_table();
    EXPECT_EQ(parse("1\trole_list.logical_name.leading_word\n", table.get()), MEDL_BAD_NAME);
    EXPECT_EQ(nonzero_words(table.get()), 0);
}

TEST(MedlParse, NoTableGivesResult2)
{
    EXPECT_EQ(parse_medl("1\trevision\n", 11, nullptr), MEDL_NO_TABLE);
}

// b differs from a by 2 in the second word, by 64 in the third and by 16 in the fourth, all of
// them bits above those compared, and by 7 in the first word, which is not compared. c differs
// within the compared bits of the third word, 6 against 5.
TEST(MedlLogicalName, EqualityMasksAndIgnoresTheLeadingWord)
{
    LogicalName a{0, 1, 5, 2};
    LogicalName b{7, 3, 64 + 5, 16 + 2};
    LogicalName c{0, 1, 6, 2};
    EXPECT_TRUE(logical_name_equal(&a, &b));
    EXPECT_FALSE(logical_name_equal(&a, &c));
}

// ---- usability check ---------------------------------------------------------------

// Node with slot position 1 in a two-slot cycle (positions 0 and 1), with
// the timing values of medlforge's files.
const char *two_slot_medl = "1\trole_list.logical_name.slot_position\n"
                            "20\tcontroller_cfg_params.microtick_int\n"
                            "400\tcontroller_cfg_params.tdma_round_length\n"
                            "3\tcontroller_cfg_params.c_state_length\n"
                            "65535\timplementation_params.watchdog_slot_length\n"
                            "200\tslot_control_entry[0].sru_slot_duration\n"
                            "200\tslot_control_entry[1].sru_slot_duration\n"
                            "1\tslot_control_entry[1].logical_name.slot_position\n"
                            "1\tslot_control_entry[1].eot\n";

// A row changes the usable two-slot table by adding lines. Since a later line for the same field
// wins, extra can override a base value as well as set a new one.
struct CheckCase {
    const char *what;
    const char *extra; // lines appended to two_slot_medl
    // Result, mode, position and channel in that order, with -1 for a place that the fault does
    // not have.
    MedlCheck expected;
    // Only a part of the full text is needed, so a row can quote just the telling piece, such as
    // "(at least 140)".
    const char *description = nullptr; // medl_check_description, when given
    // Host tasks in addition to the life-sign tasks, which grow with the number of TDMA rounds:
    // with two rounds 8 others still fit and 9 do not.
    uint32_t other_host_tasks = 0;
};

// The search for the own slot stops at the entry with eot, so a match in slot 2 does not count,
// and names are compared masked: 65 is 64 + 1 and still means position 1. A duration of 65536 is 0
// in its 16 bits and is reported as zero, not as too wide. The watchdog limit follows from the
// base values: 3276 * 20 = 65520 stays within 65535, while 3277 * 20 = 65540 passes it. With
// sixteen data bytes the shortest slot grows from 140 to 178.
const CheckCase check_cases[] = {
    {"usable as it is", "", {MEDL_USABLE, -1, -1, -1}},
    {"no own slot", "2\trole_list.logical_name.slot_position\n", {MEDL_NO_OWN_SLOT, -1, -1, -1}},
    {"own slot only after the end of table",
     "5\trole_list.logical_name.slot_position\n5\tslot_control_entry[2].logical_name.slot_position\n",
     {MEDL_NO_OWN_SLOT, -1, -1, -1}},
    {"own name compared masked", "65\trole_list.logical_name.slot_position\n", {MEDL_USABLE, -1, -1, -1}},
    {"slot duration 0 after masking", "65536\tslot_control_entry[1].sru_slot_duration\n",
     {MEDL_ZERO_SLOT_DURATION, -1, 1, -1}},
    {"own N-frame without a message", "16383\tmode_address_entry[2][1].cni_address_cha\n",
     {MEDL_NO_OWN_MESSAGE, 2, 1, 0}},
    {"own N-frame without a message, channel 1", "16383\tmode_address_entry[0][1].cni_address_chb\n",
     {MEDL_NO_OWN_MESSAGE, 0, 1, 1}},
    {"own I-frame needs no message",
     "16383\tmode_address_entry[2][1].cni_address_cha\n1\tmode_address_entry[2][1].ia\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"another node's slot without a message", "16383\tmode_address_entry[0][0].cni_address_chb\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"message ends at the last byte", "9214\tmode_address_entry[0][1].cni_address_cha\n1\tmode_address_entry[0][1].dafla\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"message one byte beyond", "9215\tmode_address_entry[0][1].cni_address_cha\n", {MEDL_MESSAGE_OUTSIDE, 0, 1, 0}},
    {"received message beyond", "16000\tmode_address_entry[3][0].cni_address_chb\n", {MEDL_MESSAGE_OUTSIDE, 3, 0, 1}},
    {"microtick 0", "0\tcontroller_cfg_params.microtick_int\n", {MEDL_ZERO_VALUE, -1, -1, -1},
     "controller_cfg_params.microtick_int is 0: every wait derived from it would take no time"},
    {"a fraction of a microtick is enough",
     "0\tcontroller_cfg_params.microtick_int\n6553600\tcontroller_cfg_params.microtick_frac\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"round length 0", "0\tcontroller_cfg_params.tdma_round_length\n", {MEDL_ZERO_VALUE, -1, -1, -1},
     "controller_cfg_params.tdma_round_length is 0"},
    {"round length wider than 15 bits", "32768\tcontroller_cfg_params.tdma_round_length\n",
     {MEDL_FIELD_TOO_WIDE, -1, -1, -1},
     "controller_cfg_params.tdma_round_length 32768 is wider than its field (at most 32767)"},
    {"negative start-up timeout", "-1\tcontroller_cfg_params.startup_timeout\n", {MEDL_FIELD_TOO_WIDE, -1, -1, -1},
     "controller_cfg_params.startup_timeout -1 is wider than its field (at most 65535)"},
    {"guardian offset wider than 16 bits",
     "65536\timplementation_params.listen_cold_start_period_params.bg_slot_offset\n",
     {MEDL_FIELD_TOO_WIDE, -1, -1, -1},
     "implementation_params.listen_cold_start_period_params.bg_slot_offset 65536 is wider than its field"},
    {"slot duration wider than 16 bits", "70100\tslot_control_entry[0].sru_slot_duration\n",
     {MEDL_FIELD_TOO_WIDE, -1, 0, -1}, "slot_control_entry[0].sru_slot_duration 70100 is wider than its field"},
    {"I-frame over one macrotick before the evaluation", "140\tslot_control_entry[0].sru_slot_duration\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"I-frame still on the channel at the evaluation", "139\tslot_control_entry[1].sru_slot_duration\n",
     {MEDL_SLOT_TOO_SHORT, -1, 1, -1}, "slot_control_entry[1].sru_slot_duration 139 is too short"},
    {"evaluation before the slot's start", "81\tslot_control_entry[0].sru_slot_duration\n",
     {MEDL_SLOT_TOO_SHORT, -1, 0, -1}, "(at least 140)"},
    {"sixteen data bytes need a longer slot",
     "177\tslot_control_entry[1].sru_slot_duration\n15\tmode_address_entry[2][1].daflb\n",
     {MEDL_SLOT_TOO_SHORT, -1, 1, -1}, "(at least 178)"},
    {"watchdog expires within the slot", "3277\tslot_control_entry[1].sru_slot_duration\n",
     {MEDL_SLOT_TOO_LONG, -1, 1, -1}, "slot_control_entry[1].sru_slot_duration 3277 is longer than the watchdog"},
    {"longest slot the watchdog lets run", "3276\tslot_control_entry[1].sru_slot_duration\n",
     {MEDL_USABLE, -1, -1, -1}},
    {"life-sign tasks fill the host's table", "1\tslot_control_entry[0].eor\n1\tslot_control_entry[1].eor\n",
     {MEDL_USABLE, -1, -1, -1}, nullptr, 8},
    {"one life-sign task too many", "1\tslot_control_entry[0].eor\n1\tslot_control_entry[1].eor\n",
     {MEDL_TOO_MANY_ROUNDS, -1, -1, -1}, "the cluster cycle has 2 TDMA rounds", 9},
};

class MedlUsable : public testing::TestWithParam<CheckCase> {};

TEST_P(MedlUsable, CheckFindsTheFaultAndItsPosition)
{
    const CheckCase &c = GetParam();
    auto table = new_table();
    // Makes sure the text itself loads, so that a mistyped row fails here and not as a wrong
    // finding of check_medl.
    ASSERT_EQ(parse(std::string(two_slot_medl) + c.extra, table.get()), MEDL_LOADED);
    MedlCheck check = check_medl(table.get(), c.other_host_tasks);
    // The description goes into the message because it names the field and value at fault, which
    // the bare result code would not.
    EXPECT_EQ(check.result, c.expected.result) << c.what << ": " << medl_check_description(check);
    if (c.description != nullptr) {
        EXPECT_NE(medl_check_description(check).find(c.description), std::string::npos)
            << c.what << ": " << medl_check_description(check);
    }
    EXPECT_EQ(check.mode, c.expected.mode) << c.what;
    EXPECT_EQ(check.position, c.expected.position) << c.what;
    EXPECT_EQ(check.channel, c.expected.channel) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, MedlUsable, testing::ValuesIn(check_cases), case_name<CheckCase>);

// ---- files ------------------------------------------------------------------------

// Each test runs in a fresh directory of its own.
class MedlFiles : public testing::Test {
protected:
    // load_medl gets only a node number and looks for the file in the working directory, so the
    // test has to move there. mkdtemp writes the final name over the X characters in place, which
    // is why it needs the string's own buffer.
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "medl_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        ASSERT_EQ(chdir(directory_.c_str()), 0);
    }
    // rmdir removes only an empty directory, so the files go first, while their bare names still
    // resolve. The dot check skips "." and "..", but a hidden file would stay behind and keep the
    // directory from being removed.
    void TearDown() override
    {
        if (DIR *dir = opendir(".")) {
            while (dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    std::remove(entry->d_name);
            closedir(dir);
        }
        ASSERT_EQ(chdir(".."), 0);
        rmdir(directory_.c_str());
    }
    // Binary mode keeps line ends as given. The stream is a temporary that closes at the end of
    // the statement, so the file is complete before a test loads it.
    static void write(const char *name, const std::string &text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    std::string directory_;
};

// The node number is written with at least two digits, so node 0 reads medl00.txt.
TEST_F(MedlFiles, FileNameAndResults)
{
    auto table = new_table();
    write("medl17.txt", "17\trevision\n");
    write("medl00.txt", "5\trevision\n");
    write("medl100.txt", "1\trevision\n");
    EXPECT_EQ(load_medl(17, table.get()), MEDL_LOADED);
    EXPECT_EQ(table->revision, 17);
    EXPECT_EQ(load_medl(0, table.get()), MEDL_LOADED);
    EXPECT_EQ(table->revision, 5);
    EXPECT_EQ(load_medl(3, table.get()), MEDL_CANNOT_OPEN);
    EXPECT_EQ(table->revision, 0); // zero-filled before the file is read
    // medl100.txt exists, so this shows that the number itself is refused and not that a file is
    // missing.
    EXPECT_EQ(load_medl(100, table.get()), MEDL_BAD_NODE);
    EXPECT_EQ(load_medl(0, nullptr), MEDL_NO_TABLE);
    int line = 0;
    write("medl01.txt", "1\trevision\n" + std::string(2000, 'x') + "\n");
    EXPECT_EQ(load_medl(1, table.get(), &line), MEDL_READ_ERROR);
    EXPECT_EQ(line, 2);
}

TEST_F(MedlFiles, UnreadableFileGivesResult3)
{
    // Permission bits do not stop root from reading, so the load would succeed and the test would
    // fail for no good reason.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    auto table = new_table();
    write("medl02.txt", "1\trevision\n");
    // Takes away every permission on the file. TearDown can still delete it, because that depends
    // on the directory and not on the file.
    ASSERT_EQ(chmod("medl02.txt", 0), 0);
    EXPECT_EQ(load_medl(2, table.get()), MEDL_CANNOT_OPEN);
}

#ifdef MEDLFORGE_PATH
// Every line of a generator file, name -> last value (comments skipped):
// an independent reading that the loaded table must agree with.
std::map<std::string, long> file_lines(const std::string &file)
{
    std::map<std::string, long> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream tokens(line);
        long value;
        std::string name;
        // Lines without both a number and a name are passed over. Names are kept as written and
        // relative ones are not resolved, so the comparison works only for files that give full
        // names.
        if (tokens >> value >> name)
            lines[name] = value;
    }
    return lines;
}

// The parameter pairs the generator's options with the number of nodes it is expected to write
// files for.
class MedlForgeFiles : public MedlFiles, public testing::WithParamInterface<std::pair<const char *, int>> {};

TEST_P(MedlForgeFiles, EveryFileLoadsUsableWithItsValues)
{
    auto [options, nodes] = GetParam();
    // The generator runs in the test's own directory, where load_medl looks for its files. Its
    // output goes to forge.out, which TearDown deletes with the rest.
    std::string command = std::string(MEDLFORGE_PATH) + " " + options + " > forge.out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // One table serves all nodes. This relies on load_medl clearing it first, since leftovers from
    // the node before would spoil the count of nonzero words.
    auto table = new_table();
    for (int node = 0; node < nodes; ++node) {
        char name[32];
        std::snprintf(name, sizeof name, "medl%02d.txt", node);
        int line = 0;
        ASSERT_EQ(load_medl(unsigned(node), table.get(), &line), MEDL_LOADED) << name << " line " << line;
        std::map<std::string, long> lines = file_lines(name);
        // Counted before the lookups below, which add a name with value 0 to the map when the file
        // does not have it. The two counts differ if a value is lost or if two names land in the
        // same field.
        int nonzero = 0;
        for (auto &[field, value] : lines)
            nonzero += value != 0;
        // Every named nonzero value landed in a field of its own.
        EXPECT_EQ(nonzero_words(table.get()), nonzero) << name;
        EXPECT_EQ(table->role_list.logical_name.slot_position, lines["role_list.logical_name.slot_position"]);
        EXPECT_EQ(table->controller_cfg_params.tdma_round_length,
                  lines["controller_cfg_params.tdma_round_length"]);
        EXPECT_EQ(table->slot_control_entry[1].medl_pos, lines["slot_control_entry[1].medl_position"]);
        EXPECT_EQ(table->mode_control_entry[1].deferred_mode[0], lines["mode_control_entry[1].deferred_mode[0]"]);
        MedlCheck check = check_medl(table.get());
        EXPECT_EQ(check.result, MEDL_USABLE) << name << ": " << medl_check_text(check.result) << " at "
                                             << check.mode << "/" << check.position << "/" << check.channel;
    }
    // Nodes are numbered from 0, so with 4 nodes the last file is medl03.txt and medl04.txt must
    // not exist.
    char beyond[32];
    std::snprintf(beyond, sizeof beyond, "medl%02d.txt", nodes);
    EXPECT_EQ(access(beyond, F_OK), -1) << "the generator wrote more files than nodes";
}

// Runs the generator once without options for 4 nodes and once with n64 for 64, giving tests named
// nodes_4 and nodes_64. The names come from the node count, so another pair with the same count
// would clash.
INSTANTIATE_TEST_SUITE_P(Generator, MedlForgeFiles,
                         testing::Values(std::make_pair("", 4), std::make_pair("n64", 64)),
                         [](const auto &info) { return "nodes_" + std::to_string(info.param.second); });
#endif

} // namespace
