// The emulation thread driven the way the window drives it, without Qt:
// every display switch on (the window's start-up state), the fastest speed
// (FStepLength 0), and the snapshot copied out every 200 ms as the window's
// display timer does. It takes tolvane-batch's options, applies them the
// batch's way (which is the window's), runs in the current directory until
// the stop condition (--time, --limit) and prints one line:
//   sim_time_us T wall_seconds W steps N fingerprint F copies C
// wall_seconds counts from before the cluster's assembly, as tolvane-batch's
// does, so the two speeds compare directly (bench/window-speed.sh). The end
// of the run is looked for every millisecond between two copies, so that the
// 200 ms of the timer do not round the wall time up.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "app/cluster.h"
#include "app/va1emthr.h"
#include "batch/settings.h"
#include "platform/services.h"

namespace {

constexpr double DISPLAY_TIMER_S = 0.2; // the window's Timer1 interval

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

} // namespace

int main(int argc, char **argv)
{
    BatchOptions options;
    std::string error;
    if (parse_options(argc, argv, &options, &error) != PARSE_RUN) {
        std::fprintf(stderr, "window_drive: %s\n", error.empty() ? "takes tolvane-batch's options" : error.c_str());
        return 2;
    }
    read_configuration();
    const uint32_t n = node_count();

    const auto start = Clock::now();
    auto thread = std::make_unique<TTolvaneThread>(true, AssemblyFailure::Report);
    if (thread->AssemblyResult() != ASSEMBLY_BUILT) {
        std::fprintf(stderr, "window_drive: the cluster cannot be assembled: %s\n", thread->AssemblyReport().c_str());
        return 1;
    }
    auto targets = std::make_unique<FaultTargets>();
    build_fault_targets(targets.get(), n, data_size());
    apply_options(thread.get(), targets.get(), options, n);

    auto snapshot = std::make_unique<EmulationSnapshot>();
    uint64_t copies = 0;
    thread->StartRunning();
    auto last_copy = Clock::now();
    while (!thread->Suspended()) {
        sleep_ms(1);
        if (seconds_between(last_copy, Clock::now()) >= DISPLAY_TIMER_S) {
            thread->CopySnapshot(snapshot.get());
            last_copy = Clock::now();
            ++copies;
        }
    }
    thread->CopySnapshot(snapshot.get());
    const double wall = seconds_between(start, Clock::now());
    thread.reset();
    std::printf("sim_time_us %.6f wall_seconds %.6f steps %" PRIu64 " fingerprint %016" PRIx64 " copies %" PRIu64 "\n",
                snapshot->now, wall, snapshot->steps, snapshot->fingerprint, copies);
    return 0;
}
