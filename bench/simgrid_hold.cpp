// The hold loop on SimGrid's S4U interface: P actors on one host, each an
// endless loop of this_actor::sleep_for(d) (in simulated seconds that stand
// for our microseconds; every d is a whole number, so the times stay exact).
// One event is one actor waking from its sleep (or its start).
#include <simgrid/s4u.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/hold_workload.h"

namespace sg4 = simgrid::s4u;

namespace {

hold_workload::Run run{};
hold_workload::Check check;
hold_workload::Timer *timer = nullptr;
uint64_t timed = 0;

void holder(int process) {
    uint64_t lcg = hold_workload::seed_of(process);
    for (;;) {
        if (timer == nullptr) {
            check.note(process, sg4::Engine::get_clock());
            if (check.events == run.check_events) {
                check.print(run);
                timer = new hold_workload::Timer;
            }
        } else if (timer->over(run, ++timed)) {
            sg4::Actor::kill_all();
            return;
        }
        sg4::this_actor::sleep_for(static_cast<double>(hold_workload::next_delay(run, lcg)));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!hold_workload::parse(argc, argv, run)) return 2;
    // SimGrid reads its own options from the command line; give it only the
    // one that keeps its log quiet.
    char name[] = "simgrid_hold";
    char quiet[] = "--log=root.thres:critical";
    char *engine_argv[] = {name, quiet, nullptr};
    int engine_argc = 2;
    sg4::Engine engine(&engine_argc, engine_argv);
    auto *zone = sg4::create_full_zone("world");
    sg4::Host *host = zone->create_host("cpu", 1e9);
    zone->seal();
    for (int i = 0; i < run.processes; ++i) sg4::Actor::create("h" + std::to_string(i), host, holder, i);
    engine.run();
    timer->print(run);
    return 0;
}
