// The calendar's skip index against a plain model of its order: random
// planning, cancelling, moving by hand and stepping, with the ring and every
// index level checked after each operation.
//
// White box: the walk over the ring starts at the Calendar record, which
// only the kernel's own state names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kernel/dorval.h"
#include "kernel/kernel_state.h"
#include "kernel/tests/scripted.h"

namespace {

// The planned processes from first to last; fails the test if the ring or
// an index level is broken: a one-sided link, an end that the Calendar
// record does not name, a process on some but not all of its levels, a level
// that is not exactly the processes on it in ring order.
std::vector<Process *> walk_calendar() {
    const Process *cal = dorval.calendar;
    std::vector<Process *> ring;
    if (cal->suc_in_sqs == nullptr) {
        EXPECT_EQ(cal->pred_in_sqs, nullptr);
        for (int i = 0; i < SQS_INDEX_LEVELS; ++i) {
            EXPECT_EQ(cal->sqs_index[i].next, nullptr) << "level " << i;
            EXPECT_EQ(cal->sqs_index[i].prev, nullptr) << "level " << i;
        }
        return ring;
    }
    Process *p = cal->suc_in_sqs;
    do {
        ring.push_back(p);
        if (p->suc_in_sqs == nullptr || p->suc_in_sqs->pred_in_sqs != p) {
            ADD_FAILURE() << "ring broken after " << ring.size() << " processes";
            return ring;
        }
        if (ring.size() > 100000) {
            ADD_FAILURE() << "ring does not close";
            return ring;
        }
        p = p->suc_in_sqs;
    } while (p != cal->suc_in_sqs);
    EXPECT_EQ(cal->pred_in_sqs, ring.back());
    for (Process *q : ring)
        EXPECT_TRUE(q->sqs_linked == 0 || q->sqs_linked == q->sqs_height) << "on " << int(q->sqs_linked) << " of "
                                                                         << int(q->sqs_height) << " levels";
    for (int i = 0; i < SQS_INDEX_LEVELS; ++i) {
        std::vector<Process *> expected, level;
        for (Process *q : ring)
            if (q->sqs_linked > i) expected.push_back(q);
        Process *prev = nullptr;
        for (Process *q = cal->sqs_index[i].next; q != nullptr && level.size() <= ring.size();
             q = q->sqs_index[i].next) {
            EXPECT_EQ(q->sqs_index[i].prev, prev) << "level " << i;
            level.push_back(q);
            prev = q;
        }
        EXPECT_EQ(cal->sqs_index[i].prev, prev) << "level " << i;
        EXPECT_EQ(level, expected) << "level " << i;
    }
    return ring;
}

struct Member : Process {
    int id;
};

// What the process that the next step activates does.
enum class Then { HOLD, PASSIVATE };
Then next_then = Then::HOLD;
double next_delay = 0.0;
std::vector<int> activated;

void member_body(Process *) {
    for (;;) {
        auto *me = static_cast<Member *>(current_process());
        activated.push_back(me->id);
        if (next_then == Then::PASSIVATE)
            passivate();
        else
            hold(next_delay);
    }
}

// Reference: planned processes keyed on (time, planning counter), which is
// "ascending time, first in first out among equal times" stated directly.
struct Model {
    std::map<std::pair<double, uint64_t>, int> order;
    std::vector<std::pair<double, uint64_t>> key_of;
    std::vector<bool> planned;
    uint64_t counter = 0;

