// tolvane-scan as a user runs it, on a four-node cluster in a temporary
// directory: bad settings refused before anything runs, the same results on
// one and on several processes, a stopped scan resumed to the same results.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// How one run of the program ended: its exit status, or -1 if it did not exit normally, and all it
// wrote to stderr.
struct ScanResult {
    int status;
    std::string err;
};

// Keeps the shell from splitting or expanding a path. It does not escape a quote inside s, so s
// must hold none; the paths here come from the fixed pattern below.
std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

// The tests share one folder and the cluster made in it, so each test uses database names of its
// own.
class ScanProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tolvane-scan-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // Each temporary stream closes at the end of its statement, so both files are complete on
        // disk before the generator runs.
        std::ofstream(folder + "/tolvaneconf.txt") << "node_count 4\ndata_size 4\n";
        std::ofstream(folder + "/clkdrift.txt") << "0\n0\n0\n0\n";
        // The generator works in the current directory, hence the cd; with && a failed cd also
        // gives a non-zero status and stops the suite here.
        ASSERT_EQ(std::system(("cd " + in_quotes(folder) + " && " TOLVANE_MEDLFORGE " >/dev/null").c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    static ScanResult scan(const std::string &args)
    {
        const std::string err = folder + "/stderr.txt";
        // Every call writes to the same stderr.txt, which the shell empties first, so the text
        // read back belongs to this run alone.
        const int raw = std::system(("cd " + in_quotes(folder) + " && " TOLVANE_SCAN " --no-progress " + args + " 2>" +
                                     in_quotes(err) + " >/dev/null")
                                        .c_str());
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
    }

    // Every result row, ordered, as text (what "the same results" means).
    static std::string dump(const std::string &db)
    {
        sqlite3 *h = nullptr;
        EXPECT_EQ(sqlite3_open((folder + "/" + db).c_str(), &h), SQLITE_OK);
        std::string out;
        // scan_chunks is left out because its seconds vary from run to run. Each result row ends
        // with how, so a row that was run ends in " run\n", which the tests search for.
        const char *queries[] = {
            "SELECT key || '=' || value FROM scan_settings ORDER BY key",
            "SELECT site || ' ' || area || ' ' || field || ' ' || word || ' ' || bit FROM scan_sites ORDER BY site",
            "SELECT instant || ' ' || site || ' ' || outcome || ' ' || weight || ' ' || fell || ' ' || value_nodes ||"
            " ' ' || stop_us || ' ' || steps || ' ' || representative || ' ' || how FROM scan_results"
            " ORDER BY instant, site, how"};
        for (const char *q : queries) {
            sqlite3_stmt *s = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(h, q, -1, &s, nullptr), SQLITE_OK);
            while (sqlite3_step(s) == SQLITE_ROW) out += std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))) + "\n";
            sqlite3_finalize(s);
        }
        sqlite3_close(h);
        return out;
    }

    static void exec(const std::string &db, const std::string &sql)
    {
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open((folder + "/" + db).c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }

    static std::string folder;
};

std::string ScanProgram::folder;

// The window's end is excluded, so step 3 gives the instants 5000 and 5003. With one instant a
// chunk these are chunks 0 and 1.
const char *const SMALL = "--from 5000 --to 5006 --step 3 --areas status,message,crc --horizon 4 --chunk-size 1";

TEST_F(ScanProgram, BadSettingsAreRefusedBeforeAnythingRuns)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"--areas status,bogus", "--areas status,bogus: unknown area 'bogus'"},
        {"--from 6000 --to 6000", "--to 6000: the window is empty"},
        {"--from 5000 --to 4000", "--to 4000: the window is empty"},
        {"--from 100 --to 200", "--from 100: the window begins before start-up"},
        {"--step 0", "--step 0: the step must be a whole number of microseconds above 0"},
        {"--horizon 0", "--horizon 0: the horizon must be a number of TDMA rounds above 0"},
        {"--target 7", "--target 7: the cluster has 4 nodes"},
        {"--bogus", "unknown option --bogus"},
    };
    // Exit status 2 and the message show the refusal; the absent database shows that it came
    // before the store was opened, since opening would create the file.
    for (const Case &c : cases) {
        const ScanResult r = scan(std::string(c.args) + " --db refused.sqlite");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_FALSE(fs::exists(folder + "/refused.sqlite")) << c.args;
    }
}

