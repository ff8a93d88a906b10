// tolvane-batch: one simulation run of the cluster in the current
// directory, without a window. It drives the same emulation thread as the
// window and reads only its snapshot and, once the thread has stopped, the
// cluster record.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cluster.h"
#include "app/recorders/recorder.h"
#include "app/scenario_file.h"
#include "app/state_digest.h"
#include "app/va1emthr.h"
#include "batch/report.h"
#include "batch/settings.h"
#include "platform/error_box.h"
#include "platform/output_file.h"
#include "platform/services.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"

namespace {

enum ExitStatus {
    EXIT_COMPLETED = 0,
    EXIT_ASSEMBLY = 1,   // the cluster cannot be assembled, "tolvaneconf.txt" is not usable, or the
                         // scenario is refused
    EXIT_USAGE = 2,      // bad options, or a JSON file that cannot or must not be written
    EXIT_RUN_FAILED = 3, // a kernel error or stalled time stopped the run, or an output could not be written
};

constexpr double MICROSECONDS_PER_SECOND = 1e6;
constexpr double PROGRESS_INTERVAL_S = 0.25;

// Kernel errors and stalled time reach the error-box service on the
// stepping thread, which is asked to suspend at the end of its pass: the main
// thread, waiting for the suspension, then wakes and reports the error.
std::mutex kernel_error_mutex;
std::string stop_box_caption, stop_box_text;
std::atomic<bool> kernel_error_seen{false};
std::atomic<TTolvaneThread *> running_thread{nullptr};

void record_kernel_error(const std::string &caption, const std::string &text)
{
    std::lock_guard<std::mutex> lock(kernel_error_mutex);
    if (kernel_error_seen.exchange(true)) return;
    stop_box_caption = caption;
    stop_box_text = text;
    for (char &c : stop_box_text)
        if (c == '\n') c = ' ';
    if (TTolvaneThread *thread = running_thread.load()) thread->SetSuspendRequest(true);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the thread until it has stopped itself (stop condition) or a
// kernel error has been seen, drawing the progress bar if asked. The wait
// ends when the thread suspends (a condition, not a poll), so the run's wall
// time ends with its last step.
void run_to_end(TTolvaneThread *thread, const BatchOptions &o, Clock::time_point start)
{
    auto snapshot = std::make_unique<EmulationSnapshot>();
    const double end_us = o.time_s * 1e6;
    double last_draw = 0.0, last_now = 0.0;
    uint64_t last_steps = 0;
    running_thread = thread;
    thread->StartRunning();
    for (;;) {
        const double wall_before = seconds_since(start);
        const double wait = o.progress ? std::max(0.0, last_draw + PROGRESS_INTERVAL_S - wall_before) : 3600.0;
        if (thread->WaitSuspended(wait)) break;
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
    running_thread = nullptr;
    if (kernel_error_seen) thread->StopAndWait();
    if (o.progress && last_draw > 0.0) std::fprintf(stderr, "\n");
}

// ---- output files ----------------------------------------------------------------------
// The JSON file, the waveform and the observation log are output files
// (platform/output_file.h): written into unnamed files and given their
// names together at the end, only when the run and every write succeeded;
// a device or FIFO is written in place, "-" is the standard output.

std::string reason() { return std::strerror(errno); }

// The run's input files, for the check that no output is one of them.
std::vector<std::string> input_files(uint32_t nodes, const std::string &scenario)
{
    std::vector<std::string> inputs = {CONFIGURATION_FILE, DRIFT_FILE};
    if (!scenario.empty()) inputs.push_back(scenario);
    for (uint32_t i = 0; i < nodes; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "medl%02u.txt", i);
        inputs.push_back(name);
    }
    return inputs;
}

// Why an output must not or cannot go to `path`; "" when it can. Checked
// before the run, so that no run is wasted.
std::string output_problem(const std::string &path, const std::vector<std::string> &inputs)
{
    const std::string problem = output_target_problem(path);
    if (!problem.empty()) return problem;
    for (const std::string &input : inputs)
        if (output_same_file(path, input)) return "it is " + input + ", one of the run's own input files";
    return "";
}

// Every byte written, flushed and closed without error; else the reason.
std::string finish_stream(std::FILE *stream, const std::string &text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0 || !written || std::ferror(stream)) return reason();
    return "";
}

// The outputs of one run, in the order of the options; whatever is not
// committed is discarded.
enum OutputIndex { OUTPUT_JSON, OUTPUT_VCD, OUTPUT_OBSERVE, OUTPUT_COUNT };
struct RunOutputs {
    OutputFile files[OUTPUT_COUNT];
    ~RunOutputs()
    {
        for (OutputFile &f : files) output_discard(&f);
    }
};

// Writes a complete output: "" or why it failed.
std::string write_output(OutputFile *file, const std::string &text)
{
    output_write(file, text.data(), text.size());
    return output_finish(file);
}

// Standard output and standard error, flushed: "" or what failed.
std::string standard_streams_problem()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return "the standard output: " + reason();
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return "the standard error: " + reason();
    return "";
}

