// The host application's message addresses, initialisation, tasks and
// hooks, on a controller record whose MEDL comes from the generator. The
// controller itself does not run here (see cluster_run_test.cpp).
#include "app/hostapp.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/tests/medl_files.h"
#include "fi/faulteval.h"
#include "ttpc/fp1ctrl.h"

namespace {

using Row = std::array<uint32_t, 4>;

std::vector<Row> table_rows(const HostRecord &host) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < host.node_count / 2; ++i)
        rows.push_back({host.message_table[i][0], host.message_table[i][1], host.message_table[i][2],
                        host.message_table[i][3]});
    return rows;
}

struct TableCase {
    uint32_t n, d;
    std::vector<Row> rows;
};
void PrintTo(const TableCase &c, std::ostream *out) { *out << "n " << c.n << " d " << c.d; }

class MessageTable : public ::testing::TestWithParam<TableCase> {};

// Message k at k x w, w = (d + 1) / 2 + 1; rows i < n/4 hold messages 2i,
// 2i + 1, 2(i + n/4), 2(i + n/4) + 1, the others 2(n/4 + i), 2(n/4 + i) + 1,
// 2(i + n/2), 2(i + n/2) + 1 (worked out by hand).
TEST_P(MessageTable, FollowsTheFormula) {
    const TableCase &c = GetParam();
    HostRecord host{};
    host.node_count = c.n;
    host_message_table(host.message_table, c.n, c.d);
    EXPECT_EQ(table_rows(host), c.rows);
    for (uint32_t i = c.n / 2; i < HOST_MESSAGE_ROWS; ++i) EXPECT_EQ(host.message_table[i][0], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MessageTable,
    ::testing::Values(TableCase{2, 4, {{0, 3, 6, 9}}},
                      TableCase{4, 4, {{0, 3, 6, 9}, {12, 15, 18, 21}}},
                      TableCase{8, 4, {{0, 3, 12, 15}, {6, 9, 18, 21}, {24, 27, 36, 39}, {30, 33, 42, 45}}},
                      TableCase{4, 5, {{0, 4, 8, 12}, {16, 20, 24, 28}}},
                      TableCase{3, 4, {{0, 3, 6, 9}}}));

// The addresses of the mode-2 N-frame slots of a MEDL, both channels.
std::set<uint32_t> medl_messages(const MedlTable &medl) {
    std::set<uint32_t> addresses;
    for (int s = 0; s < MAX_TRANSMISSION_CYCLE_LENGTH; ++s) {
        const ModeAddressEntry &e = medl.mode_address_entry[2][s];
        if (e.ia == 0) addresses.insert(uint32_t(e.cni_address_cha));
        if (e.ib == 0) addresses.insert(uint32_t(e.cni_address_chb));
        if (medl.slot_control_entry[s].eot != 0) break;
    }
    return addresses;
}

// A controller record with node `node`'s MEDL and a host attached to it.
struct Node {
    std::unique_ptr<Controller> controller = std::make_unique<Controller>();
    HostRecord host{};
    int attached = -1;

    Node(const MedlFiles &files, unsigned node, uint32_t n, uint32_t d) {
        cni_init(&controller->cni, controller.get());
        files.load(node, &controller->medl);
        init_host(&host, "HOST");
        attached = attach_host(&host, controller.get(), n, d);
    }
};

class HostApplication : public ::testing::Test {
protected:
    CniHooks saved_hooks = cni_hooks;
    void SetUp() override {
        if (!MedlFiles::available()) GTEST_SKIP() << "medlforge is not part of this build";
        sim_init();
        cni_hooks = CniHooks{};
    }
    void TearDown() override {
        sim_cleanup();
        cni_hooks = saved_hooks;
    }
};

// For the generator's interleaved layout with two rounds and an even node
// count the own messages are the table's columns 2r, 2r + 1 of row e:
// e = (m mod n/2) / 2, plus n/4 for an odd m; r = 1 when m >= n/2.
struct OwnCase {
    uint32_t n;
    std::vector<std::pair<uint32_t, uint32_t>> expected; // per node, empty: formula only
};
void PrintTo(const OwnCase &c, std::ostream *out) { *out << "n " << c.n; }

class DefaultLayout : public HostApplication, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(DefaultLayout, OwnMessagesFromTheMedlAreTheFormulasAddresses) {
    const uint32_t n = GetParam().n, d = 4;
    MedlFiles files("n" + std::to_string(n) + " d4 r2 l1");
    std::set<uint32_t> table_messages;
    for (uint32_t m = 0; m < n; ++m) {
        Node node(files, m, n, d);
        ASSERT_EQ(node.attached, 0);
        const HostRecord &host = node.host;
        uint32_t h = n / 2, q = n / 4;
        uint32_t e = (m % h) / 2 + (m % 2 == 1 ? q : 0);
        uint32_t r = m >= h ? 1 : 0;
        EXPECT_EQ(host.own_message_a, host.message_table[e][2 * r]) << "node " << m;
        EXPECT_EQ(host.own_message_b, host.message_table[e][2 * r + 1]) << "node " << m;
        ASSERT_EQ(host.own_pair_count, 1u);
        if (!GetParam().expected.empty()) {
            EXPECT_EQ(host.own_message_a, GetParam().expected[m].first) << "node " << m;
            EXPECT_EQ(host.own_message_b, GetParam().expected[m].second) << "node " << m;
        }
        for (const Row &row : table_rows(host)) table_messages.insert(row.begin(), row.end());
        if (m == n - 1) {
            EXPECT_EQ(table_messages, medl_messages(node.controller->medl));
        }
    }
}

// w = 3: n = 2 owns (0, w), (2w, 3w); n = 4 as worked out by hand; n = 8
// node 5 has k = 6: 12w, 13w.
INSTANTIATE_TEST_SUITE_P(
    Nodes, DefaultLayout,
    ::testing::Values(OwnCase{2, {{0, 3}, {6, 9}}}, OwnCase{4, {{0, 3}, {12, 15}, {6, 9}, {18, 21}}},
                      OwnCase{8, {{0, 3}, {24, 27}, {6, 9}, {30, 33}, {12, 15}, {36, 39}, {18, 21}, {42, 45}}}));

// Layout 0 ("NNNN-IIII"), 3 nodes, 3 rounds: node a sends N-frames in rounds
// 0 and 2 (positions a and 6 + a), messages W x (round x n + 2j).
TEST_F(HostApplication, OtherLayoutsTakeEveryOwnNFrameSlot) {
    MedlFiles files("n3 d4 r3 l0");
    for (uint32_t a = 0; a < 3; ++a) {
        Node node(files, a, 3, 4);
        ASSERT_EQ(node.attached, 0);
        ASSERT_EQ(node.host.own_pair_count, 2u) << "node " << a;
        EXPECT_EQ(node.host.own_pairs[0].cha, 6 * a);
        EXPECT_EQ(node.host.own_pairs[0].chb, 6 * a + 3);
        EXPECT_EQ(node.host.own_pairs[1].cha, 18 + 6 * a);
        EXPECT_EQ(node.host.own_pairs[1].chb, 21 + 6 * a);
        EXPECT_EQ(node.host.own_message_a, 6 * a);
        EXPECT_EQ(node.host.own_message_b, 6 * a + 3);
    }
}

TEST_F(HostApplication, AMessageOutsideTheMessageAreaRefusesTheAttachment) {
    MedlFiles files("n4 d4 r2 l1");
    Node node(files, 0, 4, 4);
    ASSERT_EQ(node.attached, 0);
    node.controller->medl.mode_address_entry[2][0].cni_address_cha = 9215; // byte 18430
    EXPECT_EQ(attach_host(&node.host, node.controller.get(), 4, 4), 1);
    node.controller->medl.mode_address_entry[2][0].cni_address_cha = 9212; // ends at byte 18430
    EXPECT_EQ(attach_host(&node.host, node.controller.get(), 4, 4), 0);
}

uint32_t status_nibble(Controller *c, uint32_t address) { return cni_msg_get_status(&c->cni, 2 * address); }

std::string data(Controller *c, uint32_t address, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += char(cni_msg_get_data(&c->cni, 2 * address, i));
    return text;
}

TEST_F(HostApplication, TheInitialisationConfiguresTheOperatingSystem) {
    MedlFiles files("n4 d4 r2 l1");
    for (uint32_t m : {0u, 1u}) {
        Node node(files, m, 4, 4);
        HostOs *os = node.host.os;
        host_initialisation(&node.host);
        EXPECT_EQ(os->add_lifesign_tasks, 1u);
        EXPECT_EQ(os->restart_hook.operation, host_node_fall);
        EXPECT_EQ(os->restart_hook.argument, &node.host);
        EXPECT_EQ(os->restart_hook.enabled, 1u);
        EXPECT_EQ(os->startup_hook.operation, host_node_reintegration);
        EXPECT_EQ(os->startup_hook.enabled, 1u);
        EXPECT_EQ(os->interrupt_reporting, 1u);
        EXPECT_EQ(cni_get_interrupt_enable(&node.controller->cni, INTERRUPT_USER_2), 1u);
        EXPECT_EQ(os->required_members, m == 0 ? 4u : 0u);
        EXPECT_EQ(os->mode_request, m == 0 ? 1u : 0u);
        ASSERT_EQ(os->task_count, 2u);
        EXPECT_STREQ(os->tasks[0].name, "evaluation");
        EXPECT_EQ(os->tasks[0].offset, 5u);
        EXPECT_EQ(os->tasks[0].mode_mask, 0xFFFFFFFEu);
        EXPECT_STREQ(os->tasks[1].name, "measurement");
        EXPECT_EQ(os->tasks[1].offset, 755u);
        EXPECT_EQ(os->tasks[1].mode_mask, 0xFFFFFFFEu);
        // Own messages valid, every other message not; all hold the start pattern.
        for (uint32_t k = 0; k < 8; ++k) {
            uint32_t address = 3 * k;
            bool own = address == node.host.own_message_a || address == node.host.own_message_b;
            EXPECT_EQ(status_nibble(node.controller.get(), address), own ? 8u : 0u) << address;
            EXPECT_EQ(data(node.controller.get(), address, 5), std::string("0000") + '\0') << address;
        }
    }
}

TEST_F(HostApplication, TheInitialisationTaskIsInstalledByTheAttachment) {
    MedlFiles files("n4 d4 r2 l1");
    Node node(files, 2, 4, 4);
    EXPECT_EQ(node.host.os->init_task.operation, host_initialisation);
    EXPECT_EQ(node.host.os->init_task.argument, &node.host);
    EXPECT_EQ(node.host.os->controller, node.controller.get());
    EXPECT_EQ(node.host.measured, 0u);
}

struct TextCase {
    uint32_t d;
    std::string text; // what the own messages hold afterwards, d + 1 bytes read
};
void PrintTo(const TextCase &c, std::ostream *out) { *out << "d " << c.d; }

class Measurement : public HostApplication, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Measurement, WritesTheTextIntoEveryOwnMessage) {
    uint32_t d = GetParam().d;
    MedlFiles files("n3 r3 l0 d" + std::to_string(d < 16 ? d : 16));
    Node node(files, 1, 3, d);
    ASSERT_EQ(node.attached, 0);
    host_measurement(&node.host);
    EXPECT_EQ(node.host.measured, 1u);
    for (uint32_t k = 0; k < node.host.own_pair_count; ++k)
        for (uint32_t address : {node.host.own_pairs[k].cha, node.host.own_pairs[k].chb}) {
            EXPECT_EQ(status_nibble(node.controller.get(), address), 8u);
            EXPECT_EQ(data(node.controller.get(), address, int(GetParam().text.size())), GetParam().text);
        }
    host_evaluation(&node.host);
    EXPECT_EQ(node.host.measured, 0u);
}

