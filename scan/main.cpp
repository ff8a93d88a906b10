// tolvane-scan: the fault-space scan of the cluster in the current
// directory (scan/scan.h), chunk by chunk on every core, into an SQLite
// file; or one chunk for a distributed run (tolvane-campaign scan).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scan/scan.h"
#include "scan/store.h"

namespace {

// Exit codes: 1 when planning fails for a reason not tied to an option, 2 for a bad option or a
// store that cannot be opened or prepared, 3 when running, writing or storing chunks fails.
// Workers exit with 0 or 3 of the same set.
enum ExitStatus { EXIT_DONE = 0, EXIT_CLUSTER = 1, EXIT_USAGE = 2, EXIT_FAILED = 3 };

// Filled by parse and read by main, which picks the mode in a fixed order: chunk, then plan, then
// import_chunk, then the full scan. So --plan together with --import 3 prints the plan and reads
// nothing from stdin.
struct Options {
    ScanSettings scan;
    std::string db = "scan.sqlite";
    uint32_t jobs = 0; // 0: every core
    // progress_given tells an explicit choice from the default, which main takes from whether
    // stderr is a terminal.
    bool progress = false, progress_given = false;
    // A negative number means the option was not given; take refuses negative values, so -1 cannot
    // come from the command line.
    int64_t chunk = -1;  // --chunk K: that chunk only, rows to --rows
    std::string rows = "-";
    int64_t import_chunk = -1; // --import K: rows of chunk K from stdin into --db
    bool plan = false;   // --plan: print the plan and the chunks still to run
};

const char *USAGE =
    "usage: tolvane-scan [options]\n"
    "Runs every single-bit fault of the target node's CNI areas and of the channels'\n"
    "frame CRCs at every instant of a window against the fault-free run of the\n"
    "cluster in the current directory, and stores each experiment's class.\n"
    "  --target N          the node whose CNI is hit (0)\n"
    "  --areas LIST        comma list of status, control, message, crc (all four)\n"
    "  --effect E          flip, set or clear (flip)\n"
    "  --from US           first instant, simulated microseconds (the first whole\n"
    "                      microsecond after every node first reached APPLICATION)\n"
    "  --to US             end of the window, excluded (--from + one cluster cycle)\n"
    "  --step US           microseconds between two instants (1)\n"
    "  --horizon R         TDMA rounds an experiment is watched (20)\n"
    "  --sample N          N experiments drawn at random instead of all (0 = all)\n"
    "  --seed S            seed of the sample's draw (1)\n"
    "  --chunk-size I      instants per chunk, at most 256 (40)\n"
    "  --no-prune          run every experiment (no merging of equal experiments)\n"
    "  --prune-check N     about N merged experiments also run whole, as a check (200)\n"
    "  --jobs N            processes (every core)\n"
    "  --db FILE           SQLite file of the results (scan.sqlite); a scan resumes\n"
    "                      there: chunks already stored are not run again\n"
    "  --progress, --no-progress\n"
    "                      progress on stderr (on when stderr is a terminal)\n"
    "  --plan              print the plan as JSON (with the chunks still to run) and exit\n"
    "  --chunk K --rows FILE\n"
    "                      run chunk K only and write its rows to FILE (- = stdout)\n"
    "  --import K          store the rows of chunk K read from stdin into --db\n"
    "  --version, -h/--help\n";

// Parses a decimal integer that must fill the whole text: "12" gives 12, "12x" fails. *value is
// written only on success.
bool whole(std::string_view text, int64_t *value)
{
    // strtoll on an empty string stops at the terminator and returns 0, so without this check
    // "--seed=" would pass as 0.
    if (text.empty()) return false;
    char *end = nullptr;
    // strtoll needs a terminating NUL, which a string_view does not promise.
    const std::string s(text);
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0') return false;
    *value = v;
    return true;
}

// Checks one option's value and stores it in *o. On a bad value it returns false with a message in
// *error that starts with the option and the value given. Options are applied in command-line
// order, so a repeated one overrides the earlier.
bool take(std::string_view name, std::string_view value, Options *o, std::string *error)
{
    const auto bad = [&](const std::string &why) {
        *error = "--" + std::string(name) + " " + std::string(value) + ": " + why;
        return false;
    };
    int64_t v = 0;
    ScanSettings &s = o->scan;
    if (name == "target") {
        // The range is checked on the 64-bit value, before the cast narrows it.
        if (!whole(value, &v) || v < 0 || v > 63) return bad("expected a node number 0..63");
        s.target = int32_t(v);
    } else if (name == "areas") {
        // The list replaces the default choice of areas instead of adding to it.
        for (bool &a : s.areas) a = false;
        size_t start = 0;
        const std::string list(value);
        while (start <= list.size()) {
            // find gives npos after the last comma, and min turns that into the end of the list.
            // For "status,crc": comma 6 gives "status", start 7; then the end, 10, gives "crc",
            // and start 11 ends the loop. In "crc," the loop runs once more at start 4 and refuses
            // the empty item.
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string item = list.substr(start, comma - start);
            if (item == "status") s.areas[AREA_STATUS] = true;
            else if (item == "control") s.areas[AREA_CONTROL] = true;
            else if (item == "message") s.areas[AREA_MESSAGE] = true;
            else if (item == "crc") s.areas[AREA_CRC] = true;
            else return bad("unknown area '" + item + "' (status, control, message, crc)");
            start = comma + 1;
        }
    } else if (name == "effect") {
        if (value == "flip") s.effect = EFFECT_FLIP;
        else if (value == "set") s.effect = EFFECT_SET;
        else if (value == "clear") s.effect = EFFECT_CLEAR;
        else return bad("expected flip, set or clear");
    } else if (name == "from" || name == "to") {
        if (!whole(value, &v) || v < 0) return bad("expected whole simulated microseconds >= 0");
        (name == "from" ? s.from_us : s.to_us) = v;
    } else if (name == "step") {
        if (!whole(value, &v) || v <= 0) return bad("the step must be a whole number of microseconds above 0");
        s.step_us = v;
    } else if (name == "horizon") {
        char *end = nullptr;
        const std::string text(value);
        const double h = std::strtod(text.c_str(), &end);
        // Written as !(h > 0.0) so that NaN is refused along with zero and negative numbers.
        // strtod also accepts "inf", which isfinite turns away.
        if (text.empty() || *end != '\0' || !(h > 0.0) || !std::isfinite(h))
            return bad("the horizon must be a number of TDMA rounds above 0");
        s.horizon_rounds = h;
    } else if (name == "sample") {
        if (!whole(value, &v) || v < 0) return bad("expected a number of experiments >= 0");
        s.sample = uint64_t(v);
    } else if (name == "seed") {
        if (!whole(value, &v) || v < 0) return bad("expected a whole number >= 0");
        s.seed = uint64_t(v);
    } else if (name == "chunk-size") {
        if (!whole(value, &v) || v <= 0 || v > 256) return bad("expected instants per chunk, 1..256");
        s.chunk_instants = uint32_t(v);
    } else if (name == "prune-check") {
        if (!whole(value, &v) || v < 0) return bad("expected a number of experiments >= 0");
        s.prune_check = uint64_t(v);
    } else if (name == "jobs") {
        if (!whole(value, &v) || v <= 0 || v > 4096) return bad("expected a number of processes, 1..4096");
        o->jobs = uint32_t(v);
    } else if (name == "db") {
        if (value.empty()) return bad("expected a file name");
        o->db = std::string(value);
    } else if (name == "chunk" || name == "import") {
        if (!whole(value, &v) || v < 0) return bad("expected a chunk number >= 0");
        (name == "chunk" ? o->chunk : o->import_chunk) = v;
    } else if (name == "rows") {
        o->rows = std::string(value);
    } else {
        *error = "unknown option --" + std::string(name);
        return false;
    }
    return true;
}

enum Parse { RUN, HELP, VERSION, FAIL };

// Walks the arguments once and stops at the first that decides the outcome: help, version or an
// error. "--help" after a bad option therefore still reports the bad option, while anything after
// "--help" is not looked at.
Parse parse(int argc, char **argv, Options *o, std::string *error)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return HELP;
        if (arg == "--version") return VERSION;
        if (arg.substr(0, 2) != "--") {
            *error = "unexpected argument '" + std::string(arg) + "'";
            return FAIL;
        }
        arg.remove_prefix(2);
        // Switches are compared before any '=' is split off, so "--progress=1" matches none of
        // them and ends as an unknown option.
        if (arg == "progress" || arg == "no-progress") {
            o->progress = arg == "progress";
            o->progress_given = true;
            continue;
        }
        if (arg == "no-prune") {
            o->scan.prune = false;
            continue;
        }
        if (arg == "plan") {
            o->plan = true;
            continue;
        }
        std::string_view name = arg, value;
        // Both "--jobs=4" and "--jobs 4" are accepted. Only the first '=' separates, so a file
        // name given with --db= may itself contain one.
        const size_t equals = arg.find('=');
        if (equals != std::string_view::npos) name = arg.substr(0, equals);
        // An option with a value must be listed here as well as handled in take: a name missing
        // here is refused before take sees it.
        static const char *const valued[] = {"target", "areas", "effect", "from",   "to",   "step",
                                             "horizon", "sample", "seed", "chunk-size", "prune-check",
                                             "jobs",   "db",     "chunk", "import", "rows"};
        bool known = false;
        for (const char *v : valued) known = known || name == v;
        if (!known) {
            *error = "unknown option --" + std::string(name);
            return FAIL;
        }
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else {
            // The name is checked first, so a misspelt last option is reported as unknown and not
            // as lacking a value.
            if (i + 1 >= argc) {
                *error = "option --" + std::string(name) + " needs a value";
                return FAIL;
            }
            // The next argument is taken whatever it looks like: "--target -1" reaches the range
            // check in take and is not read as another option.
            value = argv[++i];
        }
        if (!take(name, value, o, error)) return FAIL;
    }
    return RUN;
}

