// The written schedule against values obtained without the writer: the
// values listed for the defaults, and the schedule values C, I, N, M, S, R,
// W, T that schedule_values.py computes from the formulas (its output is the
// fixture schedule_values.txt).
#include "tools/medlforge/tests/medlforge_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

// One expected number. `node` indexes the files in the order in which medl_names returns them, and
// `name` is the full field name used as key in the medl_values map.
struct ListedValue {
    int node;
    std::string name;
    long long value;
};

// Each prefix ends in a dot, so that `field` can append a bare parameter name: field(cold,
// "bg_slot_offset") gives "bus_guardian_cold_start.bg_slot_offset".
const char *const cold = "bus_guardian_cold_start.";
const char *const role = "role_list.bus_guardian.";
const char *const sync = "implementation_params.synchronization_period_params.";
const char *const listen = "implementation_params.listen_cold_start_period_params.";

std::string field(const char *set, const char *name) {
    return std::string(set) + name;
}

// Built once, on the first call. The numbers fit the formulas tested further down: with a slot
// length of 200 and a role duration of 80 + 1 = 81, the remaining round is 200 - 80 - 1 = 119, and
// the synchronization duration is 101 + 80 + 1 = 182.
const std::vector<ListedValue> &listed_defaults() {
    static const std::vector<ListedValue> values = {
        {0, "controller_cfg_params.startup_timeout", 0},
        {0, "controller_cfg_params.tdma_round_length", 800},
        {0, "controller_cfg_params.c_state_length", 3},
        {0, "implementation_params.ifg_time", 101},
        {0, field(cold, "bg_arm_phase"), 65535},
        {0, field(cold, "bg_slot_offset"), 599},
        {0, field(cold, "bg_slot_duration"), 81},
        {0, field(cold, "bg_remaining_round"), 65535},
        {0, field(role, "bg_arm_phase"), 5},
        {0, field(role, "bg_slot_offset"), 599},
        {0, field(role, "bg_slot_duration"), 81},
        {0, field(role, "bg_remaining_round"), 119},
        {0, field(sync, "bg_arm_phase"), 65535},
        {0, field(sync, "bg_slot_offset"), 0},
        {0, field(sync, "bg_slot_duration"), 182},
        {0, field(sync, "bg_remaining_round"), 65535},
        {0, field(listen, "bg_arm_phase"), 6},
        {0, field(listen, "bg_slot_offset"), 1598},
        {0, field(listen, "bg_slot_duration"), 82},
        {0, field(listen, "bg_remaining_round"), 65535},
        {1, "controller_cfg_params.startup_timeout", 200},
        {1, field(cold, "bg_slot_offset"), 799},
        {1, field(listen, "bg_slot_offset"), 1798},
    };
    return values;
}

// Positions s whose name "<prefix>[s]<suffix>" (or "<prefix>[s].<suffix>")
// the file sets.
std::set<long long> positions(const std::map<std::string, long long> &values,
                              const std::string &prefix, const std::string &suffix) {
    std::set<long long> found;
    for (const auto &[name, value] : values) {
        // The suffix is passed with its leading dot, so ".ia" does not match a field whose name
        // merely ends in those letters.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // The text between prefix and suffix: "mode_address_entry[2][5].ia" with the prefix
        // "mode_address_entry[2]" leaves "[5]". The length is tested first because front() and
        // back() need a non-empty string; text without the brackets is passed over.
        std::string index = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (index.size() >= 2 && index.front() == '[' && index.back() == ']')
            found.insert(std::stoll(index.substr(1, index.size() - 2)));
    }
    return found;
}

// Rebuilds each name from the number that `positions` found, written without leading zeros. at()
// throws when the map has no such name, so an index spelled differently in the file cannot turn
// into a silent 0.
std::map<long long, long long> by_position(const std::map<std::string, long long> &values,
                                           const std::string &prefix, const std::string &suffix) {
    std::map<long long, long long> found;
    for (long long s : positions(values, prefix, suffix))
        found[s] = values.at(prefix + "[" + std::to_string(s) + "]" + suffix);
    return found;
}

