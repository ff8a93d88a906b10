// The configuration and drift readers take numbers as the C library's
// "%lf" does. Every text of the tables is also read by the C library itself
// (fscanf over the same bytes): what is converted, the value's bits and how
// much is consumed must agree.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "app/cluster.h"

namespace {

// Checks the readers of numbers, configuration files and drift files against known answers. Each
// text of the number table goes through both scan_number and fscanf, and the two Scanned records
// must match. Whole configuration files go through parse_configuration and an fscanf loop in the
// same way. Drift files have no counterpart in the C library, so their cases state the result, the
// count of good reads and the start of the report. The tables are built from the zero strings
// defined above them, and that order must stay, because globals of one source file are initialised
// from top to bottom.
struct Scanned {
    bool converted = false;
    uint64_t bits = 0; // the value's bit pattern; 0 when nothing was converted
    // Filled in after a failed read too, so the tests also compare how far a text that is no
    // number moves the reader.
    long consumed = 0;
};

// The C library: fscanf("%lf") over a stream holding exactly `text`.
Scanned library_scan(const std::string &text)
{
    Scanned s;
    // The size is passed, so a zero byte inside the text is ordinary input and does not end it.
    // The const_cast is sound because mode "r" only reads the buffer.
    std::FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // Some C libraries refuse a buffer of size zero. The defaults then stand for an empty text:
    // nothing converted, nothing consumed.
    if (file == nullptr) return s;
    double value = 0.0;
    // fscanf gives 0 when the text does not match and EOF when the input ends first; both count as
    // not converted.
    s.converted = std::fscanf(file, "%lf", &value) == 1;
    if (s.converted) s.bits = std::bit_cast<uint64_t>(value);
    // A character that fscanf looked at and pushed back is not counted in the position.
    s.consumed = std::ftell(file);
    std::fclose(file);
    return s;
}

Scanned our_scan(const std::string &text)
{
    Scanned s;
    const char *p = text.data();
    double value = 0.0;
    // Gets the end as a pointer, and p is moved past what was taken, which gives the count below.
    s.converted = scan_number(&p, text.data() + text.size(), &value);
    if (s.converted) s.bits = std::bit_cast<uint64_t>(value);
    s.consumed = long(p - text.data());
    return s;
}

// The described configuration reader, on the C library: "%s %lf\n" until
// the end of the file, a later entry overriding an earlier one.
Configuration library_configuration(const std::string &text)
{
    // Only the two values are filled in. Other members, such as node_count_given, are not set here
    // and the comparison leaves them out.
    Configuration c{0.0, 0.0};
    std::FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (file == nullptr) return c;
    // Room for the 65535 characters that the format allows plus the terminating zero; the two
    // numbers must change together. Static, to keep 64 KiB off the stack.
    static char key[1 << 16];
    while (!std::feof(file)) {
        double number = 0.0;
        // The "\n" in the format skips any run of white space, so trailing blank lines bring the
        // stream to its end instead of starting another round.
        const int items = std::fscanf(file, "%65535s %lf\n", key, &number);
        if (items == EOF) break;
        // A key without a number is dropped and reading goes on where fscanf stopped. In "a
        // comment" the key "a" finds no number, and "comment" becomes the next key.
        if (items < 2) continue;
        // Keys match in any case and fractions are cut towards zero: "NODE_COUNT 4.9 data_size
        // 1e1" gives 4 and 10.
        if (strcasecmp(key, "node_count") == 0) c.node_count = std::trunc(number);
        if (strcasecmp(key, "data_size") == 0) c.data_size = std::trunc(number);
    }
    std::fclose(file);
    return c;
}

// With a 1 behind them, these zeros make 1e-331, below the smallest double, so the value rounds to
// 0.
const std::string zeros330(330, '0');
const std::string zeros400(400, '0');
// "1", these zeros and "e-400" make 1e400: the value overflows to infinity although its exponent
// is negative.
const std::string zeros800(800, '0');

// Numbers, near-numbers and their neighbours.
const std::string number_texts[] = {
    "4", "-4", "+4", "  \t\n7", "4.9", ".5", "5.", "1.5.6", "1,5", "00001", "12abc",
    "--4", "+-4", "- 4", "-", "+", ".", "-.", "+.", "", "   ",
    "1e5", "1E-5", "1.e5", "1e", "1e+", "1e-", "1e+x", "1ex", "1e--5", "1e.5", "1e5.5", "1e5e5", ".e5", "e5", "-e",
    "0x4", "0X1P1", "0x", "-0x", "0x 5", "0xg", "0xx", "0x.", "0x.p1", "0x.1", "0x1p", "0x1p+", "0x1p3", "0x1p-1x",
    "0x1e+1", "0x1p1a", "0x1.8p1", "0x1.2.3", "0xAbC.dEf", "00x1", "0.x1",
    "inf", "-inf", "INF", "infinity", "+Infinity", "infinityx", "infx", "infin", "infinit", "infinitx", "infi 5",
    "i", "in", "ie", "nan", "-nan", "NaN", "nan(abc)", "nanx", "n", "na", "nx", "n 5", "node_count",
    "1e400", "-1e400", "1e-400", "1e308", "1e10", "4e-320", "2.4703282292062328e-324", "2.4703282292062327e-324",
    "0x1p1024", "0x1p-2000", "0.00000000000000000000001",
    "0." + zeros330 + "1", "0." + zeros400 + "1", "1" + zeros800 + "e-400", "1" + zeros400, "-0",
    std::string("1\0002", 3), std::string("\0", 1),
};

class NumberScan : public ::testing::TestWithParam<std::string> {};

TEST_P(NumberScan, AsTheCLibraryReadsIt)
{
    const Scanned want = library_scan(GetParam());
    const Scanned got = our_scan(GetParam());
    EXPECT_EQ(got.converted, want.converted);
    // Bit patterns are compared because == would call two NaNs different and 0 and -0 equal.
    EXPECT_EQ(got.bits, want.bits) << std::bit_cast<double>(got.bits) << " vs " << std::bit_cast<double>(want.bits);
    EXPECT_EQ(got.consumed, want.consumed);
}

// Test names must be unique and may hold only letters, digits and underscores. The index keeps
// texts apart that look alike after the replacement: "-4" at index 1 becomes "t1__4".
std::string case_name(const std::string &text, size_t index)
{
    std::string name = "t" + std::to_string(index) + "_";
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char c : text.substr(0, 24)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, NumberScan, ::testing::ValuesIn(number_texts),
                         [](const auto &info) { return case_name(info.param, info.index); });

// Whole configuration files, the damaged ones among them.
const std::string configuration_texts[] = {
    "node_count 4\ndata_size 4\n",
    "node_count 0." + zeros330 + "1\n",
    "node_count 0." + zeros400 + "1\ndata_size 2\n",
    "node_count 1" + zeros800 + "e-400\n",
    "node_count 0x4\n",
    "node_count --4\ndata_size 3\n",
    "node_count 1e\ndata_size 5\n",
    "node_count 0x data_size 5\n",
    "node_count infin 7\n",
    "a comment\nnode_count 5\n",
    "this line has words\ndata_size 5\n",
    "node_count\n\n  7",
    "NODE_COUNT 4.9 data_size 1e1",
    "node_count 4,5\n",
    "node_count nan\n",
    "node_count -inf\n",
    "data_size 1e308\n",
    std::string("node_count 3\0 data_size 2", 25),
    "node_count 4\nnode_count",
};

class ConfigurationScan : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfigurationScan, AsTheDescribedFscanfLoopReadsIt)
{
    const Configuration want = library_configuration(GetParam());
    // Pointer and size, so the case with a zero byte in the middle reaches the parser whole.
    const Configuration got = parse_configuration(GetParam().data(), GetParam().size());
    EXPECT_EQ(std::bit_cast<uint64_t>(got.node_count), std::bit_cast<uint64_t>(want.node_count))
        << got.node_count << " vs " << want.node_count;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.data_size), std::bit_cast<uint64_t>(want.data_size))
        << got.data_size << " vs " << want.data_size;
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigurationScan, ::testing::ValuesIn(configuration_texts),
                         [](const auto &info) { return case_name(info.param, info.index); });