// What defines the fault space and its classes: a resumed scan must match.
std::vector<std::pair<std::string, std::string>> settings_list(const ScanSettings &s, const ScanPlan &p)
{
    // Joined in index order, not in the order typed, so "crc,status" and "status,crc" give the
    // same text.
    std::string areas;
    for (int a = 0; a < 4; ++a)
        if (s.areas[a]) areas += (areas.empty() ? "" : ",") + std::string(area_name(ScanArea(a)));
    static const char *const effects[] = {"clear", "set", "flip"};
    char horizon[64];
    // 17 significant digits are enough to tell any two doubles apart, so equal horizons give equal
    // text and different ones do not.
    std::snprintf(horizon, sizeof horizon, "%.17g", s.horizon_rounds);
    // The window comes from the plan and not from the options. The prune entry is "merge" only
    // when pruning is on and nothing is sampled, so with --sample 100 the --no-prune switch makes
    // no difference here. The number of jobs is left out, so a scan can be resumed with another
    // one.
    return {{"target", std::to_string(s.target)},
            {"areas", areas},
            {"effect", effects[s.effect]},
            {"from_us", std::to_string(p.from_us)},
            {"to_us", std::to_string(p.to_us)},
            {"step_us", std::to_string(p.step_us)},
            {"horizon_rounds", horizon},
            {"sample", std::to_string(s.sample)},
            {"seed", std::to_string(s.seed)},
            {"chunk_instants", std::to_string(s.chunk_instants)},
            {"prune", s.prune && s.sample == 0 ? "merge" : "none"},
            {"prune_check", std::to_string(s.prune_check)},
            {"nodes", std::to_string(p.nodes)},
            {"data_size", std::to_string(p.data_size)},
            {"startup_us", std::to_string(p.startup_us)},
            {"cycle_us", std::to_string(p.cycle_us)},
            {"round_us", std::to_string(p.round_us)},
            {"space", std::to_string(p.space)},
            {"experiments", std::to_string(p.experiments.size())}};
}

