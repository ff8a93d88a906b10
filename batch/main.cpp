// tolvane-batch: one simulation run of the cluster in the current
// directory, without a window. It drives the same emulation thread as the
// window and reads only its snapshot and, once the thread has stopped, the
// cluster record.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cluster.h"
#include "app/recorder.h"
#include "app/scenario_file.h"
#include "app/va1emthr.h"
#include "batch/report.h"
#include "batch/settings.h"
#include "platform/error_box.h"
#include "platform/services.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"

namespace {

enum ExitStatus {
    EXIT_COMPLETED = 0,
    EXIT_ASSEMBLY = 1,   // the cluster cannot be assembled, or the scenario is refused
    EXIT_USAGE = 2,      // bad options, or a JSON file that cannot be written
    EXIT_RUN_FAILED = 3, // a kernel error stopped the run, or the JSON could not be written at the end
};

constexpr uint32_t POLL_MS = 20;
constexpr double MICROSECONDS_PER_SECOND = 1e6;
constexpr double PROGRESS_INTERVAL_S = 0.25;

// Kernel errors reach the error-box service on the stepping thread, which
// then goes on with its next pass; the run is stopped by the main thread.
std::mutex kernel_error_mutex;
std::string kernel_error;
std::atomic<bool> kernel_error_seen{false};

void record_kernel_error(const std::string &caption, const std::string &text)
{
    std::lock_guard<std::mutex> lock(kernel_error_mutex);
    if (!kernel_error_seen.exchange(true)) kernel_error = caption + ": " + text;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the thread until it has stopped itself (stop condition) or a
// kernel error has been seen, drawing the progress bar if asked.
void run_to_end(TTolvaneThread *thread, const BatchOptions &o, Clock::time_point start)
{
    auto snapshot = std::make_unique<EmulationSnapshot>();
    const double end_us = o.time_s * 1e6;
    double last_draw = 0.0, last_now = 0.0;
    uint64_t last_steps = 0;
    thread->StartRunning();
    while (!thread->Suspended()) {
        sleep_ms(POLL_MS);
        if (kernel_error_seen) {
            thread->StopAndWait();
            break;
        }
        const double wall = seconds_since(start);
        if (o.progress && wall - last_draw >= PROGRESS_INTERVAL_S) {
            thread->CopySnapshot(snapshot.get());
            const double dt = wall - last_draw;
            const double steps_per_s = double(snapshot->steps - last_steps) / dt;
            const double sim_per_wall = (snapshot->now - last_now) / 1e6 / dt;
            std::fprintf(stderr, "\r%s", progress_line(snapshot->now, end_us, steps_per_s, sim_per_wall).c_str());
            std::fflush(stderr);
            last_draw = wall;
            last_now = snapshot->now;
            last_steps = snapshot->steps;
        }
    }
    if (o.progress && last_draw > 0.0) std::fprintf(stderr, "\n");
}

void collect(TTolvaneThread *thread, const BatchOptions &o, BatchResult *r)
{
    thread->CopySnapshot(&r->snapshot);
    r->node_count = node_count();
    r->data_size = data_size();
    // The thread is suspended: the cluster may be read now.
    Cluster &cluster = thread->ClusterRecord();
    r->membership.assign(r->node_count, std::vector<uint8_t>(r->node_count, 0));
    r->host_restarts.assign(r->node_count, 0);
    r->reached_application.assign(r->node_count, 0);
    for (uint32_t i = 0; i < r->node_count; ++i) {
        r->host_restarts[i] = cluster.hosts[i].os->restarts;
        r->reached_application[i] = cluster.controllers[i]->application_entries != 0 ? 1 : 0;
        const uint32_t *cstate = cni_cstate(&cluster.controllers[i]->cni);
        for (uint32_t j = 0; j < r->node_count; ++j) r->membership[i][j] = uint8_t(cstate_get_membership(cstate, int(j)));
    }
    const bool limit_reached = o.limit != 0 && cluster.fault_results.fall_count >= uint32_t(o.limit);
    r->stopped_by = limit_reached && r->snapshot.now < o.time_s * 1e6 ? "limit" : "time";
    if (thread->ScenarioStopped()) r->stopped_by = "scenario";
    if (thread->Scenario() != nullptr) r->scenario = *thread->Scenario();
}

bool write_json(const std::string &json, const std::string &path)
{
    if (path == "-") return std::fputs(json.c_str(), stdout) >= 0;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fputs(json.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    BatchOptions options;
    std::string error;
    switch (parse_options(argc, argv, &options, &error)) {
    case PARSE_HELP: std::fputs(usage_text(), stdout); return EXIT_COMPLETED;
    case PARSE_VERSION: std::puts("tolvane-batch " TOLVANE_VERSION); return EXIT_COMPLETED;
    case PARSE_ERROR: std::fprintf(stderr, "tolvane-batch: %s (--help for usage)\n", error.c_str()); return EXIT_USAGE;
    case PARSE_RUN: break;
    }
    if (!options.progress_given) options.progress = isatty(STDERR_FILENO) != 0;

    read_configuration();
    const uint32_t n = node_count();
    if (options.target_given && configuration_usable() && (options.target < 0 || uint32_t(options.target) >= n)) {
        std::fprintf(stderr, "tolvane-batch: bad value '%d' for --target: the cluster has %u nodes\n", options.target,
                     n);
        return EXIT_USAGE;
    }

    // The whole scenario file is checked before anything runs or is
    // written. With a configuration that cannot be used the assembly's
    // message says why.
    std::unique_ptr<ScenarioScript> scenario;
    if (!options.scenario.empty() && configuration_usable()) {
        scenario = std::make_unique<ScenarioScript>();
        std::vector<std::string> errors;
        if (!load_scenario(options.scenario, n, scenario.get(), &errors)) {
            for (const std::string &e : errors) std::fprintf(stderr, "tolvane-batch: %s\n", e.c_str());
            std::fprintf(stderr, "tolvane-batch: the scenario is refused; nothing was run\n");
            return EXIT_ASSEMBLY;
        }
    }

    if (!options.json.empty() && options.json != "-" && !write_json("", options.json)) {
        std::fprintf(stderr, "tolvane-batch: cannot write %s\n", options.json.c_str());
        return EXIT_USAGE;
    }

    set_error_box_handler(record_kernel_error);
    const auto start = Clock::now();
    auto thread = std::make_unique<TTolvaneThread>(true, AssemblyFailure::Report, scenario.get());
    if (thread->AssemblyResult() != ASSEMBLY_BUILT) {
        std::fprintf(stderr, "tolvane-batch: the cluster cannot be assembled (result %d): %s\n",
                     thread->AssemblyResult(), thread->AssemblyReport().c_str());
        return EXIT_ASSEMBLY;
    }
    auto targets = std::make_unique<FaultTargets>();
    build_fault_targets(targets.get(), n, data_size());
    apply_options(thread.get(), targets.get(), options, n);
    // During the run the batch reads only the time and the step count; the
    // step that ends the run fills the whole snapshot. The switches play no
    // part in the simulation.
    thread->chb_vis_graph = false;
    thread->chb_vis_membnull = false;
    thread->chb_vis_state = false;
    thread->chb_vis_data = false;
    thread->chb_vis_results = false;

    std::unique_ptr<Recorder, void (*)(Recorder *)> recorder(nullptr, recorder_destroy);
    if (options.measurements || !options.vcd.empty()) {
        RecorderOptions recording;
        recording.vcd_path = options.vcd;
        recording.vcd_from_us = options.vcd_from_s * MICROSECONDS_PER_SECOND;
        if (options.vcd_to_s >= 0.0) recording.vcd_to_us = options.vcd_to_s * MICROSECONDS_PER_SECOND;
        recording.measure = options.measurements;
        recorder.reset(recorder_create(&thread->ClusterRecord(), n, recording, &error));
        if (!recorder) {
            std::fprintf(stderr, "tolvane-batch: cannot write %s\n", error.c_str());
            return EXIT_USAGE;
        }
        thread->SetRecorder(recorder.get());
    }

    run_to_end(thread.get(), options, start);
    if (kernel_error_seen) {
        std::lock_guard<std::mutex> lock(kernel_error_mutex);
        std::fprintf(stderr, "tolvane-batch: the simulation stopped on a kernel error: %s\n", kernel_error.c_str());
        return EXIT_RUN_FAILED;
    }

    auto result = std::make_unique<BatchResult>();
    collect(thread.get(), options, result.get());
    if (recorder) {
        // The thread is suspended: no step runs while the recorder finishes.
        if (!recorder_finish(recorder.get(), &error)) {
            std::fprintf(stderr, "tolvane-batch: %s\n", error.c_str());
            return EXIT_RUN_FAILED;
        }
        result->measured = options.measurements;
        result->measurements = recorder_measurements(recorder.get());
    }
    result->wall_seconds = seconds_since(start);
    thread.reset();

    const std::string text = result_text(*result);
    std::fputs(text.c_str(), options.json == "-" ? stderr : stdout);
    if (!options.json.empty() && !write_json(result_json(*result, options), options.json)) {
        std::fprintf(stderr, "tolvane-batch: cannot write %s\n", options.json.c_str());
        return EXIT_RUN_FAILED;
    }
    return EXIT_COMPLETED;
}
