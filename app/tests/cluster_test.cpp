// The configuration reader and the cluster assembly on the generator's
// files: what gets built, in which order the calendar starts, and which
// file a failed assembly names.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/cluster.h"
#include "app/tests/work_dir.h"
#include "fi/sl1fault.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

// ---- configuration ---------------------------------------------------------------
struct ConfigCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases'.
    const char *name;
    std::string text;
    // What the parser returns before any range check: the fraction is cut toward zero but the sign
    // is kept, so "-2.7" is expected as -2 and not as 0. A key that never appears leaves 0.
    double node_count, data_size;
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

// Defined ahead of config_cases because that array copies it while it is initialised, and
// variables of one source file are initialised in the order they are written.
const std::string long_key(2000, 'x');

// Each text is the content of a whole file. Keys match without regard to case and a repeated key
// overwrites: "node_count 4", then "node_count 3", gives 3. Entries are separated by white space
// alone, so a number may stand on the line after its key and two entries may share a line.
const ConfigCase config_cases[] = {
    {"empty", "", 0, 0},
    {"capital_key_truncated", "NODE_COUNT 4.9\n", 4, 0},
    {"later_line_wins", "node_count 4\nnode_count 3\n", 3, 0},
    {"both_keys", "data_size 8\nnode_count 2\n", 2, 8},
    {"generator_keys_ignored", "tdma_rounds 2\nslot_granularity 50\nifg_duration 101\nframe_layout 1\nnode_count 6\n", 6, 0},
    {"line_without_number_skipped", "this line has words\ndata_size 5\n", 0, 5},
    // "%lf" after the key "words" takes the "no" of node_count as the start
    // of "nan"; the next key is then "de_count".
    {"word_before_node_count_eats_its_start", "a comment\nnode_count 5\n", 0, 0},
    {"number_on_next_line", "node_count\n  7\n", 7, 0},
    {"one_line_two_entries", "node_count 3 data_size 5", 3, 5},
    {"comma_is_no_separator", "node_count 4,5\n", 4, 0},
    {"sign_and_exponent", "data_size +1.6e1\nnode_count -2.7\n", -2, 16},
    {"unknown_key", "nodes 9\n", 0, 0},
    {"overlong_key_is_one_token", long_key + "node_count 9\nnode_count 2\n", 2, 0},
};

