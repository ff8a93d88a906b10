// The hold-loop workload on SystemC: P SC_THREADs, each an endless loop of
// wait(sc_time). Plain program, one workload per run (SystemC elaborates
// once per process):
//
//   systemc_hold const|rand P CHECK_EVENTS TIMED_EVENTS
//
// First runs up to the check horizon and prints the events and the last event
// time there (to compare with the kernel's), then times a further stretch of
// about TIMED_EVENTS events and prints events per second.
#include <systemc>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/hold_workload.h"

namespace {

uint64_t events = 0;
uint64_t last_event_ps = 0; // the default time resolution is 1 ps

SC_MODULE(Holder) {
    bool random = false;
    uint32_t lcg = 0;
    sc_core::sc_time constant;

    SC_CTOR(Holder) : constant(hold_workload::CONST_DELAY, sc_core::SC_US) { SC_THREAD(run); }

    void run() {
        for (;;) {
            ++events;
            last_event_ps = sc_core::sc_time_stamp().value();
            if (random)
                wait(sc_core::sc_time::from_value(1000000ull * hold_workload::next_random_delay(lcg))); // ps
            else
                wait(constant);
        }
    }
};

} // namespace

int sc_main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s const|rand P CHECK_EVENTS TIMED_EVENTS\n", argv[0]);
        return 2;
    }
    const bool random = std::strcmp(argv[1], "rand") == 0;
    const int processes = std::atoi(argv[2]);
    const double check_events = std::atof(argv[3]);
    const double timed_events = std::atof(argv[4]);
    sc_core::sc_report_handler::set_actions(sc_core::SC_INFO, sc_core::SC_DO_NOTHING);

    std::vector<Holder *> holders;
    char name[32];
    for (int i = 0; i < processes; ++i) {
        std::snprintf(name, sizeof name, "h%d", i);
        Holder *h = new Holder(name);
        h->random = random;
        h->lcg = hold_workload::seed_of(i);
        holders.push_back(h);
    }

    const double check_end = hold_workload::horizon(random, processes, check_events);
    sc_core::sc_start(sc_core::sc_time(check_end, sc_core::SC_US));
    std::printf("%s P=%d events=%llu last=%.1f\n", argv[1], processes, static_cast<unsigned long long>(events),
                static_cast<double>(last_event_ps) / 1e6);

    const double timed_span = hold_workload::horizon(random, processes, timed_events);
    const uint64_t before = events;
    const auto start = std::chrono::steady_clock::now();
    sc_core::sc_start(sc_core::sc_time(timed_span, sc_core::SC_US));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s P=%d events/s=%.0f\n", argv[1], processes, static_cast<double>(events - before) / seconds);
    return 0;
}
