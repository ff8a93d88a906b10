/*
 * Checks the kernel's random number streams against stored reference values, word by word for the
 * raw 32-bit output and by exact equality for the uniform and normal reals. Two readers parse the
 * text fixtures into memory, and the tests then draw from a fresh stream of the same seed in the
 * same order. Other tests set or read the stream's state and index directly to pin down when the
 * state vector is regenerated and how many words a draw uses. Each test runs between sim_init and
 * sim_cleanup, because streams are registered kernel objects.
 */
#include "kernel/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/dorval.h"

namespace {

// Reference values made outside the project by fixtures/make_random_fixtures.py
// (CPython's MT19937 started from the 69069-seeded state).
std::string fixture_path(const char *name) { return std::string(TOLVANE_SOURCE_DIR) + "/kernel/tests/fixtures/" + name; }

// Maps each seed to its words in drawing order. A "seed N" line opens a list and the number lines
// after it append to that list, so the file must have a seed line before its first number.
std::map<uint32_t, std::vector<uint32_t>> read_word_fixture() {
    std::ifstream in(fixture_path("mt19937_111_4357.txt"));
    EXPECT_TRUE(in) << "missing fixture";
    std::map<uint32_t, std::vector<uint32_t>> words;
    std::string line;
    std::vector<uint32_t> *current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        if (line.rfind("seed ", 0) == 0) {
            std::string seed_word;
            uint32_t seed = 0;
            fields >> seed_word >> seed;
            // The pointer stays valid when later seeds are added, since std::map does not move its
            // elements.
            current = &words[seed];
            continue;
        }
        uint64_t word = 0;
        while (fields >> word)
            current->push_back(static_cast<uint32_t>(word));
    }
    return words;
}

// One reference run: values are the consecutive draws of a single stream started from seed, all
// with the same p and q.
struct RealCase {
    std::string kind; // "uniform" (p = a, q = b) or "normal" (p = sigma, q = mean)
    uint32_t seed;
    double p, q;
    std::vector<double> values;
};

// Each case takes two lines, a header with kind, seed, p, q and count, then the values. Blank and
// comment lines may stand between cases but not inside one, as the line after a header is read as
// values unconditionally.
std::vector<RealCase> read_real_fixture() {
    std::ifstream in(fixture_path("random_reals_111_4357.txt"));
    EXPECT_TRUE(in) << "missing fixture";
    std::vector<RealCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        RealCase c;
        std::string p, q;
        int count = 0;
        std::istringstream(line) >> c.kind >> c.seed >> p >> q >> count;
        c.p = std::strtod(p.c_str(), nullptr);
        c.q = std::strtod(q.c_str(), nullptr);
        std::getline(in, line);
        std::istringstream values(line);
        std::string value;
        while (values >> value)
            c.values.push_back(std::strtod(value.c_str(), nullptr)); // repr form: exact
        // Parsing stops silently at the end of the line, so the count from the header is what
        // reveals a truncated one.
        EXPECT_EQ(static_cast<int>(c.values.size()), count);
        cases.push_back(c);
    }
    return cases;
}

class RandomStreamTest : public testing::Test {
protected:
    void SetUp() override { sim_init(); }
    void TearDown() override { sim_cleanup(); }
};