TEST_F(ScanProgram, OneAndSeveralProcessesGiveTheSameResultsAndAStoppedScanResumes)
{
    ASSERT_EQ(scan(std::string(SMALL) + " --jobs 1 --db one.sqlite").status, 0);
    ASSERT_EQ(scan(std::string(SMALL) + " --jobs 3 --db three.sqlite").status, 0);
    const std::string one = dump("one.sqlite");
    // The dump includes the stored settings, so this also requires that the number of jobs is not
    // one of them; otherwise the resumed run below, with --jobs 2, would be refused too.
    EXPECT_EQ(one, dump("three.sqlite"));
    // Two empty dumps would also be equal, so at least one experiment must really have run.
    EXPECT_NE(one.find(" run\n"), std::string::npos);
    // A chunk lost as a stop would lose it: run again, the rest stays.
    exec("three.sqlite", "DELETE FROM scan_results WHERE instant >= 5003; DELETE FROM scan_chunks WHERE chunk >= 1");
    // Chunk 1, which holds instant 5003, has lost both its rows and its mark, so this run has to
    // supply it again; chunk 0 is still marked as stored.
    ASSERT_EQ(scan(std::string(SMALL) + " --jobs 2 --db three.sqlite").status, 0);
    EXPECT_EQ(one, dump("three.sqlite"));
    // Other settings are not mixed into it.
    const ScanResult other = scan("--from 5000 --to 5004 --db three.sqlite");
    // This run ends its window at 5004 instead of 5006 and must be refused with the status for bad
    // settings.
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("holds a scan with other settings"), std::string::npos) << other.err;
}

// A drawn sample: the same draw and the same rows wherever it runs, as
// many rows as asked, every one run on its own.
TEST_F(ScanProgram, ASampleIsTheSameDrawOnOneAndSeveralProcesses)
{
    const std::string sample = "--sample 30 --seed 7 --horizon 4 --chunk-size 5";
    ASSERT_EQ(scan(sample + " --jobs 1 --db sample1.sqlite").status, 0);
    ASSERT_EQ(scan(sample + " --jobs 3 --db sample3.sqlite").status, 0);
    const std::string rows = dump("sample1.sqlite");
    EXPECT_EQ(rows, dump("sample3.sqlite"));
    size_t runs = 0;
    // Counts the result rows whose how is "run". Exactly 30 means that no drawn experiment was
    // merged or decided without running.
    for (size_t p = rows.find(" run\n"); p != std::string::npos; p = rows.find(" run\n", p + 1)) ++runs;
    EXPECT_EQ(runs, 30u);
    EXPECT_NE(rows.find("sample=30\n"), std::string::npos);
}

// Merged experiments are the experiments they stand for: the same class,
// falls and wrong values as when every one of them runs, and every check
// row agrees with its merged row.
TEST_F(ScanProgram, MergedExperimentsGiveWhatRunningEachGives)
{
    // Eight instants, 5200 to 5207, all in one chunk.
    const std::string window = "--from 5200 --to 5208 --areas control,crc --horizon 4 --chunk-size 8 --jobs 2";
    // 100000 is more than the 1240 experiments of this window, so every merged member is also run
    // and leaves a check row.
    ASSERT_EQ(scan(window + " --prune-check 100000 --db merged.sqlite").status, 0);
    ASSERT_EQ(scan(window + " --no-prune --db each.sqlite").status, 0);
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/merged.sqlite").c_str(), &h), SQLITE_OK);
    // Attaching the second database lets one query join both. A table name without a prefix means
    // the one in merged.sqlite.
    ASSERT_EQ(sqlite3_exec(h, ("ATTACH '" + folder + "/each.sqlite' AS each").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Returns the first column of the first row; the queries below are aggregates, which give
    // exactly one row.
    const auto count = [&](const char *sql) {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        const int64_t n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    };
    const int64_t all = count("SELECT count(*) FROM each.scan_results");
    // The 32 are the two channels' 16 CRC bits each and the 123 are the control area's bits: 8 x
    // 155 = 1240 experiments.
    EXPECT_EQ(all, 8 * (123 + 32));
    // The weights must cover the whole space once. Check rows repeat experiments that a merged row
    // already accounts for, so they stay out of the sum.
    EXPECT_EQ(count("SELECT sum(weight) FROM scan_results WHERE how != 'check'"), all);
    // More than 620 rows must be merged, or the comparison below would say little about merging.
    EXPECT_GT(count("SELECT count(*) FROM scan_results WHERE how = 'merged'"), all / 2);
    // Counts the pairs that agree, so a differing row and a row without a partner both bring the
    // count below all.
    EXPECT_EQ(count("SELECT count(*) FROM scan_results a JOIN each.scan_results b USING (instant, site)"
                    " WHERE a.how != 'check' AND a.outcome = b.outcome AND a.fell = b.fell AND a.value_nodes = b.value_nodes"),
              all);
    // Zero disagreements would also come out if there were no check rows; the next count rules
    // that out by requiring one for every merged row.
    EXPECT_EQ(count("SELECT count(*) FROM scan_results c JOIN scan_results m USING (instant, site)"
                    " WHERE c.how = 'check' AND m.how = 'merged' AND c.outcome != m.outcome"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM scan_results WHERE how = 'check'"),
              count("SELECT count(*) FROM scan_results WHERE how = 'merged'"));
    sqlite3_close(h);
}

} // namespace