using Set = std::set<long long>;

TEST(MedlforgeSchedule, DefaultsHoldTheListedValues) {
    ScratchDir dir;
    ASSERT_EQ(dir.run({}).status, 0);
    std::vector<std::map<std::string, long long>> files;
    for (const std::string &name : medl_names(4))
        files.push_back(medl_values(read_file(dir.work() / name)));
    // Indexing with [] adds an absent name with the value 0, which is why `files` is not const. No
    // listed name begins with slot_control_entry or mode_address_entry, so such additions leave
    // the position sets below unchanged.
    for (const ListedValue &v : listed_defaults())
        EXPECT_EQ(files[v.node][v.name], v.value) << "node " << v.node << " " << v.name;

    const std::map<std::string, long long> &node1 = files[1];
    // The defaults give two rounds of four slots. Node 1 has .ra at its own place in each round, 1
    // and 1 + 4 = 5, and .ba one slot later, at 2 and 6.
    EXPECT_EQ(positions(node1, "slot_control_entry", ".ra"), (Set{1, 5}));
    EXPECT_EQ(positions(node1, "slot_control_entry", ".ba"), (Set{2, 6}));
    for (const auto &values : files) {
        // Addresses advance by 6 from one message slot to the next, and chb lies 3 above cha: the
        // third message slot, 5, has 12 and 15. The four slots without addresses are those where
        // .ia and .ib are expected.
        EXPECT_EQ(by_position(values, "mode_address_entry[2]", ".cni_address_cha"),
                  (std::map<long long, long long>{{0, 0}, {2, 6}, {5, 12}, {7, 18}}));
        EXPECT_EQ(by_position(values, "mode_address_entry[2]", ".cni_address_chb"),
                  (std::map<long long, long long>{{0, 3}, {2, 9}, {5, 15}, {7, 21}}));
        EXPECT_EQ(positions(values, "mode_address_entry[2]", ".ia"), (Set{1, 3, 4, 6}));
        EXPECT_EQ(positions(values, "mode_address_entry[2]", ".ib"), (Set{1, 3, 4, 6}));
        // Round edges: .cs stands in the first slot of each round and .eor in the last, while .eot
        // and .eoc appear once, in the last of the eight slots.
        EXPECT_EQ(positions(values, "slot_control_entry", ".cs"), (Set{0, 4}));
        EXPECT_EQ(positions(values, "slot_control_entry", ".eor"), (Set{3, 7}));
        EXPECT_EQ(positions(values, "slot_control_entry", ".eot"), (Set{7}));
        EXPECT_EQ(positions(values, "mode_address_entry[1]", ".eoc"), (Set{7}));
        EXPECT_EQ(positions(values, "mode_address_entry[2]", ".eoc"), (Set{7}));
    }
}

// With l0 the message slots fill the whole first round and .ia the second, whereas the defaults
// mix the two kinds in both rounds. The addresses remain 0, 6, 12, 18 because they follow the
// count of messages, not the slot number.
TEST(MedlforgeSchedule, LayoutZeroWithTheDefaults) {
    ScratchDir dir;
    ASSERT_EQ(dir.run({"l0"}).status, 0);
    auto values = medl_values(read_file(dir.work() / "medl00.txt"));
    EXPECT_EQ(by_position(values, "mode_address_entry[2]", ".cni_address_cha"),
              (std::map<long long, long long>{{0, 0}, {1, 6}, {2, 12}, {3, 18}}));
    EXPECT_EQ(positions(values, "mode_address_entry[2]", ".ia"), (Set{4, 5, 6, 7}));
}