// d = 4: "0123"; d = 5 (w = 4, messages 8 bytes apart); d above 16: the 16
// characters of the text, the bytes after them untouched.
INSTANTIATE_TEST_SUITE_P(DataSizes, Measurement,
                         ::testing::Values(TextCase{4, "0123"}, TextCase{5, "01234"},
                                           TextCase{20, std::string("0123456789ABCDEF") + '\0'}));

struct Recorded {
    static inline std::vector<uint32_t> controller_on;
    static void write(Controller *, uint32_t value) { controller_on.push_back(value); }
};

TEST_F(HostApplication, TheHooksReportToTheFaultEvaluation) {
    MedlFiles files("n4 d4 r2 l1");
    Node node(files, 1, 4, 4);
    FaultResults results{};
    node.host.results = &results;
    Recorded::controller_on.clear();
    cni_hooks.write_controller_on = Recorded::write;
    cni_write_controller_on(&node.controller->cni, CNI_ON);
    target_node = 0;

    host_node_fall(&node.host);
    EXPECT_EQ(results.fallen_nodes[0], 1u << 1);
    EXPECT_EQ(results.fp_count, 1u); // node 1 is not the target node
    EXPECT_EQ(Recorded::controller_on, (std::vector<uint32_t>{CNI_ON, 0}));

    host_node_reintegration(&node.host);
    EXPECT_EQ(results.reint_count, 0u); // no burst has ended yet
    EXPECT_EQ(results.last_start_time, sim_time());
}

} // namespace
