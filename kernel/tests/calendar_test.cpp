// Order of activations: ties, replanning, and a random workload checked
// against an independent scheduler.
#include <gtest/gtest.h>

#include <cstdint>
#include <queue>
#include <tuple>
#include <vector>

#include "kernel/dorval.h"
#include "kernel/tests/scripted.h"

namespace {

using CalendarTest = KernelTest;

// Row of the ordering table. planned and scripts are matched by index, so scripts needs an entry
// for each planned process; expected lists the activations as time and name.
struct OrderCase {
    const char *what;
    std::vector<std::pair<const char *, double>> planned; // reactivate_delay in this order
    std::vector<std::vector<Action>> scripts;            // one per planned process
    Trace expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of the raw contents of the case.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.what; }

class OrderTest : public KernelTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTest, TraceMatches) {
    const OrderCase &c = GetParam();
    // Creating and planning in index order matters: among equal times, the order of these calls
    // decides who runs first.
    for (size_t i = 0; i < c.planned.size(); ++i)
        reactivate_delay(make_process(c.planned[i].first, c.scripts[i]), c.planned[i].second);
    run();
    EXPECT_EQ(trace, c.expected);
    EXPECT_EQ(last_error.code, 72); // ran until the calendar was empty
}

const std::vector<Action> once = {do_end()};

// Trace of "interleaved holds": A runs at 0 and plans itself for 2; B runs at 1 and plans itself
// for 2 as well, but later, so A goes first there. A then holds until 4 and B until 5. The cases
// are named by index because test names may hold only letters, digits and underscores, while the
// labels have blanks and parentheses.
INSTANTIATE_TEST_SUITE_P(
    Calendar, OrderTest,
    testing::Values(
        OrderCase{"equal times run in planning order",
                  {{"A", 0}, {"B", 0}, {"C", 0}},
                  {once, once, once},
                  {{0, "A"}, {0, "B"}, {0, "C"}}},
        OrderCase{"times ascending, ties first in first out",
                  {{"A", 5}, {"B", 2}, {"C", 5}, {"D", 0}, {"E", 2}},
                  {once, once, once, once, once},
                  {{0, "D"}, {2, "B"}, {2, "E"}, {5, "A"}, {5, "C"}}},
        OrderCase{"hold(0) goes behind a process planned at the same time",
                  {{"A", 0}, {"B", 0}},
                  {{do_hold(0), do_end()}, once},
                  {{0, "A"}, {0, "B"}, {0, "A"}}},
        OrderCase{"hold goes behind equal times planned before it",
                  {{"A", 0}, {"B", 3}, {"C", 3}},
                  {{do_hold(3), do_end()}, once, once},
                  {{0, "A"}, {3, "B"}, {3, "C"}, {3, "A"}}},
        OrderCase{"interleaved holds",
                  {{"A", 0}, {"B", 1}},
                  {{do_hold(2), do_hold(2), do_end()}, {do_hold(1), do_hold(3), do_end()}},
                  {{0, "A"}, {1, "B"}, {2, "A"}, {2, "B"}, {4, "A"}, {5, "B"}}},
        OrderCase{"a later process planned before everything becomes the first",
                  {{"A", 9}, {"B", 4}, {"C", 1}},
                  {once, once, once},
                  {{1, "C"}, {4, "B"}, {9, "A"}}}),
    [](const testing::TestParamInfo<OrderCase> &info) { return "case" + std::to_string(info.index); });

// Each process shows up once in the trace, so replanning moves the one entry and does not add a
// second. C goes from last to first (30 to 5), and A passes B (10 to 25, behind 20).
TEST_F(CalendarTest, ReactivateDelayMovesAPlannedProcessEarlierOrLater) {
    Scripted *a = make_process("A", once);
    Scripted *b = make_process("B", once);
    Scripted *c = make_process("C", once);
    reactivate_delay(a, 10);
    reactivate_delay(b, 20);
    reactivate_delay(c, 30);
    reactivate_delay(c, 5);  // earlier
    reactivate_delay(a, 25); // later
    run();
    EXPECT_EQ(trace, (Trace{{5, "C"}, {20, "B"}, {25, "A"}}));
    EXPECT_EQ(last_error.code, 72);
}