    explicit Model(int n) : key_of(n), planned(n, false) {}
    void plan(int id, double t) {
        unplan(id);
        key_of[id] = {t, counter++};
        order.emplace(key_of[id], id);
        planned[id] = true;
    }
    void unplan(int id) {
        if (planned[id]) order.erase(key_of[id]);
        planned[id] = false;
    }
};

struct IndexCase {
    const char *what;
    int processes;
    int operations;
    uint32_t seed;
};
void PrintTo(const IndexCase &c, std::ostream *os) { *os << c.what; }

class CalendarIndexTest : public KernelTest, public testing::WithParamInterface<IndexCase> {
protected:
    void SetUp() override {
        sim_set_stack_size(64 * 1024);
        KernelTest::SetUp();
    }
    void TearDown() override {
        KernelTest::TearDown();
        sim_set_stack_size(256 * 1024);
    }
};

uint32_t lcg_next(uint32_t &s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Mostly small delays with many ties, now and then a far or an endless one.
double draw_delay(uint32_t &s) {
    const uint32_t r = lcg_next(s);
    if (r % 64 == 0) return std::numeric_limits<double>::infinity();
    if (r % 64 == 1) return 1.0e6;
    if (r % 4 == 0) return 0.0;
    return static_cast<double>((r >> 2) % 50) * 0.5;
}

TEST_P(CalendarIndexTest, RingAndIndexFollowTheModel) {
    const IndexCase &c = GetParam();
    std::vector<Member *> members;
    for (int i = 0; i < c.processes; ++i) {
        members.push_back(kernel_new<Member>());
        inic_process(members.back(), member_body);
        members.back()->id = i;
    }
    Model model(c.processes);
    activated.clear();
    uint32_t s = c.seed;
    int steps = 0, slow_inserts = 0, most_on_index = 0;
    mark_no_error();
    for (int op = 0; op < c.operations; ++op) {
        const int id = static_cast<int>(lcg_next(s) % static_cast<uint32_t>(c.processes));
        Member *const p = members[id];
        const bool is_current = current_process() == p;
        const uint32_t kind = lcg_next(s) % 8;
        const double delay = draw_delay(s);
        std::string what;
        Member *inserted = nullptr;
        if (kind <= 3 && !model.order.empty()) { // step; the process holds or passivates
            what = "step";
            next_then = lcg_next(s) % 5 == 0 ? Then::PASSIVATE : Then::HOLD;
            next_delay = delay;
            const int expected = model.order.begin()->second;
            ASSERT_TRUE(sim_step()) << "operation " << op;
            ASSERT_EQ(activated.back(), expected) << "operation " << op;
            if (next_then == Then::HOLD) {
                model.plan(expected, sim_time() + delay);
                inserted = members[expected];
            } else {
                model.unplan(expected);
            }
            ++steps;
        } else if (kind <= 5 && !is_current) {
            what = "reactivate_delay";
            reactivate_delay(p, delay);
            model.plan(id, sim_time() + delay);
            inserted = p;
        } else if (kind == 6 && !is_current && model.planned[id]) {
            what = "cancel";
            cancel(p);
            model.unplan(id);
        } else if (model.planned[id]) { // the current process too
            what = "sqs_out and rank";
            sqs_out(p);
            p->evtime = sim_time() + delay;
            rank(p);
            model.plan(id, sim_time() + delay);
            inserted = p;
        } else {
            continue;
        }
        ASSERT_EQ(last_code(), NO_ERROR) << what << ", operation " << op;
        const std::vector<Process *> ring = walk_calendar();
        ASSERT_FALSE(testing::Test::HasFailure()) << what << ", operation " << op;
        ASSERT_EQ(ring.size(), model.order.size()) << what << ", operation " << op;
        if (inserted != nullptr && ring.back() != inserted) ++slow_inserts;
        int on_index = 0;
        for (Process *q : ring) on_index += q->sqs_linked != 0;
        most_on_index = std::max(most_on_index, on_index);
        for (Member *q : members)
            ASSERT_TRUE(model.planned[q->id] || q->sqs_linked == 0) << "unplanned, on the index: " << what;
        auto m = model.order.begin();
        for (size_t i = 0; i < ring.size(); ++i, ++m) {
            ASSERT_EQ(static_cast<Member *>(ring[i])->id, m->second) << what << ", operation " << op << ", place " << i;
            ASSERT_EQ(ring[i]->evtime, m->first.first) << what << ", operation " << op << ", place " << i;
        }
    }
    // The workload reached every path: steps, insertions before the last.
    EXPECT_GT(steps, c.operations / 4);
    EXPECT_GT(slow_inserts, 0);
    if (c.processes >= 60) {
        EXPECT_GT(most_on_index, c.processes / 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, CalendarIndexTest,
                         testing::Values(IndexCase{"two processes", 2, 20000, 1},
                                         IndexCase{"three processes", 3, 20000, 2},
                                         IndexCase{"sixty processes", 60, 20000, 3},
                                         IndexCase{"two thousand processes", 2000, 8000, 4}),
                         [](const testing::TestParamInfo<IndexCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// A time that is not a number (only rank by hand can plan one) goes behind
// every number, infinity too, and such times keep planning order: the ring
// stays sorted wherever the others are planned.
using CalendarOrderTest = KernelTest;

TEST_F(CalendarOrderTest, NotANumberTimeGoesBehindEveryNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<const char *, double>> planned = {{"A", 5}, {"N1", nan}, {"B", 3},   {"N2", nan},
                                                            {"I", inf}, {"C", 5}, {"D", 0}};
    for (const auto &[name, time] : planned) {
        Scripted *p = make_process(name);
        p->evtime = time;
        rank(p);
    }
    std::vector<std::string> names;
    for (Process *p : walk_calendar()) names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string>{"D", "B", "A", "C", "I", "N1", "N2"}));
}

} // namespace