// Repeats write until everything is out, since one call may accept only a part: if 6 of 10 bytes
// go first, the next call starts at byte 6 with 4 left. False means the data may have been written
// in part.
bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The counterpart of write_all. It also returns false at the end of input, which is how the loops
// in worker and run_all learn that the other side of the pipe is closed.
bool read_exact(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

using Clock = std::chrono::steady_clock;
// Seconds elapsed since t, on the steady clock, so a change of the system time does not distort
// them.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Worker: chunk numbers from `tasks`, each chunk's rows into a file beside
// the database, its number (and the seconds it took) to `done`.
[[noreturn]] void worker(const Options &o, const ScanPlan &plan, int tasks, int done)
{
    uint32_t chunk = 0;
    // Workers share the task pipe and each takes its next number when it is free, so a slow chunk
    // holds up only its own worker. The loop ends when every write end of the pipe is closed.
    while (read_exact(tasks, &chunk, sizeof chunk)) {
        const auto start = Clock::now();
        const std::vector<ScanRow> rows = run_chunk(o.scan, plan, chunk);
        const std::string path = o.db + ".chunk-" + std::to_string(chunk);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        const std::string text = rows_text(rows);
        // fclose is part of the test because buffered data may fail to reach the disk only there.
        // The file must be complete and closed before the report goes out, since the parent opens
        // it as soon as the report arrives.
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "tolvane-scan: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            _exit(EXIT_FAILED);
        }
        const double seconds = since(start);
        // Sent as raw bytes, so its fields must match the struct that run_all reads into.
        struct {
            uint32_t chunk;
            double seconds;
        } report{chunk, seconds};
        // The workers share one result pipe. A report is far below the size up to which a pipe
        // write is atomic, so reports do not mix.
        if (!write_all(done, &report, sizeof report)) _exit(EXIT_FAILED);
    }
    // _exit and not exit: a forked child must not run the exit handlers or flush the stdio buffers
    // it inherited from the parent.
    _exit(EXIT_DONE);
}

