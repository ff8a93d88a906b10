// The hold loop on SystemC: P SC_THREADs, each an endless loop of
// wait(sc_time) at the default resolution of 1 ps. One event is one thread
// resuming (or starting). SystemC starts its threads, and resumes those
// woken at one time, in an order of its own: its order hash differs.
#include <systemc>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/hold_workload.h"

namespace {

hold_workload::Run run{};
hold_workload::Check check;
hold_workload::Timer *timer = nullptr;
uint64_t timed = 0;

SC_MODULE(Holder) {
    int index = 0;

    SC_CTOR(Holder) { SC_THREAD(loop); }

    void loop() {
        uint64_t lcg = hold_workload::seed_of(index);
        for (;;) {
            if (timer == nullptr) {
                check.note(index, static_cast<double>(sc_core::sc_time_stamp().value() / 1000000u));
                if (check.events == run.check_events) {
                    check.print(run);
                    timer = new hold_workload::Timer;
                }
            } else if (timer->over(run, ++timed)) {
                sc_core::sc_stop();
            }
            wait(sc_core::sc_time::from_value(1000000ull * hold_workload::next_delay(run, lcg))); // ps
        }
    }
};

} // namespace

int sc_main(int argc, char **argv) {
    if (!hold_workload::parse(argc, argv, run)) return 2;
    sc_core::sc_report_handler::set_actions(sc_core::SC_INFO, sc_core::SC_DO_NOTHING);
    std::vector<Holder *> holders;
    char name[32];
    for (int i = 0; i < run.processes; ++i) {
        std::snprintf(name, sizeof name, "h%d", i);
        holders.push_back(new Holder(name));
        holders.back()->index = i;
    }
    sc_core::sc_start();
    timer->print(run);
    return 0;
}
