// The kernel's hold loop: events per second, one event being one sim_step.
//
//   kernel_hold_bench [Google Benchmark flags]
//   kernel_hold_bench --check EVENTS   events and last event time of every
//                                      workload up to its horizon (for the
//                                      comparison with the SystemC peer)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/hold_workload.h"
#include "kernel/dorval.h"

namespace {

struct Holder : Process {
    uint32_t lcg;
};

void const_body(Process *) {
    for (;;) hold(hold_workload::CONST_DELAY);
}

void random_body(Process *) {
    for (;;) {
        auto *me = static_cast<Holder *>(current_process());
        hold(hold_workload::next_random_delay(me->lcg));
    }
}

void build(bool random, int processes) {
    sim_init();
    for (int i = 0; i < processes; ++i) {
        auto *p = kernel_new<Holder>();
        inic_process(p, random ? random_body : const_body);
        p->lcg = hold_workload::seed_of(i);
        reactivate_delay(p, 0.0);
    }
}

void BM_hold(benchmark::State &state, bool random) {
    const int processes = static_cast<int>(state.range(0));
    build(random, processes);
    // Every process once, so that each stack is in use before timing starts.
    for (int i = 0; i < processes; ++i) sim_step();
    for (auto _ : state)
        if (!sim_step()) state.SkipWithError("sim_step failed");
    state.SetItemsProcessed(state.iterations());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    sim_cleanup();
}

void BM_hold_const(benchmark::State &state) { BM_hold(state, false); }
void BM_hold_rand(benchmark::State &state) { BM_hold(state, true); }

BENCHMARK(BM_hold_const)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_hold_rand)->RangeMultiplier(10)->Range(1, 10000);

int check(double events) {
    for (bool random : {false, true}) {
        for (int processes = 1; processes <= 10000; processes *= 10) {
            const double end = hold_workload::horizon(random, processes, events);
            build(random, processes);
            uint64_t count = 0;
            double last = 0.0;
            while (sim_step() && sim_time() <= end) {
                ++count;
                last = sim_time();
            }
            std::printf("%s P=%d events=%llu last=%.1f\n", random ? "rand" : "const", processes,
                        static_cast<unsigned long long>(count), last);
            sim_cleanup();
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(std::atof(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