// The values the cases come to, stated outright.
TEST(NumberScan, TheCasesOfTheReportedFaults)
{
    const auto read = [](const std::string &text) { return parse_configuration(text.data(), text.size()); };
    EXPECT_EQ(read("node_count 0." + zeros330 + "1").node_count, 0.0);
    EXPECT_EQ(read("node_count 0." + zeros400 + "1").node_count, 0.0);
    EXPECT_TRUE(std::isinf(read("node_count 1" + zeros800 + "e-400").node_count));
    EXPECT_EQ(read("node_count 0x4").node_count, 4.0);
    EXPECT_EQ(read("node_count --4").node_count, 0.0);
    // The value alone cannot tell a missing number from a zero that was read; this flag does.
    EXPECT_FALSE(read("node_count --4").node_count_given);
}

// ---- the drift file -------------------------------------------------------------------
struct DriftCase {
    // Becomes the test's name, so it must be unique and made of letters, digits and underscores.
    const char *name;
    std::string text;
    DriftRead result; // of the last read
    int reads;        // numbers taken before it
    // Only the beginning of the report is compared, so a case may leave out its tail.
    const char *report;
};

// GoogleTest finds this by the argument's type and prints the name where it would otherwise dump
// the struct's bytes.
void PrintTo(const DriftCase &c, std::ostream *os) { *os << c.name; }

