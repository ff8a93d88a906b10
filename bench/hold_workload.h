// The hold-loop workload that the kernel and each of its peers run, and the
// frame every one of those programs shares.
//
// P processes, all started at time 0 in index order, each an endless loop of
// hold(d): either the constant d = 500, or d = 1 + ((x >> 33) mod 999) from a
// per-process 64-bit LCG x (seeded with the process index + 1, stepped before
// every draw). Every delay is a whole number of microseconds, so that sums of
// them stay exact in a double, in picoseconds and in nanosecond ticks, and
// every simulator holds exactly the same times.
//
// Every program is called as
//
//   NAME const|rand P CHECK_EVENTS MIN_SECONDS
//
// and first runs CHECK_EVENTS events (which also warms it up), printing
//
//   const P=10 event=200000 time=9999500 order=0123456789abcdef
//
// the time of the last of them and a hash of the order in which the processes
// ran (an FNV-1a over their indices; simulators without first-in-first-out
// order among equal times give another one). It then runs on for at least
// MIN_SECONDS of processor time, checking the clock every 2^16 events, and
// prints the rate over that stretch:
//
//   const P=10 events/s=12345678
//
// Processor time rather than wall time: on a shared machine the wall clock
// also counts the time the program waits for a processor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace hold_workload {

constexpr uint32_t CONST_DELAY = 500; // microseconds

inline uint64_t seed_of(int process) { return static_cast<uint64_t>(process) + 1; }

// Next random delay in whole microseconds, 1..999.
inline uint32_t next_random_delay(uint64_t &x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return 1u + static_cast<uint32_t>((x >> 33) % 999u);
}

struct Run {
    const char *workload; // "const" or "rand"
    bool random;
    int processes;
    uint64_t check_events;
    double min_seconds;
};

// Reads the command line into `run`; prints the usage and returns false when
// it does not fit.
inline bool parse(int argc, char **argv, Run &run) {
    if (argc == 5 && (std::strcmp(argv[1], "const") == 0 || std::strcmp(argv[1], "rand") == 0)) {
        run.workload = argv[1];
        run.random = argv[1][0] == 'r';
        run.processes = std::atoi(argv[2]);
        run.check_events = std::strtoull(argv[3], nullptr, 10);
        run.min_seconds = std::atof(argv[4]);
        if (run.processes > 0 && run.check_events > 0) return true;
    }
    std::fprintf(stderr, "usage: %s const|rand P CHECK_EVENTS MIN_SECONDS\n", argv[0]);
    return false;
}

inline uint32_t next_delay(const Run &run, uint64_t &x) { return run.random ? next_random_delay(x) : CONST_DELAY; }

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The check stretch: one `note` per event, in the order the events run.
struct Check {
    uint64_t events = 0;
    double last_time = 0.0; // microseconds
    uint64_t order = 14695981039346656037ull;

    void note(int process, double time) {
        ++events;
        last_time = time;
        order = (order ^ static_cast<uint64_t>(process)) * 1099511628211ull;
    }
    void print(const Run &run) const {
        std::printf("%s P=%d event=%llu time=%.0f order=%016llx\n", run.workload, run.processes,
                    static_cast<unsigned long long>(events), last_time, static_cast<unsigned long long>(order));
    }
};

// The timed stretch: `over(n)` after the n-th event of it says whether it has
// lasted long enough.
struct Timer {
    double start = cpu_seconds();
    double seconds = 0.0;
    uint64_t events = 0;

    bool over(const Run &run, uint64_t n) {
        if ((n & 0xffffu) != 0) return false;
        seconds = cpu_seconds() - start;
        events = n;
        return seconds >= run.min_seconds;
    }
    void print(const Run &run) const {
        std::printf("%s P=%d events/s=%.0f\n", run.workload, run.processes, static_cast<double>(events) / seconds);
    }
};

} // namespace hold_workload
