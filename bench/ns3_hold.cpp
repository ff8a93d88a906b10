// The hold loop on ns-3's simulator with its default scheduler, as events
// only: each process is a chain of events, each of which schedules the next
// one d later. No coroutines: this is the calendar's cost alone (with the
// allocation of an event per schedule that ns-3 makes).
#include <ns3/core-module.h>

#include <cstdint>
#include <vector>

#include "bench/hold_workload.h"

namespace {

hold_workload::Run run{};
hold_workload::Check check;
hold_workload::Timer *timer = nullptr;
std::vector<uint64_t> lcg;
uint64_t timed = 0;

void activate(int process) {
    if (timer == nullptr) {
        check.note(process, static_cast<double>(ns3::Simulator::Now().GetMicroSeconds()));
        if (check.events == run.check_events) {
            check.print(run);
            timer = new hold_workload::Timer;
        }
    } else if (timer->over(run, ++timed)) {
        ns3::Simulator::Stop();
    }
    ns3::Simulator::Schedule(ns3::MicroSeconds(hold_workload::next_delay(run, lcg[process])), &activate, process);
}

} // namespace

int main(int argc, char **argv) {
    if (!hold_workload::parse(argc, argv, run)) return 2;
    for (int i = 0; i < run.processes; ++i) {
        lcg.push_back(hold_workload::seed_of(i));
        ns3::Simulator::Schedule(ns3::MicroSeconds(0), &activate, i);
    }
    ns3::Simulator::Run();
    timer->print(run);
    ns3::Simulator::Destroy();
    return 0;
}
