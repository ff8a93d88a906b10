// The hold loop on the calendar a user would write in an afternoon: a binary
// heap (std::priority_queue) of (time, insertion counter, process) and one
// Boost.Context fiber per process with the library's default stack. One event
// is one resumption of a fiber.
#include <boost/context/fiber.hpp>

#include <cstdint>
#include <functional>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/hold_workload.h"

namespace ctx = boost::context;

namespace {

using Entry = std::tuple<double, uint64_t, int>; // time, insertion counter, process

struct Scheduler {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> calendar;
    std::vector<ctx::fiber> fibers;
    double now = 0.0;
    uint64_t inserted = 0;

    void plan(int process, double time) { calendar.emplace(time, inserted++, process); }

    // Runs the first planned process until it holds again; returns its index.
    int step() {
        const auto [time, counter, process] = calendar.top();
        calendar.pop();
        now = time;
        fibers[process] = std::move(fibers[process]).resume();
        return process;
    }
};

Scheduler scheduler;

} // namespace

int main(int argc, char **argv) {
    hold_workload::Run run{};
    if (!hold_workload::parse(argc, argv, run)) return 2;
    for (int i = 0; i < run.processes; ++i) {
        scheduler.fibers.emplace_back([i, &run](ctx::fiber &&back) {
            uint64_t lcg = hold_workload::seed_of(i);
            for (;;) {
                scheduler.plan(i, scheduler.now + hold_workload::next_delay(run, lcg));
                back = std::move(back).resume();
            }
            return std::move(back);
        });
        scheduler.plan(i, 0.0);
    }
    hold_workload::Check check;
    while (check.events < run.check_events) {
        const int process = scheduler.step();
        check.note(process, scheduler.now);
    }
    check.print(run);
    hold_workload::Timer timer;
    for (uint64_t n = 1;; ++n) {
        scheduler.step();
        if (timer.over(run, n)) break;
    }
    timer.print(run);
    return 0;
}