class ConfigurationParse : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigurationParse, Values)
{
    const ConfigCase &c = GetParam();
    // Parsed straight from memory with an explicit length, so these cases need neither a working
    // directory nor the generator.
    const Configuration got = parse_configuration(c.text.data(), c.text.size());
    EXPECT_EQ(got.node_count, c.node_count);
    EXPECT_EQ(got.data_size, c.data_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationParse, ::testing::ValuesIn(config_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The first read puts 4 into the stored configuration, so the zeros after the second one show that
// a read replaces old values even when there is no file to open. A missing file still counts as
// usable.
TEST(Configuration, MissingFileGivesZeros)
{
    WorkDir dir;
    dir.put(CONFIGURATION_FILE, "node_count 4\ndata_size 4\n");
    dir.enter();
    read_configuration();
    EXPECT_EQ(node_count(), 4u);
    dir.remove(CONFIGURATION_FILE);
    read_configuration();
    EXPECT_EQ(node_count(), 0u);
    EXPECT_EQ(data_size(), 0u);
    EXPECT_TRUE(configuration_usable());
}

struct RangeCase {
    const char *text;
    bool usable;
    uint32_t node_count, data_size;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.text; }

class ConfigurationRange : public ::testing::TestWithParam<RangeCase> {};

// Goes through the file and the stored configuration, where the range is judged; the parser alone
// would hand back -1 unchanged.
TEST_P(ConfigurationRange, OutOfRangeValuesGiveZeroAndUnusable)
{
    WorkDir dir;
    dir.put(CONFIGURATION_FILE, GetParam().text);
    dir.enter();
    read_configuration();
    EXPECT_EQ(configuration_usable(), GetParam().usable);
    EXPECT_EQ(node_count(), GetParam().node_count);
    EXPECT_EQ(data_size(), GetParam().data_size);
}

// The limits apply after the fraction is cut: 64.9 becomes 64 and passes, -0.5 becomes 0 and
// passes, -1 is refused. 1e999 overflows a double and is refused like nan. A refused value zeroes
// itself alone: with "node_count 4 data_size -1" the node count stays 4 although the configuration
// as a whole is unusable.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationRange,
                         ::testing::Values(RangeCase{"node_count 64 data_size 4294967295", true, 64, 4294967295u},
                                           RangeCase{"node_count 64.9", true, 64, 0},
                                           RangeCase{"node_count 65", false, 0, 0},
                                           RangeCase{"node_count -1", false, 0, 0},
                                           RangeCase{"node_count -0.5", true, 0, 0},
                                           RangeCase{"node_count nan", false, 0, 0},
                                           RangeCase{"node_count 1e999", false, 0, 0},
                                           RangeCase{"node_count 4 data_size -1", false, 4, 0},
                                           RangeCase{"data_size 4294967296", false, 0, 0}));

// ---- assembly ----------------------------------------------------------------------
// One kernel lifetime around an assembly in a working directory.
class Assembly : public ::testing::Test {
protected:
    WorkDir dir;
    // Hosts and the fault injector keep pointers to this object, so it has to outlive the kernel;
    // members are destroyed after TearDown has run sim_cleanup.
    std::unique_ptr<Cluster> cluster = std::make_unique<Cluster>();
    std::string report;
    // True once sim_init has run.
    bool kernel = false;

    void SetUp() override
    {
        // A skip here drops the test body, but TearDown still runs.
        if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
    }
    void TearDown() override
    {
        // A skipped test never started the kernel, so there is nothing to clean up then.
        if (kernel) sim_cleanup();
    }
    // Call it once per test, after the files are written: it enters the directory first, because
    // the configuration is read from there, and needs the node count before it can build anything.
    int assemble()
    {
        dir.enter();
        read_configuration();
        sim_init();
        // Set before the assembly, so that a refused one is cleaned up too.
        kernel = true;
        return assemble_cluster(cluster.get(), &report);
    }
};

TEST_F(Assembly, DefaultClusterIsBuiltAndNamed)
{
    dir.default_cluster(8, 4);
    ASSERT_EQ(assemble(), ASSEMBLY_BUILT) << report;
    EXPECT_STREQ(cluster->controllers[7]->process->name, "CONT07");
    EXPECT_STREQ(cluster->hosts[7].os->name, "HOST07");
    EXPECT_STREQ(cluster->controllers[7]->bus_guardian->process->name, "BG - CONT07");
    EXPECT_STREQ(cluster->controllers[7]->watchdog_process->name, "CONT07: Watch Dog");
    EXPECT_STREQ(cluster->channels[0]->process->name, "CH1");
    EXPECT_STREQ(cluster->channels[1]->process->name, "CH2");
    EXPECT_EQ(cluster->channels[0]->index, 0u);
    EXPECT_EQ(cluster->channels[1]->index, 1u);
    EXPECT_EQ(cluster->channels[1]->blocked_callback, guardian_violation);
    EXPECT_STREQ(cluster->fault_injector->name, "Fault Injector");
    EXPECT_EQ(cluster->fault_injector->hook_argument, cluster.get());
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(cluster->controllers[i]->channel[0], cluster->channels[0]);
        EXPECT_EQ(cluster->controllers[i]->channel[1], cluster->channels[1]);
        EXPECT_EQ(cluster->hosts[i].cluster, cluster.get());
        EXPECT_EQ(cluster->hosts[i].results, &cluster->fault_results);
    }
    // Entries beyond the node count stay null.
    EXPECT_EQ(cluster->controllers[8], nullptr);
    ASSERT_NE(cluster->fault_results.effect_tally, nullptr);
    EXPECT_EQ(cluster->fault_results.effect_tally->mean, 1.0);
}

// The first steps: the guardians in node order, then the hosts in node
// order, all at time 0; the injector waits at 1000.
TEST_F(Assembly, InitialCalendarOrder)
{
    dir.default_cluster(4, 4);
    ASSERT_EQ(assemble(), ASSEMBLY_BUILT) << report;
    // Looked at before the first step, while the calendar is still as the assembly left it.
    EXPECT_TRUE(process_is_planned(cluster->fault_injector));
    EXPECT_EQ(cluster->fault_injector->evtime, 1000.0);
    const std::vector<std::string> expected = {"BG - CONT00", "BG - CONT01", "BG - CONT02", "BG - CONT03",
                                               "HOST00",      "HOST01",      "HOST02",      "HOST03"};
    // One step runs one process, which is then the current one. All eight are planned for time 0,
    // so only their order among equal times is tested; wiring the cluster in another order can
    // fail here without changing a planned time.
    for (const std::string &name : expected) {
        ASSERT_TRUE(sim_step());
        EXPECT_EQ(sim_time(), 0.0);
        EXPECT_EQ(current_process()->name, name);
    }
}

TEST_F(Assembly, DriftsAreTakenInNodeOrderAndExtrasIgnored)
{
    dir.default_cluster(4, 4);
    // 99 would be a legal drift, so it is passed over because there is no fifth node, not because
    // of its value. The four others all differ, so a swap of two nodes would show.
    dir.put(DRIFT_FILE, "1e-5\n-2e-5\n3.5e-6\n0\n99\n");
    ASSERT_EQ(assemble(), ASSEMBLY_BUILT) << report;
    const double expected[] = {1e-5, -2e-5, 3.5e-6, 0.0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cluster->controllers[i]->clock_drift, expected[i]) << i;
}

TEST_F(Assembly, NoConfigurationBuildsAnEmptyCluster)
{
    // With no nodes no number is needed, so an empty drift file is enough.
    dir.put(DRIFT_FILE, "");
    ASSERT_EQ(assemble(), ASSEMBLY_BUILT) << report;
    EXPECT_EQ(cluster->controllers[0], nullptr);
    EXPECT_NE(cluster->channels[0], nullptr);
    // Without guardians and hosts nothing is planned at time 0, so the first step is already the
    // injector's.
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 1000.0);
    EXPECT_STREQ(current_process()->name, "Fault Injector");
}