// Returns the whole file as text. A file that cannot be opened gives an empty string, the same as
// an empty file, so the caller has to judge the content.
std::string read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::string text;
    if (f == nullptr) return text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Runs the chunks the store does not hold yet. Forked workers compute them and leave the rows in
// files; this process alone writes to the database, one chunk for each report. Stored chunks stay
// stored when a later one fails, which is what makes a rerun resume.
int run_all(const Options &o, const ScanPlan &plan, ScanStore *store)
{
    const std::vector<uint32_t> done_list = store_done_chunks(store);
    const std::set<uint32_t> done(done_list.begin(), done_list.end());
    std::vector<uint32_t> pending;
    uint64_t pending_experiments = 0;
    for (uint32_t c = 0; c < plan.chunk_first.size(); ++c)
        if (done.count(c) == 0) {
            pending.push_back(c);
            // chunk_first holds the index of each chunk's first experiment, so a chunk ends where
            // the next begins and the last one at the end of the list. With firsts 0, 40, 80 and
            // 100 experiments, chunk 2 has 100 - 80 = 20.
            const uint32_t end = c + 1 < plan.chunk_first.size() ? plan.chunk_first[c + 1] : uint32_t(plan.experiments.size());
            pending_experiments += end - plan.chunk_first[c];
        }
    if (pending.empty()) {
        std::fprintf(stderr, "tolvane-scan: %s holds every chunk already (%zu)\n", o.db.c_str(), plan.chunk_first.size());
        return EXIT_DONE;
    }
    // hardware_concurrency may return 0 when the number is unknown; at least one worker is needed.
    uint32_t jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    // More workers than chunks would have nothing to do: 8 jobs for 3 pending chunks start 3
    // processes.
    jobs = std::min<uint32_t>(jobs, uint32_t(pending.size()));
    int tasks[2], results[2];
    if (pipe(tasks) != 0 || pipe(results) != 0) {
        std::perror("tolvane-scan: pipe");
        return EXIT_FAILED;
    }
    std::vector<pid_t> workers;
    // Empties the stdio buffers so that no child starts with a copy of output still waiting in
    // them.
    std::fflush(nullptr);
    // Every fork is done before the feeder thread exists, because a child gets only the thread
    // that called fork, while a lock held by another would stay locked in it.
    for (uint32_t j = 0; j < jobs; ++j) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("tolvane-scan: fork");
            return EXIT_FAILED;
        }
        if (pid == 0) {
            // A child that kept this write end open would hold the task pipe open itself, and its
            // read would never see the end after the last chunk.
            close(tasks[1]);
            close(results[0]);
            store->db = nullptr; // the parent's connection is not the child's to use
            worker(o, plan, tasks[0], results[1]);
        }
        workers.push_back(pid);
    }
    close(tasks[0]);
    // With the parent's copy closed, only workers hold the write end, so the read below ends once
    // they have all exited instead of waiting forever.
    close(results[1]);
    // The chunk numbers go into the pipe from a thread of their own, so
    // that a long list cannot block the collection of results.
    std::thread feeder([&] {
        for (uint32_t c : pending)
            if (!write_all(tasks[1], &c, sizeof c)) break;
        // Closing the last write end is the workers' signal to stop: they take the numbers still
        // in the pipe and then exit.
        close(tasks[1]);
    });
    const auto start = Clock::now();
    uint64_t finished_experiments = 0;
    size_t finished = 0;
    int status = EXIT_DONE;
    // Same fields in the same order as the report that worker sends.
    struct {
        uint32_t chunk;
        double seconds;
    } report{};
    // Reports arrive in the order chunks finish, not in chunk order. The loop ends when all
    // pending chunks are stored or when no worker is left to report.
    while (finished < pending.size() && read_exact(results[0], &report, sizeof report)) {
        const std::string path = o.db + ".chunk-" + std::to_string(report.chunk);
        std::vector<ScanRow> rows;
        std::string error;
        if (!parse_rows(read_file(path), &rows, &error) || !store_chunk(store, report.chunk, rows, report.seconds, &error)) {
            std::fprintf(stderr, "tolvane-scan: chunk %u: %s\n", report.chunk, error.c_str());
            status = EXIT_FAILED;
            break;
        }
        // Removed only after the chunk is stored; if parsing or storing fails, the file stays
        // beside the database.
        std::remove(path.c_str());
        ++finished;
        const uint32_t c = report.chunk;
        const uint32_t end = c + 1 < plan.chunk_first.size() ? plan.chunk_first[c + 1] : uint32_t(plan.experiments.size());
        finished_experiments += end - plan.chunk_first[c];
        if (o.progress) {
            const double wall = since(start);
            // Assumes the remaining experiments take as long on average as those done in this run.
            // With 200 of 1000 finished after 50 s: 50 / 200 * 800 = 200 s left. Chunks stored by
            // earlier runs count on neither side.
            const double left = wall / double(finished_experiments) * double(pending_experiments - finished_experiments);
            std::fprintf(stderr, "\rtolvane-scan: chunk %zu/%zu, %llu/%llu experiments, %.0f s, about %.0f s left   ",
                         finished, pending.size(), static_cast<unsigned long long>(finished_experiments),
                         static_cast<unsigned long long>(pending_experiments), wall, left);
            std::fflush(stderr);
        }
    }
    if (o.progress) std::fprintf(stderr, "\n");
    // Status is still EXIT_DONE only if no chunk failed above, so this reports just the case where
    // the result pipe ended early and does not add a second message to a storing error.
    if (finished < pending.size() && status == EXIT_DONE) {
        std::fprintf(stderr, "tolvane-scan: a worker stopped early; %zu of %zu chunks stored (run again to resume)\n",
                     finished, pending.size());
        status = EXIT_FAILED;
    }
    // After a failure the remaining workers are told to stop instead of finishing chunks nobody
    // will collect. Each pid stays reserved until waitpid reaps it, so the signal cannot reach an
    // unrelated process.
    for (pid_t pid : workers) {
        if (status != EXIT_DONE) kill(pid, SIGTERM);
        int ignored = 0;
        waitpid(pid, &ignored, 0);
    }
    // The feeder uses pending and tasks by reference, and destroying a thread that was not joined
    // would terminate the program, so it must end before this function returns.
    feeder.join();
    close(results[0]);
    return status;
}

} // namespace