TEST_F(CalendarTest, ReplanningAtAnEqualTimeGoesBehindTheOthers) {
    Scripted *a = make_process("A", once);
    Scripted *b = make_process("B", once);
    reactivate_delay(a, 1);
    reactivate_delay(b, 1);
    // Not a no-op although the time is unchanged: A gives up its place ahead of B and queues again
    // as the newest entry.
    reactivate_delay(a, 1);
    run();
    EXPECT_EQ(trace, (Trace{{1, "B"}, {1, "A"}}));
}

TEST_F(CalendarTest, EmptyCalendarFailsTheStepAndKeepsTheTime) {
    reactivate_delay(make_process("A", {do_hold(7), do_end()}), 0);
    EXPECT_TRUE(sim_step());
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(sim_time(), 7.0);
    // The two steps above used up A's activations at 0 and 7, so nothing is left to run. The
    // failed step must leave the clock at 7 and no current process.
    EXPECT_FALSE(sim_step());
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 72);
    EXPECT_EQ(e.process, nullptr);
    EXPECT_EQ(e.object, nullptr);
    EXPECT_EQ(sim_time(), 7.0);
    EXPECT_EQ(current_process(), nullptr);
}

TEST_F(CalendarTest, RankAndSqsOutLeaveATerminatedProcessAlone) {
    Scripted *a = make_process("A", {do_end()});
    reactivate_delay(a, 0);
    ASSERT_TRUE(sim_step());
    ASSERT_EQ(state(a), TERMINATED);
    // Had either call put the process back, the step below would find something to run and
    // succeed.
    rank(a);
    sqs_out(a);
    EXPECT_FALSE(sim_step()); // nothing planned: a stayed out
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 72);
}

TEST_F(CalendarTest, RankAndSqsOutByHand) {
    Scripted *a = make_process("A", once);
    Scripted *b = make_process("B", once);
    // rank() files a process under the evtime already in its record, so the time is set by hand
    // here. sqs_out() leaves evtime as it was, which is why the second rank(a) lands at 4 again.
    a->evtime = 4;
    b->evtime = 2;
    rank(a);
    rank(b);
    sqs_out(a);
    sqs_out(a); // not planned any more: left alone
    rank(a);
    run();
    EXPECT_EQ(trace, (Trace{{2, "B"}, {4, "A"}}));
    EXPECT_EQ(last_error.code, 72);
}

// ---- random workload against a reference scheduler ------------------------
//
// Every process draws its next move from its own LCG: hold for a delay with
// many ties (0, halves up to 24.5), wake another process and hold, or
// passivate. The
// reference below is a plain priority queue keyed on (time, insertion
// counter) with lazy deletion: an independent statement of "ascending time,
// first in first out among equal times".

constexpr int WORKLOAD_PROCESSES = 12;
// Bounds both runs: the kernel loop counts steps, the reference counts entries written, and each
// activation writes one entry.
constexpr int WORKLOAD_STEPS = 20000;

// A target of -1 means nobody is woken; target and target_delay are read only for WAKE_THEN_HOLD.
struct Move {
    enum Kind { HOLD, WAKE_THEN_HOLD, PASSIVATE } kind;
    double delay;
    int target;
    double target_delay;
};

// Advances the caller's state in place; unsigned arithmetic wraps modulo 2^32, which is the
// generator's modulus.
uint32_t lcg_next(uint32_t &s) {
    s = s * 1664525u + 1013904223u;
    return s;
}

// Depends only on the state and the process number. Workers and reference both call it, so equal
// seeds give a process the same moves on both sides, whatever the others do in between.
Move draw(uint32_t &s, int self) {
    const uint32_t r = lcg_next(s);
    const uint32_t pick = r >> 29; // 0..7
    // About a quarter of the draws give 0; otherwise a remainder of 7, for example, gives 3.5.
    // Multiples of 0.5 are exact in binary, so the summed times can be compared with ==.
    const double delay = (r >> 8) % 4 == 0 ? 0.0 : static_cast<double>((r >> 10) % 50) * 0.5;
    if (pick == 4 || pick == 5) {
        const int target = static_cast<int>((r >> 16) % WORKLOAD_PROCESSES);
        // A process that draws itself wakes nobody but still holds for 1. The wake delay is a
        // whole number from 0 to 9, so it often ties with other plans or moves a process that is
        // already planned.
        return {Move::WAKE_THEN_HOLD, 1.0, target == self ? -1 : target, static_cast<double>((r >> 4) % 10)};
    }
    // Taken only when bit 8 is set as well, so about one draw in sixteen passivates; the rest of
    // pick 6 falls through to the ordinary hold at the end.
    if (pick == 6 && (r & 0x100) != 0) return {Move::PASSIVATE, 0, -1, 0};
    if (pick == 7) return {Move::HOLD, 0.0, -1, 0};
    return {Move::HOLD, delay, -1, 0};
}