struct FailureCase {
    const char *name;
    // Damages one file of a complete four-node set, so that a single cause explains the result.
    void (*spoil)(const WorkDir &);
    int result;
    // Only the beginning is compared, as some reports go on with details.
    const char *report_start;
    // Ignored for ASSEMBLY_CONFIGURATION, where the loop over the nodes is skipped.
    int connected; // nodes attached to the channels after the failure
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const FailureCase failure_cases[] = {
    {"drift_file_missing", [](const WorkDir &d) { d.remove(DRIFT_FILE); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: the file cannot be opened", 0},
    {"drift_file_short", [](const WorkDir &d) { d.put(DRIFT_FILE, "0\n0\n0\n"); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: no number for node 3", 4},
    {"drift_not_a_number", [](const WorkDir &d) { d.put(DRIFT_FILE, "0 0 zero 0"); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: line 1: 'zero' is not a number (node 2)", 3},
    {"drift_stops_the_clock", [](const WorkDir &d) { d.put(DRIFT_FILE, "0\n0.0001\n\n-1\n0\n"); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: line 4: drift '-1' lies outside -1 < drift <= 1000", 3},
    {"drift_too_fast", [](const WorkDir &d) { d.put(DRIFT_FILE, "1000\n1e10\n0\n0\n"); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: line 2: drift '1e10' lies outside", 2},
    {"drift_nan", [](const WorkDir &d) { d.put(DRIFT_FILE, "nan 0 0 0"); }, ASSEMBLY_DRIFT,
     "clkdrift.txt: line 1: drift 'nan' lies outside", 1},
    {"medl_missing", [](const WorkDir &d) { d.remove("medl02.txt"); }, ASSEMBLY_MEDL,
     "medl02.txt: the file cannot be opened", 3},
    {"medl_bad_name", [](const WorkDir &d) { d.put("medl01.txt", "5 no_such_field\n"); }, ASSEMBLY_MEDL,
     "medl01.txt: line 1: a name locates no field", 2},
    // The check runs once every node's table and drift are in.
    {"medl_not_usable", [](const WorkDir &d) { d.put("medl00.txt", "# empty table\n"); }, ASSEMBLY_MEDL,
     "medl00.txt: the table cannot run: ", 4},
    {"node_count_above_64", [](const WorkDir &d) { d.put(CONFIGURATION_FILE, "node_count 65\n"); },
     ASSEMBLY_CONFIGURATION, "tolvaneconf.txt: node_count 65 lies outside 0..64", 0},
    {"node_count_negative", [](const WorkDir &d) { d.put(CONFIGURATION_FILE, "node_count -3\n"); },
     ASSEMBLY_CONFIGURATION, "tolvaneconf.txt: node_count -3 lies outside 0..64", 0},
};

// Takes the parameter interface alone, since TestWithParam would bring in a second ::testing::Test
// base beside Assembly's.
class AssemblyRefusal : public Assembly, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AssemblyRefusal, ResultAndReport)
{
    const FailureCase &c = GetParam();
    dir.default_cluster(4, 4);
    // Has to follow default_cluster, which would otherwise write the damaged file anew.
    c.spoil(dir);
    EXPECT_EQ(assemble(), c.result);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report.rfind(c.report_start, 0), 0u) << report;
    // Nodes after the failing one are neither connected nor loaded (all
    // are when only the check refuses a table).
    for (int i = 0; i < 4 && c.result != ASSEMBLY_CONFIGURATION; ++i)
        EXPECT_EQ(cluster->controllers[i]->channel[0] != nullptr, i < c.connected) << "node " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, AssemblyRefusal, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClusterNames, TwoDigits)
{
    // 0 and 63 are the ends of the index range for the largest cluster, 64 nodes.
    EXPECT_STREQ(controller_name(0), "CONT00");
    EXPECT_STREQ(controller_name(63), "CONT63");
    EXPECT_STREQ(host_name(7), "HOST07");
}

} // namespace
