// tolvane-batch: one simulation run of the cluster in the current
// directory, without a window. It drives the same emulation thread as the
// window and reads only its snapshot and, once the thread has stopped, the
// cluster record.
#include <sys/stat.h>
#include <unistd.h>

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

constexpr uint32_t POLL_MS = 20;
constexpr double MICROSECONDS_PER_SECOND = 1e6;
constexpr double PROGRESS_INTERVAL_S = 0.25;

// Kernel errors and stalled time reach the error-box service on the
// stepping thread; the run is stopped by the main thread.
std::mutex kernel_error_mutex;
std::string stop_box_caption, stop_box_text;
std::atomic<bool> kernel_error_seen{false};

void record_kernel_error(const std::string &caption, const std::string &text)
{
    std::lock_guard<std::mutex> lock(kernel_error_mutex);
    if (kernel_error_seen.exchange(true)) return;
    stop_box_caption = caption;
    stop_box_text = text;
    for (char &c : stop_box_text)
        if (c == '\n') c = ' ';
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

// ---- output files ----------------------------------------------------------------------
// The JSON file is written to a temporary file beside it and renamed into
// place once it is complete, so a run that fails, or is killed, leaves an
// existing file as it was.

std::string reason() { return std::strerror(errno); }

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new empty file in `path`'s directory; -1 (errno set) when none can be made.
int create_beside(const std::string &path, std::string *temporary)
{
    std::string pattern = directory_of(path) + "/.tolvane-batch-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) *temporary = pattern;
    return fd;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why an output (the JSON, the waveform) must not or cannot go to `path`;
// "" when it can. Checked before the run, so that no run is wasted.
std::string output_target_problem(const std::string &path, uint32_t nodes, const std::string &scenario)
{
    struct stat target {};
    if (stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode)) return "it is a directory";
        std::vector<std::string> inputs = {CONFIGURATION_FILE, DRIFT_FILE};
        if (!scenario.empty()) inputs.push_back(scenario);
        for (uint32_t i = 0; i < nodes; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "medl%02u.txt", i);
            inputs.push_back(name);
        }
        for (const std::string &input : inputs) {
            struct stat other {};
            if (stat(input.c_str(), &other) == 0 && same_file(target, other))
                return "it is " + input + ", one of the run's own input files";
        }
    }
    std::string temporary;
    const int fd = create_beside(path, &temporary);
    if (fd < 0) return "no file can be made in " + directory_of(path) + ": " + reason();
    close(fd);
    unlink(temporary.c_str());
    return "";
}

// Every byte written, flushed and closed without error; else the reason.
std::string finish_stream(std::FILE *stream, const std::string &text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0 || !written || std::ferror(stream)) return reason();
    return "";
}

std::string write_json_file(const std::string &json, const std::string &path)
{
    std::string temporary;
    const int fd = create_beside(path, &temporary);
    if (fd < 0) return reason();
    // The permissions a new file gets, or those of the file it replaces.
    struct stat target {};
    mode_t mode = 0;
    if (stat(path.c_str(), &target) == 0) {
        mode = target.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::FILE *file = fdopen(fd, "wb");
    std::string problem;
    if (file == nullptr) {
        problem = reason();
        close(fd);
    } else {
        problem = finish_stream(file, json);
        if (problem.empty() && (fchmod(fd, mode) != 0 || fsync(fd) != 0)) problem = reason();
        if (std::fclose(file) != 0 && problem.empty()) problem = reason();
    }
    if (problem.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) problem = reason();
    if (!problem.empty()) unlink(temporary.c_str());
    return problem;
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

    const bool json_file = !options.json.empty() && options.json != "-";
    const std::pair<const char *, const std::string *> outputs[] = {
        {"json", json_file ? &options.json : nullptr},
        {"vcd", options.vcd.empty() ? nullptr : &options.vcd},
        {"observe", options.observe.empty() ? nullptr : &options.observe}};
    for (const auto &[option, path] : outputs) {
        if (path == nullptr) continue;
        std::string problem = output_target_problem(*path, n, options.scenario);
        if (problem.empty() && path == &options.vcd && json_file) {
            struct stat a {}, b {};
            const bool same = options.json == options.vcd || (stat(options.json.c_str(), &a) == 0 &&
                                                              stat(options.vcd.c_str(), &b) == 0 && same_file(a, b));
            if (same) problem = "it is also the --json file";
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "tolvane-batch: cannot write --%s %s: %s\n", option, path->c_str(), problem.c_str());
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
        const std::string problem = write_json_file(observation_finish(&observation), options.observe);
        if (!problem.empty()) {
            std::fprintf(stderr, "tolvane-batch: cannot write --observe %s: %s\n", options.observe.c_str(),
                         problem.c_str());
            return EXIT_RUN_FAILED;
        }
    }
    result->wall_seconds = seconds_since(start);
    thread.reset();

    const std::string text = result_text(*result);
    std::FILE *text_stream = options.json == "-" ? stderr : stdout;
    std::string problem = finish_stream(text_stream, text);
    if (!problem.empty()) {
        std::fprintf(stderr, "tolvane-batch: cannot write the result text to the standard %s: %s\n",
                     text_stream == stdout ? "output" : "error", problem.c_str());
        return EXIT_RUN_FAILED;
    }
    if (options.json.empty()) return finish(EXIT_COMPLETED);
    const std::string json = result_json(*result, options);
    problem = json_file ? write_json_file(json, options.json) : finish_stream(stdout, json);
    if (!problem.empty()) {
        std::fprintf(stderr, "tolvane-batch: cannot write --json %s: %s%s\n", options.json.c_str(), problem.c_str(),
                     json_file ? " (an existing file is left as it was)" : "");
        return EXIT_RUN_FAILED;
    }
    return finish(EXIT_COMPLETED);
}