// Parses the options and makes the plan first, since every mode needs it. --chunk then returns
// without opening the database; the other modes share one opened store, which is closed on the way
// out.
int main(int argc, char **argv)
{
    Options o;
    std::string error;
    switch (parse(argc, argv, &o, &error)) {
    case HELP: std::fputs(USAGE, stdout); return EXIT_DONE;
    case VERSION: std::puts("tolvane-scan " TOLVANE_VERSION); return EXIT_DONE;
    case FAIL: std::fprintf(stderr, "tolvane-scan: %s (--help for usage)\n", error.c_str()); return EXIT_USAGE;
    case RUN: break;
    }
    if (!o.progress_given) o.progress = isatty(STDERR_FILENO) != 0;

    ScanPlan plan;
    if (!plan_scan(o.scan, &plan, &error)) {
        std::fprintf(stderr, "tolvane-scan: %s; nothing was run\n", error.c_str());
        // The prefix of the message decides the code: text starting with "--" counts as a wrong
        // option, anything else as a problem with the cluster. A change to the messages of
        // plan_scan can therefore change the exit status.
        return error.rfind("--", 0) == 0 ? EXIT_USAGE : EXIT_CLUSTER;
    }
    if (o.chunk >= 0) {
        // Compared in 64 bits before the number is cast to uint32_t, so a huge value cannot wrap
        // round to a valid chunk.
        if (uint64_t(o.chunk) >= plan.chunk_first.size()) {
            std::fprintf(stderr, "tolvane-scan: --chunk %lld: the plan has %zu chunks (0..%zu)\n",
                         static_cast<long long>(o.chunk), plan.chunk_first.size(), plan.chunk_first.size() - 1);
            return EXIT_USAGE;
        }
        const std::string text = rows_text(run_chunk(o.scan, plan, uint32_t(o.chunk)));
        std::FILE *f = o.rows == "-" ? stdout : std::fopen(o.rows.c_str(), "wb");
        // The tests run in order and stop at the first failure. The flush brings out write errors
        // that fwrite only buffered; stdout is flushed but not closed, since it was not opened
        // here.
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 ||
            (f != stdout && std::fclose(f) != 0)) {
            std::fprintf(stderr, "tolvane-scan: cannot write --rows %s: %s\n", o.rows.c_str(), std::strerror(errno));
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    }

    ScanStore store;
    // The settings go along so that the store can be matched with this scan. --plan and --import
    // pass through here too, so they also need a database that opens and fits.
    if (!store_open(&store, o.db, &error) || !store_prepare(&store, settings_list(o.scan, plan), plan, &error)) {
        std::fprintf(stderr, "tolvane-scan: %s; nothing was run\n", error.c_str());
        store_close(&store);
        return EXIT_USAGE;
    }
    int status = EXIT_DONE;
    if (o.plan) {
        const std::vector<uint32_t> done_list = store_done_chunks(&store);
        const std::set<uint32_t> done(done_list.begin(), done_list.end());
        // Chunk numbers joined for the JSON array: if only 2 and 5 are missing this is "2, 5", and
        // if none are, it stays empty and prints as [].
        std::string pending;
        for (uint32_t c = 0; c < plan.chunk_first.size(); ++c)
            if (done.count(c) == 0) pending += (pending.empty() ? "" : ", ") + std::to_string(c);
        std::printf("{\"space\": %llu, \"experiments\": %zu, \"sites\": %zu, \"instants\": %zu, \"chunks\": %zu, "
                    "\"from_us\": %lld, \"to_us\": %lld, \"startup_us\": %.17g, \"cycle_us\": %lld, \"pending\": [%s]}\n",
                    static_cast<unsigned long long>(plan.space), plan.experiments.size(), plan.sites.size(),
                    plan.instants.size(), plan.chunk_first.size(), static_cast<long long>(plan.from_us),
                    static_cast<long long>(plan.to_us), plan.startup_us, static_cast<long long>(plan.cycle_us),
                    pending.c_str());
    } else if (o.import_chunk >= 0) {
        // Reads stdin to its end before anything is parsed or stored.
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::vector<ScanRow> rows;
        // The number is checked before the rows are parsed, so a chunk outside the plan is a usage
        // error whatever came in on stdin. An imported chunk is stored with 0.0 seconds, because
        // its running time is not known here.
        if (uint64_t(o.import_chunk) >= plan.chunk_first.size()) {
            std::fprintf(stderr, "tolvane-scan: --import %lld: the plan has %zu chunks\n",
                         static_cast<long long>(o.import_chunk), plan.chunk_first.size());
            status = EXIT_USAGE;
        } else if (!parse_rows(text, &rows, &error) || !store_chunk(&store, uint32_t(o.import_chunk), rows, 0.0, &error)) {
            std::fprintf(stderr, "tolvane-scan: --import %lld: %s\n", static_cast<long long>(o.import_chunk), error.c_str());
            status = EXIT_FAILED;
        }
    } else {
        status = run_all(o, plan, &store);
    }
    // Reached by all three store modes, whether they succeeded or not, so a failed import or scan
    // closes the database as well.
    store_close(&store);
    return status;
}
