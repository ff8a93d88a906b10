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
};

// Scans the text of a configuration file (see above).
Configuration parse_configuration(const char *text, size_t size);

// The number at `p` (no blanks skipped) as the C library's "%lf" takes it
// in the "C" locale: optional sign, decimal or exponent form, inf, nan;
// '.' is the separator. Returns the end of the number, or `p` when there is
// none (then *value is unchanged). Overflow gives HUGE_VAL, underflow 0.
const char *scan_number(const char *p, const char *end, double *value);

// Reads "tolvaneconf.txt" into the module's values; every call starts from
// the defaults (0, 0), so a missing file leaves 0 and 0.
void read_configuration();

// The node count when it lies in 0..64, else 0.
uint32_t node_count();
// The data size when it lies in 0..4294967295, else 0.
uint32_t data_size();
// The values as read (for the refusal message).
double configured_node_count();
double configured_data_size();
// True when both values lie in their ranges.
bool configuration_usable();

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
    ASSEMBLY_MEDL = 1,          // a MEDL file could not be loaded, is not usable, or its
                                // host messages do not fit into the CNI
    ASSEMBLY_DRIFT = 2,         // "clkdrift.txt" missing, short, or holding a non-number
    ASSEMBLY_CONFIGURATION = 3, // "tolvaneconf.txt" gives a node count outside 0..64 or a
                                // data size outside the unsigned 32-bit range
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