struct Worker : Process {
    int id;
    uint32_t lcg;
};
Worker *workers[WORKLOAD_PROCESSES];
std::vector<std::pair<double, int>> kernel_trace;

// One turn of the loop is one activation: hold() and passivate() suspend the process inside the
// call and return when it is activated again.
void worker_body(Process *) {
    for (;;) {
        auto *me = static_cast<Worker *>(current_process());
        kernel_trace.emplace_back(sim_time(), me->id);
        const Move m = draw(me->lcg, me->id);
        if (m.kind == Move::PASSIVATE) {
            passivate();
            continue;
        }
        // Waking before holding is part of the tested order: with a target_delay of 1 both land at
        // now + 1, and the target must run first. The reference plans in the same order.
        if (m.kind == Move::WAKE_THEN_HOLD && m.target >= 0) reactivate_delay(workers[m.target], m.target_delay);
        hold(m.delay);
    }
}

std::vector<std::pair<double, int>> reference_trace() {
    using Entry = std::tuple<double, uint64_t, int>; // time, insertion counter, process
    // std::greater turns the queue into a min-heap. Tuples compare time first, then the counter,
    // which is unique, so the process number never decides.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    std::vector<uint64_t> planned_as(WORKLOAD_PROCESSES, UINT64_MAX); // counter of the live entry
    std::vector<uint32_t> lcg(WORKLOAD_PROCESSES);
    uint64_t counter = 0;
    // Replanning does not search the queue: overwriting planned_as makes the older entry stale,
    // and it is dropped when it reaches the top.
    auto plan = [&](int p, double t) {
        planned_as[p] = counter;
        queue.emplace(t, counter++, p);
    };
    for (int p = 0; p < WORKLOAD_PROCESSES; ++p) {
        // Seeds and planning order must match those given to the workers in the test below, or the
        // two traces part at once.
        lcg[p] = 1000u + 7u * static_cast<uint32_t>(p);
        plan(p, 0.0);
    }
    std::vector<std::pair<double, int>> out;
    while (!queue.empty() && static_cast<int>(out.size()) < WORKLOAD_STEPS) {
        auto [now, id, p] = queue.top();
        queue.pop();
        // Example: a process planned as 5 and then as 9 has two entries; the one numbered 5 no
        // longer matches and is skipped without counting as a step.
        if (planned_as[p] != id) continue; // replanned since
        planned_as[p] = UINT64_MAX;
        out.emplace_back(now, p);
        const Move m = draw(lcg[p], p);
        if (m.kind == Move::PASSIVATE) continue;
        if (m.kind == Move::WAKE_THEN_HOLD && m.target >= 0) plan(m.target, now + m.target_delay);
        plan(p, now + m.delay);
    }
    return out;
}

TEST_F(CalendarTest, RandomWorkloadMatchesAReferenceScheduler) {
    kernel_trace.clear();
    for (int p = 0; p < WORKLOAD_PROCESSES; ++p) {
        workers[p] = kernel_new<Worker>();
        inic_process(workers[p], worker_body);
        workers[p]->id = p;
        workers[p]->lcg = 1000u + 7u * static_cast<uint32_t>(p);
        reactivate_delay(workers[p], 0.0);
    }
    double last_time = 0.0;
    bool never_decreases = true;
    // Stops early if a step fails, for instance when every worker is passive; the reference then
    // runs out of live entries too.
    for (int i = 0; i < WORKLOAD_STEPS && sim_step(); ++i) {
        never_decreases = never_decreases && sim_time() >= last_time;
        last_time = sim_time();
    }
    const auto expected = reference_trace();
    // Without this, two equally short traces would pass while testing next to nothing.
    ASSERT_GT(expected.size(), 1000u); // the workload does not die out early
    EXPECT_EQ(kernel_trace, expected);
    EXPECT_TRUE(never_decreases);
}

} // namespace