// The lower-case members are the arguments handed to the tool, the upper-case ones the values
// expected from it; `i` and `I`, or `r` and `R`, are different numbers.
struct ScheduleRow {
    long long n, d, r, i, g, l;
    long long C, I, N, M, S, R, W, T, K;
};

// A row is stored only once all 15 numbers are read, in exactly this column order. Text that is
// not a number, or an incomplete last row, ends the list, and a file that cannot be opened gives
// an empty one.
std::vector<ScheduleRow> schedule_rows() {
    std::ifstream in(std::string(MEDLFORGE_FIXTURES) + "/schedule_values.txt");
    std::vector<ScheduleRow> rows;
    ScheduleRow w;
    while (in >> w.n >> w.d >> w.r >> w.i >> w.g >> w.l >> w.C >> w.I >> w.N >> w.M >> w.S >>
           w.R >> w.W >> w.T >> w.K)
        rows.push_back(w);
    return rows;
}

// Every file of every parameter set carries the schedule values where the
// file format puts them.
TEST(MedlforgeSchedule, FilesCarryTheComputedScheduleValues) {
    const std::vector<ScheduleRow> rows = schedule_rows();
    // Without rows the loop below would pass and check nothing.
    ASSERT_GE(rows.size(), 10u);
    for (const ScheduleRow &w : rows) {
        SCOPED_TRACE("n" + std::to_string(w.n) + " d" + std::to_string(w.d) + " r" +
                     std::to_string(w.r) + " i" + std::to_string(w.i) + " g" +
                     std::to_string(w.g) + " l" + std::to_string(w.l));
        // Declared inside the loop because the listing is compared exactly: in a shared directory,
        // files from a row with more nodes could still be present.
        ScratchDir dir;
        dir.put("tolvaneconf.txt", "crystal_tolerance_ppm 0\n"); // the values, whatever the slot length
        RunResult run = dir.run({"n" + std::to_string(w.n), "d" + std::to_string(w.d),
                                 "r" + std::to_string(w.r), "i" + std::to_string(w.i),
                                 "g" + std::to_string(w.g), "l" + std::to_string(w.l)});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> listing = medl_names(static_cast<int>(w.n));
        // Appended last because the vectors are compared in order and this name sorts after
        // "medl00.txt" and its like. An extra file fails the comparison as well as a missing one.
        listing.push_back("tolvaneconf.txt");
        ASSERT_EQ(dir.listing(), listing);
        for (long long a = 0; a < w.n; ++a) {
            SCOPED_TRACE("node " + std::to_string(a));
            auto v = medl_values(read_file(dir.work() / medl_names(static_cast<int>(w.n))[a]));
            EXPECT_EQ(v["controller_cfg_params.c_state_length"], w.C);
            EXPECT_EQ(v["controller_cfg_params.tdma_round_length"], w.R);
            EXPECT_EQ(v["controller_cfg_params.startup_timeout"], a * w.S);
            EXPECT_EQ(v["role_list.logical_name.slot_position"], a);
            EXPECT_EQ(v[field(cold, "bg_slot_duration")], w.I + 1);
            // Every node shifts its times by one slot length: with R = 800 and S = 200, node 3
            // expects 800 + 600 - 200 - 1 = 1199 here and 1600 + 600 - 2 = 2198 for the listen
            // offset below.
            EXPECT_EQ(v[field(cold, "bg_slot_offset")], w.R + a * w.S - w.S - 1);
            EXPECT_EQ(v[field(role, "bg_slot_duration")], w.M + 1);
            EXPECT_EQ(v[field(role, "bg_remaining_round")], w.S - w.M - 1);
            EXPECT_EQ(v[field(sync, "bg_slot_duration")], w.i + w.M + 1);
            EXPECT_EQ(v[field(listen, "bg_slot_duration")], w.I + 2);
            EXPECT_EQ(v[field(listen, "bg_slot_offset")], 2 * w.R + a * w.S - 2);

            Set all;
            for (long long s = 0; s < w.T; ++s)
                all.insert(s);
            // `own` is the node's slot in each round, `arm` the slot after it. The modulo wraps
            // inside the round: node 3 of 4 with two rounds gives own = {3, 7} and arm = {0, 4};
            // without it, arm would hold 8, past the last position.
            Set own;
            Set arm;
            for (long long k = 0; k < w.r; ++k) {
                own.insert(a + k * w.n);
                arm.insert((a + 1) % w.n + k * w.n);
            }
            EXPECT_EQ(positions(v, "slot_control_entry", ".ra"), own);
            EXPECT_EQ(positions(v, "slot_control_entry", ".ba"), arm);
            auto durations = by_position(v, "slot_control_entry", ".sru_slot_duration");
            // The loop visits only the slots that were found, so the count must be right first; a
            // slot lacking a duration would otherwise go unnoticed.
            ASSERT_EQ(durations.size(), static_cast<std::size_t>(w.T));
            for (const auto &[s, duration] : durations)
                EXPECT_EQ(duration, w.S) << "slot " << s;
            EXPECT_EQ(positions(v, "slot_control_entry", ".medl_position"), all);
            EXPECT_EQ(positions(v, "slot_control_entry", ".eot"), (Set{w.T - 1}));
            EXPECT_EQ(positions(v, "mode_address_entry[2]", ".eoc"), (Set{w.T - 1}));

            // Mode 2: every slot is either an N-frame slot with its two
            // messages or an I-frame slot, and the messages follow one another
            // in file order.
            Set n_slots = positions(v, "mode_address_entry[2]", ".dafla");
            Set i_slots = positions(v, "mode_address_entry[2]", ".ia");
            // The sizes and the union together show that no slot is in both sets: 4 + 4 = 8 with a
            // union of 8 slots leaves no overlap. The union alone would accept a slot carrying
            // both kinds of entry.
            EXPECT_EQ(n_slots.size(), static_cast<std::size_t>(w.K));
            EXPECT_EQ(n_slots.size() + i_slots.size(), static_cast<std::size_t>(w.T));
            Set both = n_slots;
            both.insert(i_slots.begin(), i_slots.end());
            EXPECT_EQ(both, all);
        }
        // The messages in file order, which goes by round and then by slot.
        std::vector<long long> cha;
        std::vector<long long> chb;
        std::vector<long long> cha_slots;
        // Read as lines because the map from medl_values sorts by name, which puts "[10]" before
        // "[2]" and loses the file order.
        for (const auto &[name, value] : medl_lines(read_file(dir.work() / "medl00.txt"))) {
            if (name.ends_with(".cni_address_cha")) {
                cha.push_back(value);
                // Cutting the fixed prefix from "mode_address_entry[2][5].cni_address_cha" leaves
                // "5].cni_address_cha", and stoll stops at the bracket, giving 5.
                cha_slots.push_back(std::stoll(name.substr(std::string("mode_address_entry[2][").size())));
            }
            if (name.ends_with(".cni_address_chb"))
                chb.push_back(value);
        }
        EXPECT_TRUE(std::is_sorted(cha_slots.begin(), cha_slots.end()));
        ASSERT_EQ(cha.size(), static_cast<std::size_t>(w.K));
        // Asserted rather than expected, since the loop below indexes `chb` up to the length of
        // `cha`.
        ASSERT_EQ(chb.size(), static_cast<std::size_t>(w.K));
        for (std::size_t k = 0; k < cha.size(); ++k) {
            // `k` counts messages, not slots. With W = 4 the fourth message, k = 3, has 2 * 4 * 3
            // = 24 on cha and 24 + 4 = 28 on chb.
            EXPECT_EQ(cha[k], 2 * w.W * static_cast<long long>(k));
            EXPECT_EQ(chb[k], 2 * w.W * static_cast<long long>(k) + w.W);
        }
    }
}

} // namespace
