// The calendar's queue against a plain model of its order: random
// planning, cancelling, moving by hand and stepping, with the heap checked
// after each operation.
//
// White box: the walk reads the heap (kernel/calendar_queue.h), which only
// the kernel's own code names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kernel/calendar_queue.h"
#include "kernel/dorval.h"
#include "kernel/tests/scripted.h"

namespace {

// The planned processes from first to last; fails the test if a queue is
// broken: a heap node earlier than its parent, a bucket out of order or
// holding a time of another bucket or outside the wheel's window, a bitmap
// bit that does not say whether its bucket holds entries, an entry whose
// process does not know its place or planning number, a process with two
// entries, ring fields that do not say whether a process is planned. The
// process that held last moves to its place first (as at every operation).
std::vector<Process *> walk_calendar() {
    sqs_settle();
    const Process *cal = dorval.calendar;
    EXPECT_EQ(cal->suc_in_sqs, nullptr);
    EXPECT_EQ(cal->pred_in_sqs, nullptr);
    EXPECT_LE(sqs.heap_size, sqs.capacity);
    std::vector<std::pair<SqsOrder, Process *>> live;
    auto visit = [&](SqsOrder order, Process *p) {
        live.emplace_back(order, p);
        EXPECT_EQ(p->sqs_seq, static_cast<uint64_t>(order)) << p->name;
        EXPECT_EQ(static_cast<uint64_t>(order >> 64), sqs_time_key(p->evtime)) << "entry time";
        EXPECT_EQ(p->suc_in_sqs, cal);
        EXPECT_EQ(p->pred_in_sqs, cal);
    };
    for (uint32_t i = 0; i < sqs.heap_size; ++i) {
        if (i > 0) {
            EXPECT_LT(sqs.heap_order[(i - 1) / 4], sqs.heap_order[i]) << "heap node " << i;
        }
        EXPECT_EQ(sqs.heap_proc[i]->sqs_slot, i) << "heap node " << i;
        visit(sqs.heap_order[i], sqs.heap_proc[i]);
    }
    uint32_t in_wheel = 0;
    for (uint32_t b = 0; b < SQS_WHEEL_BUCKETS; ++b) {
        const bool bit = ((sqs.occupied[b / 64] >> (b % 64)) & 1u) != 0;
        EXPECT_EQ(bit, sqs.buckets[b].first != SQS_NONE) << "bucket " << b;
        // A bucket may be out of order only while marked so, and only
        // beyond the first bucket found.
        const bool unsorted = ((sqs.unsorted[b / 64] >> (b % 64)) & 1u) != 0;
        if (unsorted) {
            EXPECT_TRUE(bit) << "bucket " << b;
        }
        uint32_t before = SQS_NONE;
        for (uint32_t id = sqs.buckets[b].first; id != SQS_NONE; before = id, id = sqs.nodes[id].next) {
            const SqsNode &node = sqs.nodes[id];
            EXPECT_EQ(node.prev, before) << "bucket " << b;
            if (before != SQS_NONE && !unsorted) {
                EXPECT_LT(sqs.nodes[before].order, node.order) << "bucket " << b;
            }
            EXPECT_EQ(node.proc->sqs_id, id);
            EXPECT_EQ(node.proc->sqs_slot, SQS_IN_WHEEL | b);
            const double t = node.proc->evtime;
            EXPECT_GE(t, 0.0);
            const uint64_t k = static_cast<uint64_t>(t * SQS_PER_BUCKET);
            EXPECT_EQ(k % SQS_WHEEL_BUCKETS, b) << "time " << t;
            EXPECT_GE(k, sqs.wheel_base) << "time " << t;
            EXPECT_LT(k - sqs.wheel_base, SQS_WHEEL_BUCKETS) << "time " << t;
            visit(node.order, node.proc);
            ++in_wheel;
        }
        EXPECT_EQ(sqs.buckets[b].last, before) << "bucket " << b;
    }
    EXPECT_EQ(in_wheel, sqs.wheel_size);
    std::sort(live.begin(), live.end());
    std::vector<Process *> ring;
    for (const auto &[order, p] : live) ring.push_back(p);
    std::vector<Process *> unique = ring;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "a process with two entries";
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

struct QueueCase {
    const char *what;
    int processes;
    int operations;
    uint32_t seed;
};
void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.what; }

class CalendarQueueTest : public KernelTest, public testing::WithParamInterface<QueueCase> {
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

// Mostly small delays with many ties, now and then one at the far edge of
// the wheel's window or beyond it, a far or an endless one.
double draw_delay(uint32_t &s) {
    const uint32_t r = lcg_next(s);
    if (r % 64 == 0) return std::numeric_limits<double>::infinity();
    if (r % 64 == 1) return 1.0e6;
    if (r % 64 == 2) return SQS_WHEEL_BUCKETS * SQS_BUCKET_WIDTH - 8.0 + static_cast<double>((r >> 8) % 32) * 0.5;
    if (r % 64 == 3) return 0.25 * SQS_WHEEL_BUCKETS * SQS_BUCKET_WIDTH;
    if (r % 4 == 0) return 0.0;
    return static_cast<double>((r >> 2) % 50) * 0.5;
}

TEST_P(CalendarQueueTest, QueuesFollowTheModel) {
    const QueueCase &c = GetParam();
    std::vector<Member *> members;
    for (int i = 0; i < c.processes; ++i) {
        members.push_back(kernel_new<Member>());
        inic_process(members.back(), member_body);
        members.back()->id = i;
    }
    Model model(c.processes);
    activated.clear();
    uint32_t s = c.seed;
    int steps = 0, slow_inserts = 0, unsorted_seen = 0;
    uint32_t most_in_heap = 0, most_in_wheel = 0;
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
        for (uint32_t w = 0; w < SQS_WHEEL_BUCKETS / 64; ++w)
            if (sqs.unsorted[w] != 0) ++unsorted_seen;
        most_in_heap = std::max(most_in_heap, sqs.heap_size);
        most_in_wheel = std::max(most_in_wheel, sqs.wheel_size);
        for (Member *q : members)
            if (!model.planned[q->id]) {
                ASSERT_EQ(q->sqs_seq, 0u) << "unplanned, with an entry: " << what;
                ASSERT_EQ(q->suc_in_sqs, nullptr) << what;
                ASSERT_EQ(q->pred_in_sqs, nullptr) << what;
            }
        auto m = model.order.begin();
        for (size_t i = 0; i < ring.size(); ++i, ++m) {
            ASSERT_EQ(static_cast<Member *>(ring[i])->id, m->second) << what << ", operation " << op << ", place " << i;
            ASSERT_EQ(ring[i]->evtime, m->first.first) << what << ", operation " << op << ", place " << i;
        }
    }
    // The workload reached every path: steps, insertions before the last,
    // both queues with more than one entry (the heap with more than one
    // level where there are processes enough), and with more than a few
    // processes buckets beyond the first left unsorted until they come first.
    EXPECT_GT(steps, c.operations / 4);
    EXPECT_GT(slow_inserts, 0);
    if (c.processes > 3) {
        EXPECT_GT(unsorted_seen, 0);
    }
    EXPECT_GT(most_in_heap, std::min(c.processes, 6) - 1u);
    EXPECT_GT(most_in_wheel, 1u);
}

INSTANTIATE_TEST_SUITE_P(Workloads, CalendarQueueTest,
                         testing::Values(QueueCase{"two processes", 2, 20000, 1},
                                         QueueCase{"three processes", 3, 20000, 2},
                                         QueueCase{"sixty processes", 60, 20000, 3},
                                         QueueCase{"two thousand processes", 2000, 8000, 4}),
                         [](const testing::TestParamInfo<QueueCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// A time that is not a number (only rank by hand can plan one) goes behind
// every number, infinity too, and such times keep planning order; -0 and +0
// are one time.
using CalendarOrderTest = KernelTest;

TEST_F(CalendarOrderTest, NotANumberTimeGoesBehindEveryNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<const char *, double>> planned = {{"A", 5},   {"N1", nan}, {"B", 3},  {"N2", nan}, {"I", inf},
                                                            {"C", 5},   {"D", 0},    {"Z", -0.0}, {"M", -2}};
    for (const auto &[name, time] : planned) {
        Scripted *p = make_process(name);
        p->evtime = time;
        rank(p);
    }
    std::vector<std::string> names;
    for (Process *p : walk_calendar()) names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string>{"M", "D", "Z", "B", "A", "C", "I", "N1", "N2"}));
}

// Planning one process over and over, each time earlier or later, moves its
// one entry: the queues hold as many entries as processes are planned.
TEST_F(CalendarOrderTest, ReplanningOverAndOverKeepsOneEntry) {
    Scripted *a = make_process("A", {do_end()});
    Scripted *b = make_process("B", {do_end()});
    reactivate_delay(b, 500);
    for (int i = 0; i < 1000; ++i) {
        reactivate_delay(a, i % 2 == 0 ? 400.0 - i * 0.25 : 600.0 + i);
        ASSERT_EQ(sqs.heap_size + sqs.wheel_size, 2u);
    }
    EXPECT_EQ(walk_calendar(), (std::vector<Process *>{b, a}));
    run();
    EXPECT_EQ(trace, (Trace{{500, "B"}, {600 + 999, "A"}}));
}

// A process freed after it was planned again and again leaves no entry
// behind: the steps after it read only live records (a build with
// AddressSanitizer sees any other read).
TEST_F(CalendarOrderTest, DisposedProcessLeavesNoEntryBehind) {
    Scripted *a = make_process("A", {do_end()});
    Scripted *b = make_process("B", {do_end()});
    reactivate_delay(a, 10);
    reactivate_delay(b, 20);
    reactivate_delay(a, 1); // its entry at 10 moves
    ASSERT_TRUE(sim_step()); // A runs at 1 and ends
    ASSERT_EQ(state(a), TERMINATED);
    dispose_process(a);
    EXPECT_EQ(walk_calendar(), std::vector<Process *>{b});
    ASSERT_TRUE(sim_step());
    EXPECT_EQ(trace, (Trace{{1, "A"}, {20, "B"}}));
}

} // namespace