const DriftCase drift_cases[] = {
    {"four_good", "0\n1e-4\n-0.5\n1000\n", DRIFT_END, 4, ""},
    {"end", "", DRIFT_END, 0, ""},
    {"word", "0\n\nfast\n", DRIFT_NOT_A_NUMBER, 1, "clkdrift.txt: line 3: 'fast' is not a number"},
    {"double_sign", "--0.1", DRIFT_NOT_A_NUMBER, 0, "clkdrift.txt: line 1: '--0.1' is not a number"},
    {"nan", "0 nan", DRIFT_OUT_OF_RANGE, 1, "clkdrift.txt: line 1: drift 'nan' lies outside -1 < drift <= 1000"},
    {"inf", "0\ninf", DRIFT_OUT_OF_RANGE, 1, "clkdrift.txt: line 2: drift 'inf' lies outside"},
    {"minus_inf", "-inf", DRIFT_OUT_OF_RANGE, 0, "clkdrift.txt: line 1: drift '-inf' lies outside"},
    {"huge", "0\n0\n1e308\n", DRIFT_OUT_OF_RANGE, 2, "clkdrift.txt: line 3: drift '1e308' lies outside"},
    {"fast", "1e10", DRIFT_OUT_OF_RANGE, 0, "clkdrift.txt: line 1: drift '1e10' lies outside"},
    {"just_too_fast", "1000.0000000001", DRIFT_OUT_OF_RANGE, 0, "clkdrift.txt: line 1: drift '1000.0000000001'"},
    {"stopped", "-1", DRIFT_OUT_OF_RANGE, 0, "clkdrift.txt: line 1: drift '-1' lies outside"},
    {"backwards", "\n\n-2", DRIFT_OUT_OF_RANGE, 0, "clkdrift.txt: line 3: drift '-2' lies outside"},
    {"long_text", "1" + zeros400, DRIFT_OUT_OF_RANGE, 0,
     "clkdrift.txt: line 1: drift '1000000000000000000000000000000000000000...' (401 characters) lies outside"},
    {"long_but_small", "0." + zeros400 + "1e400", DRIFT_END, 1, ""},
};

class DriftScan : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftScan, ResultLineAndValue)
{
    const DriftCase &c = GetParam();
    DriftFile file{c.text};
    double drift = 0.0;
    std::string report;
    int reads = 0;
    DriftRead got = DRIFT_READ;
    while ((got = file.next(&drift, &report)) == DRIFT_READ) ++reads;
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(reads, c.reads);
    // rfind with position 0 looks only at the start of the string, so this tests for a prefix.
    EXPECT_EQ(report.rfind(c.report, 0), 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriftScan, ::testing::ValuesIn(drift_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A plain test without a parameter. nextafter gives the doubles directly beside each limit, so a
// wrong < or <= shows up here.
TEST(DriftScan, BoundsAreExclusiveBelowAndInclusiveAbove)
{
    EXPECT_FALSE(drift_usable(-1.0));
    EXPECT_TRUE(drift_usable(std::nextafter(-1.0, 0.0)));
    EXPECT_TRUE(drift_usable(0.0));
    EXPECT_TRUE(drift_usable(1000.0));
    EXPECT_FALSE(drift_usable(std::nextafter(1000.0, 2000.0)));
    // A NaN fails every ordered comparison, so the check has to be one that a NaN cannot pass.
    EXPECT_FALSE(drift_usable(std::nan("")));
}

} // namespace
