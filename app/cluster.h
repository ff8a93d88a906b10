// The configuration reader and the cluster assembly.
//
// Configuration. `read_configuration` reads "tolvaneconf.txt" in the working
// directory once per program (the window's creation, tolvane-batch's start):
// entries of a key token and a number, separated by white space, keys
// compared ignoring letter case; "node_count" and "data_size" are taken
// (truncated toward zero), "slot_granularity", "tdma_rounds",
// "ifg_duration", "frame_layout" and every other key are ignored, a later
// entry wins. A token that is not followed by a number is skipped and the
// scan goes on at the next token. Without the file (or without a key) the
// value is 0. Numbers are read with '.' as the decimal separator whatever
// the locale.
//
// Range. The cluster record has room for 64 nodes, so a node count outside
// 0..64 (and a data size outside the unsigned 32-bit range, or a value that
// is not a number) is kept only as read (`configured_node_count`,
// `configured_data_size`): `node_count()` / `data_size()` then give 0 and
// `assemble_cluster` refuses the configuration with ASSEMBLY_CONFIGURATION.
//
// Assembly. `assemble_cluster` builds one simulation run in the kernel
// (after sim_init, on the thread that owns the kernel, before any step):
// the CNI access hooks, the two channels "CH1" and "CH2", controllers
// "CONT%02d" (with their bus guardian, timer and watchdog processes),
// hosts "HOST%02d", the "Fault Injector", the channels' wiring, each
// controller's clock drift from "clkdrift.txt" and its MEDL from
// "medl%02d.txt", then the initial calendar: the bus guardians of nodes
// 0..N-1 at time 0 (planned when their controllers are made), the hosts of
// nodes 0..N-1 at time 0, the fault injector at 1000.0. Ties keep FIFO
// order, so the first steps run exactly in that order.
//
// A failed assembly leaves the kernel as it stood when the failure was
// found (nodes after the failing one are neither connected nor loaded);
// its owner tears the kernel down (`sim_cleanup`). The report names the
// file at fault and why.
#pragma once

#include <cstdint>
#include <string>

#include "app/hostapp.h"
#include "fi/faulteval.h"
#include "ttpc/medl.h"

struct Controller;
struct Channel;
struct FaultInjector;
struct TargetEntry;

constexpr const char CONFIGURATION_FILE[] = "tolvaneconf.txt";
constexpr const char DRIFT_FILE[] = "clkdrift.txt";

// ---- configuration -------------------------------------------------------------
struct Configuration {
    double node_count; // as read, truncated toward zero; 0 without the key
    double data_size;  // the same
    bool node_count_given = false; // an entry set the node count
};

// Scans the text of a configuration file (see above): entries read as the
// C library reads them with "%s %lf\n", until the end of the text.
Configuration parse_configuration(const char *text, size_t size);

// One "%lf" conversion at *cursor, by its rules in the "C" locale: white
// space skipped; an optional sign; then "nan", "inf" or "infinity" (any
// letter case), or "0x" with hexadecimal digits, a point and a 'p'
// exponent, or decimal digits with a point and an 'e' exponent. The
// longest such item is consumed, also when it is no number ("--4" takes
// the first '-', "0x" both characters, "infin" all five) or holds more
// than its number ("1e+" is 1); the value is the C library's conversion of
// the item (overflow gives HUGE_VAL, underflow 0 or a subnormal). Returns
// whether a number was converted; *cursor is always moved past what was
// consumed, *value set only on success.
bool scan_number(const char **cursor, const char *end, double *value);

// Reads "tolvaneconf.txt" into the module's values; every call starts from
// the defaults (0, 0), so a missing file leaves 0 and 0.
void read_configuration();

// How the last read_configuration found the file. The window starts with
// whatever it found; tolvane-batch refuses to run without a usable file.
enum ConfigurationSource : int {
    CONFIGURATION_FROM_FILE = 0,  // read, and it sets the node count
    CONFIGURATION_MISSING = 1,    // no such file
    CONFIGURATION_UNREADABLE = 2, // cannot be opened or read (permissions, a directory, ...)
    CONFIGURATION_NO_NODE_COUNT = 3, // read, but no entry sets the node count (an empty file)
};
ConfigurationSource configuration_source();
// "" for CONFIGURATION_FROM_FILE, otherwise the file name and why, e.g.
// "tolvaneconf.txt: the file cannot be read: Is a directory".
std::string configuration_problem();