// Ends the program after its last output: a stream that could not be
// written turns success into EXIT_RUN_FAILED.
int finish(int status)
{
    const std::string problem = standard_streams_problem();
    if (problem.empty()) return status;
    std::fprintf(stderr, "tolvane-batch: cannot write %s\n", problem.c_str());
    return status == EXIT_COMPLETED ? EXIT_RUN_FAILED : status;
}

} // namespace

int main(int argc, char **argv)
{
    BatchOptions options;
    std::string error;
    switch (parse_options(argc, argv, &options, &error)) {
    case PARSE_HELP: std::fputs(usage_text(), stdout); return finish(EXIT_COMPLETED);
    case PARSE_VERSION: std::puts("tolvane-batch " TOLVANE_VERSION); return finish(EXIT_COMPLETED);
    case PARSE_ERROR: std::fprintf(stderr, "tolvane-batch: %s (--help for usage)\n", error.c_str()); return EXIT_USAGE;
    case PARSE_RUN: break;
    }
    if (!options.progress_given) options.progress = isatty(STDERR_FILENO) != 0;

    // The window starts without the file (a cluster of no nodes); a batch
    // run of nothing would only look like a result.
    read_configuration();
    if (configuration_source() != CONFIGURATION_FROM_FILE) {
        std::fprintf(stderr, "tolvane-batch: %s\n", configuration_problem().c_str());
        return EXIT_ASSEMBLY;
    }
    const uint32_t n = node_count();
    if (configuration_usable() && n == 0) {
        char value[32];
        std::snprintf(value, sizeof value, "%.15g", configured_node_count());
        std::fprintf(stderr, "tolvane-batch: %s: node_count %s gives no node to run (at least 1 is needed)\n",
                     CONFIGURATION_FILE, value);
        return EXIT_ASSEMBLY;
    }
    if (options.target_given && configuration_usable() && (options.target < 0 || uint32_t(options.target) >= n)) {
        std::fprintf(stderr, "tolvane-batch: bad value '%d' for --target: the cluster has %u nodes\n", options.target,
                     n);
        return EXIT_USAGE;
    }
    for (const std::string &note : option_notes(options)) std::fprintf(stderr, "tolvane-batch: %s\n", note.c_str());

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

    const std::vector<std::string> inputs = input_files(n, options.scenario);
    const std::pair<const char *, const std::string *> outputs[OUTPUT_COUNT] = {
        {"json", options.json.empty() ? nullptr : &options.json},
        {"vcd", options.vcd.empty() ? nullptr : &options.vcd},
        {"observe", options.observe.empty() ? nullptr : &options.observe}};
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        const auto &[option, path] = outputs[k];
        if (path == nullptr) continue;
        std::string problem = output_problem(*path, inputs);
        for (int j = 0; j < k && problem.empty(); ++j)
            if (outputs[j].second != nullptr && output_same_file(*path, *outputs[j].second))
                problem = std::string(*path == "-" ? "the standard output is" : "it is") + " also the --" +
                          outputs[j].first + " file";
        if (!problem.empty()) {
            std::fprintf(stderr, "tolvane-batch: cannot write --%s %s: %s\n", option, path->c_str(), problem.c_str());
            return EXIT_USAGE;
        }
    }
    // Opened before the run: a file that cannot be made (or a FIFO nobody
    // reads) costs no run.
    RunOutputs out;
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        if (outputs[k].second == nullptr) continue;
        if (!output_open(&out.files[k], *outputs[k].second, "tolvane-batch", &error)) {
            std::fprintf(stderr, "tolvane-batch: cannot write --%s %s\n", outputs[k].first, error.c_str());
            return EXIT_USAGE;
        }
    }

    set_error_box_handler(record_kernel_error);
    const auto start = Clock::now();
    auto thread = std::make_unique<TTolvaneThread>(true, AssemblyFailure::Report, scenario.get());
    if (thread->AssemblyResult() != ASSEMBLY_BUILT) {
        std::fprintf(stderr, "tolvane-batch: the cluster cannot be assembled (result %d): %s\n",
                     thread->AssemblyResult(), thread->AssemblyReport().c_str());
        return finish(EXIT_ASSEMBLY);
    }
    const uint32_t scheduled = medl_schedule_nodes(&thread->ClusterRecord().controllers[0]->medl);
    if (n < scheduled)
        std::fprintf(stderr,
                     "tolvane-batch: %s: node_count %u runs %u of the %u nodes the schedule of medl00.txt has slots "
                     "for; the slots of the others stay silent\n",
                     CONFIGURATION_FILE, n, n, scheduled);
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
        if (!options.vcd.empty()) recording.vcd_output = &out.files[OUTPUT_VCD];
        recording.vcd_from_us = options.vcd_from_s * MICROSECONDS_PER_SECOND;
        if (options.vcd_to_s >= 0.0) recording.vcd_to_us = options.vcd_to_s * MICROSECONDS_PER_SECOND;
        recording.measure = options.measurements;
        recorder.reset(recorder_create(&thread->ClusterRecord(), n, recording, &error));
        if (!recorder) {
            std::fprintf(stderr, "tolvane-batch: cannot write %s\n", error.c_str());
            return EXIT_USAGE;
        }
        thread->SetObserver(recorder_observer(recorder.get()));
    }
    ObservationLog observation;
    if (!options.observe.empty()) {
        observation_start(&observation, &thread->ClusterRecord(), n, data_size());
        StepObserver observer;
        observer.self = &observation;
        observer.after_step = [](void *self) { observation_step(static_cast<ObservationLog *>(self)); };
        thread->SetObserver(observer);
    }

    run_to_end(thread.get(), options, start);
    if (kernel_error_seen) {
        std::lock_guard<std::mutex> lock(kernel_error_mutex);
        if (stop_box_caption == TDorvalThread::STALL_CAPTION)
            std::fprintf(stderr, "tolvane-batch: the simulation stopped: %s\n", stop_box_text.c_str());
        else
            std::fprintf(stderr, "tolvane-batch: the simulation stopped on a kernel error: %s: %s\n",
                         stop_box_caption.c_str(), stop_box_text.c_str());
        return finish(EXIT_RUN_FAILED);
    }

    auto result = std::make_unique<BatchResult>();
    collect_result(thread.get(), options, result.get());
    if (recorder) {
        // The thread is suspended: no step runs while the recorder finishes.
        if (!recorder_finish(recorder.get(), &error)) {
            std::fprintf(stderr, "tolvane-batch: %s\n", error.c_str());
            return EXIT_RUN_FAILED;
        }
        result->measured = options.measurements;
        result->measurements = recorder_measurements(recorder.get());
    }
    if (!options.observe.empty()) {
        // The thread is suspended: the log reads the final state.
        const std::string problem = write_output(&out.files[OUTPUT_OBSERVE], observation_finish(&observation));
        if (!problem.empty()) {
            std::fprintf(stderr, "tolvane-batch: cannot write --observe %s: %s\n", options.observe.c_str(),
                         problem.c_str());
            return EXIT_RUN_FAILED;
        }
    }
    result->wall_seconds = seconds_since(start);
    thread.reset();

    const std::string text = result_text(*result);
    bool output_on_stdout = false;
    for (const OutputFile &f : out.files) output_on_stdout = output_on_stdout || f.standard;
    std::FILE *text_stream = output_on_stdout ? stderr : stdout;
    std::string problem = finish_stream(text_stream, text);
    if (!problem.empty()) {
        std::fprintf(stderr, "tolvane-batch: cannot write the result text to the standard %s: %s\n",
                     text_stream == stdout ? "output" : "error", problem.c_str());
        return EXIT_RUN_FAILED;
    }
    if (!options.json.empty()) {
        OutputFile *json = &out.files[OUTPUT_JSON];
        problem = write_output(json, result_json(*result, options));
        if (!problem.empty()) {
            std::fprintf(stderr, "tolvane-batch: cannot write --json %s: %s%s\n", options.json.c_str(), problem.c_str(),
                         json->stream ? "" : " (an existing file is left as it was)");
            return EXIT_RUN_FAILED;
        }
    }
    // Every output is complete: all get their names together.
    OutputFile *const files[] = {&out.files[OUTPUT_JSON], &out.files[OUTPUT_VCD], &out.files[OUTPUT_OBSERVE]};
    problem = output_commit(files, OUTPUT_COUNT);
    if (!problem.empty()) {
        std::fprintf(stderr, "tolvane-batch: cannot write %s\n", problem.c_str());
        return EXIT_RUN_FAILED;
    }
    return finish(EXIT_COMPLETED);
}