// 2000 words need four regenerations of the 624-word vector, before words 0, 624, 1248 and 1872,
// so the carry-over from one block to the next is compared too.
TEST_F(RandomStreamTest, WordsMatchTheReferenceForBothSeeds) {
    const auto reference = read_word_fixture();
    ASSERT_EQ(reference.size(), 2u);
    for (const auto &[seed, words] : reference) {
        ASSERT_EQ(words.size(), 2000u);
        RandomStream *generator = new_random_stream(seed);
        for (size_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(random_word(generator), words[i]) << "seed " << seed << ", word " << i;
        dispose_random_stream(generator);
    }
}

// Two streams share seed 111 and are drawn in turn with a third, so any state held in common would
// shift at least one sequence.
TEST_F(RandomStreamTest, InterleavedStreamsStayIndependent) {
    auto reference = read_word_fixture();
    RandomStream *a = new_random_stream(111);
    RandomStream *b = new_random_stream(4357);
    RandomStream *a_again = new_random_stream(111);
    for (size_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(random_word(a), reference[111][i]) << i;
        ASSERT_EQ(random_word(b), reference[4357][i]) << i;
        ASSERT_EQ(random_word(a_again), reference[111][i]) << i;
    }
    // The three stay registered until sim_cleanup frees them.
}

// The index is the position of the next unused word; 624 means the vector is used up. Regeneration
// happens on the next draw, not when the last word is taken.
TEST_F(RandomStreamTest, VectorIsRegeneratedBeforeTheFirstAndThe625thWord) {
    RandomStream *generator = new_random_stream(111);
    EXPECT_EQ(generator->index, 624);
    EXPECT_EQ(generator->state[0], 111u); // still the seeding, nothing drawn
    random_word(generator);
    EXPECT_EQ(generator->index, 1);
    for (int i = 1; i < 624; ++i)
        random_word(generator);
    EXPECT_EQ(generator->index, 624);
    random_word(generator);
    EXPECT_EQ(generator->index, 1);
}

TEST_F(RandomStreamTest, SeedingIsNotTheImprovedInitialisation) {
    std::mt19937 improved(111);
    RandomStream *generator = new_random_stream(111);
    int equal = 0;
    for (int i = 0; i < 16; ++i)
        equal += random_word(generator) == improved();
    // One chance match among the 16 positions is tolerated.
    EXPECT_LT(equal, 2);
}

// TearDown calls sim_cleanup after the disposal, so the stream must have left the registry by
// then.
TEST_F(RandomStreamTest, IsAKernelObjectWithoutDestructor) {
    RandomStream *generator = new_random_stream(4357);
    EXPECT_EQ(generator->type, KIND_DYN_MEM);
    EXPECT_EQ(generator->self, generator);
    EXPECT_NE(generator->registry, nullptr);
    EXPECT_EQ(generator->destructor, nullptr);
    dispose_random_stream(generator); // freed here; AddressSanitizer checks it is not freed again
}

// The comparison has no tolerance, so even a reordered floating-point operation can fail it. A
// draw that used too many or too few words would also upset the values after it.
TEST_F(RandomStreamTest, RealsMatchTheReference) {
    const auto cases = read_real_fixture();
    ASSERT_EQ(cases.size(), 4u);
    for (const RealCase &c : cases) {
        RandomStream *generator = new_random_stream(c.seed);
        for (size_t i = 0; i < c.values.size(); ++i) {
            const double value =
                c.kind == "uniform" ? random_uniform(generator, c.p, c.q) : random_normal(generator, c.p, c.q);
            ASSERT_EQ(value, c.values[i]) << c.kind << " " << c.seed << " value " << i;
        }
    }
}

TEST_F(RandomStreamTest, UniformOverAnEmptyIntervalReturnsItsEnd) {
    RandomStream *generator = new_random_stream(111);
    for (double a : {0.0, -2.5, 1e-300, 123456.789})
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(random_uniform(generator, a, a), a);
}

TEST_F(RandomStreamTest, UniformWithReversedEndsStaysBetweenThem) {
    RandomStream *generator = new_random_stream(4357);
    for (int i = 0; i < 10000; ++i) {
        const double value = random_uniform(generator, 5.0, -2.0);
        ASSERT_GE(value, -2.0);
        ASSERT_LE(value, 5.0);
    }
}

TEST_F(RandomStreamTest, ZeroWordGivesTheLowerEnd) {
    // A zero state word tempers to a zero output word.
    RandomStream *generator = new_random_stream(111);
    // A new stream has index 624, and its first draw would regenerate the vector and overwrite the
    // zeros. The 13 zeroed words serve one uniform draw and the twelve of one normal draw.
    generator->index = 0;
    for (int i = 0; i < 13; ++i)
        generator->state[i] = 0;
    EXPECT_EQ(random_uniform(generator, -3.0, 7.0), -3.0);
    // Twelve zero words sum to 0, and 0 - 6 times sigma 2 plus mean 10 gives -2.
    EXPECT_EQ(random_normal(generator, 2.0, 10.0), 10.0 - 12.0);
}

TEST_F(RandomStreamTest, NormalWithZeroSigmaReturnsTheMeanAndDrawsTwelveWords) {
    const auto reference = read_word_fixture();
    RandomStream *generator = new_random_stream(111);
    const double means[] = {0.0, 1000.0, -3.25, 1e9};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(random_normal(generator, 0.0, means[k]), means[k]);
    }
    // Four normal draws of twelve words each have used words 0 to 47, even though sigma 0 makes
    // them irrelevant to the result.
    EXPECT_EQ(random_word(generator), reference.at(111)[48]);
}

} // namespace