// The node count when it lies in 0..64, else 0.
uint32_t node_count();
// The data size when it lies in 0..4294967295, else 0.
uint32_t data_size();
// The values as read (for the refusal message).
double configured_node_count();
double configured_data_size();
// True when both values lie in their ranges.
bool configuration_usable();

// ---- whole files -------------------------------------------------------------------
// Appends the whole input file `name` to `text` (a regular file of at most
// INPUT_FILE_LIMIT bytes, opened without waiting on a FIFO:
// platform/input_file.h). "" when read; else why not: "the file cannot be
// opened: No such file or directory", "the file cannot be read: Is a
// directory", "the file cannot be read: it is a FIFO, not a regular file",
// ... `missing` (may be null) is set when the file does not exist.
std::string read_whole_file(const char *name, std::string *text, bool *missing = nullptr);

// ---- the drift file ------------------------------------------------------------------
// A node's drift scales its oscillator by 1 + drift. At -1 or below the
// clock stands or runs backwards (delays become infinite, negative or NaN),
// and far above 0 every delay of the node shrinks toward nothing: the work
// per simulated second grows with 1 + drift (a watchdog step every
// 3.28 ms / (1 + drift)), and at 1e6 a four-node cluster needs about 3e8
// steps per simulated second, so time creeps. Up to 1000 a one-macrotick
// delay (1 / 1001 us) still moves the time of a run of 1000 hours.
constexpr double DRIFT_LOW = -1.0;    // excluded
constexpr double DRIFT_HIGH = 1000.0; // included
constexpr const char DRIFT_RANGE_TEXT[] =
    "-1 < drift <= 1000 (the node's clock must run forward, at most 1001 times as fast as simulated time)";
bool drift_usable(double drift);

enum DriftRead : int { DRIFT_READ = 0, DRIFT_END, DRIFT_NOT_A_NUMBER, DRIFT_OUT_OF_RANGE };

// "clkdrift.txt" read whole; `next` takes its "%lf\n" items one by one.
struct DriftFile {
    std::string text;
    size_t position = 0;
    // The next drift. DRIFT_NOT_A_NUMBER and DRIFT_OUT_OF_RANGE set
    // `report` to a line naming the file, the line and the text read.
    DriftRead next(double *drift, std::string *report);
};

// ---- the cluster record ----------------------------------------------------------
constexpr int CLUSTER_CHANNELS = 2;

// One simulation run. Value-initialise it (Cluster{} or new Cluster()):
// the assembly expects every field 0.
struct Cluster {
    Controller *controllers[MAX_SRU_COUNT]; // node i at index i; the first node_count() used
    HostRecord hosts[MAX_SRU_COUNT];        // node i's host
    Channel *channels[CLUSTER_CHANNELS];    // 0 "CH1", 1 "CH2"
    FaultInjector *fault_injector;          // "Fault Injector"
    FaultResults fault_results;             // the fault evaluation's counters
};

enum AssemblyResult : int {
    ASSEMBLY_BUILT = 0,
    ASSEMBLY_MEDL = 1,          // a MEDL file could not be loaded, is not usable, its N-frames
                                // carry another data size than data_size, or its host
                                // messages do not fit into the CNI
    ASSEMBLY_DRIFT = 2,         // "clkdrift.txt" missing, short, holding a non-number, or
                                // a drift outside DRIFT_LOW < drift <= DRIFT_HIGH
    ASSEMBLY_CONFIGURATION = 3, // "tolvaneconf.txt" gives a node count outside 0..64 or above
                                // the schedule's nodes, or a data size outside the unsigned
                                // 32-bit range
};

// Builds the cluster into `cluster` (value-initialised) with node_count()
// nodes. Returns an AssemblyResult; on failure `report` (may be null)
// receives one line without line end naming the file and the reason, e.g.
// "medl02.txt: the file cannot be opened".
int assemble_cluster(Cluster *cluster, std::string *report = nullptr);

// "CONT%02d" and "HOST%02d" (node 0..63): texts that live as long as the
// program.
const char *controller_name(uint32_t node);
const char *host_name(uint32_t node);

// The injector's burst hook: argument is the Cluster. Feeds record_burst
// with node_count().
void cluster_burst_hook(FaultInjector *injector, void *argument);

// Binds the target table (fi/targets.h) to `node`'s CNI image and to the
// frame records of "CH1" and "CH2". A node outside 0..node_count()-1 binds
// no CNI (its entries then change nothing).
void bind_cluster_targets(TargetEntry *table, Cluster *cluster, int32_t node);
