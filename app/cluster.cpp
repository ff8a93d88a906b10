// The cluster assembly of the cluster module (app/cluster.h).
#include "app/cluster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "fi/sl1fault.h"
#include "fi/targets.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sl1func.h"

namespace {

constexpr double HOST_START_DELAY = 0.0;
constexpr double FAULT_INJECTOR_START = 1000.0; // fault injection starts 1 ms after the start
constexpr int NAME_BUFFER = 7;                  // "CONT63" / "HOST63" and the terminator

using NameTable = std::array<std::array<char, NAME_BUFFER>, MAX_SRU_COUNT>;

// Runs at compile time, so the tables need no start-up code and no initialisation order. The two
// digits are computed by hand: i = 7 gives '0' and '7', i = 63 gives '6' and '3'. An index above
// 99 would no longer yield a digit in the tens place.
constexpr NameTable make_names(char a, char b, char c, char d)
{
    NameTable names{};
    for (int i = 0; i < MAX_SRU_COUNT; ++i)
        names[i] = {a, b, c, d, char('0' + i / 10), char('0' + i % 10), '\0'};
    return names;
}

// The process records keep pointers to these names, so they live as long
// as the program, whatever cluster is built or torn down.
constexpr NameTable controller_names = make_names('C', 'O', 'N', 'T');
constexpr NameTable host_names = make_names('H', 'O', 'S', 'T');

// The number is padded to two digits, so node 2 reads "medl02.txt". Even a ten-digit node number
// needs only 19 characters with the terminator, so the buffer cannot truncate the name.
std::string medl_file_name(uint32_t node)
{
    char name[24];
    std::snprintf(name, sizeof name, "medl%02u.txt", node);
    return name;
}

// "%.15g" prints a whole number without a decimal part, where std::to_string would add six zeros:
// 65.0 becomes "65". It also copes with the values a refusal has to show, such as a NaN or an
// infinity.
std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The switch has no default label, so a compiler can warn when MedlLoadResult gains a value.
// MEDL_LOADED shares the fallback text, since callers ask only after a failed load.
const char *load_failure_text(MedlLoadResult result)
{
    switch (result) {
    case MEDL_BAD_NODE: return "the node number is above 99";
    case MEDL_NO_TABLE: return "no table to load into";
    case MEDL_CANNOT_OPEN: return "the file cannot be opened";
    case MEDL_READ_ERROR: return "the file cannot be read completely, or a line is longer than 1023 characters";
    case MEDL_NOT_A_FILE: return "the file is not a regular file (a FIFO, a device or a directory)";
    case MEDL_BAD_RELATIVE_NAME: return "a relative name cannot be resolved";
    case MEDL_BAD_NAME: return "a name locates no field, or a value lies outside the 32-bit range";
    case MEDL_LOADED: break;
    }
    return "unknown load failure";
}

// Lets a refusal store its text and return its code in one statement. A null report drops the text
// but keeps the code.
int fail(std::string *report, int result, const std::string &text)
{
    if (report != nullptr) *report = text;
    return result;
}

std::string check_failure_text(uint32_t node, const MedlCheck &check)
{
    return medl_file_name(node) + ": the table cannot run: " + medl_check_description(check);
}

// The first N-frame of the application mode whose data length field (data
// bytes minus 1, 4 bits) does not give `bytes`: "" when every one does.
// The hosts write messages of the configured size into frames of the
// schedule's: with two sizes, each node would read bytes the other never
// sent, or lose the ones it did.
std::string data_length_mismatch(const MedlTable *medl, uint32_t bytes)
{
    // Walks the slots in order and stops at the first mismatch, so the report names the earliest
    // one. Entries behind the end of the cycle are not looked at.
    for (int k = 0; k < MAX_TRANSMISSION_CYCLE_LENGTH; ++k) {
        const ModeAddressEntry *entry = &medl->mode_address_entry[HOST_APPLICATION_MODE][k];
        // Each pair joins a channel's frame type word with its length word, so c = 0 tests ia with
        // dafla and c = 1 tests ib with daflb.
        const std::pair<int32_t, int32_t> channels[] = {{entry->ia, entry->dafla}, {entry->ib, entry->daflb}};
        for (int c = 0; c < 2; ++c) {
            // A field of 7 means 8 data bytes. Four bits cover 1 to 16 bytes, so a data_size of 0
            // or above 16 matches no N-frame and is refused as soon as the schedule holds one.
            const uint32_t frame_bytes = medl_bits(channels[c].second, 4) + 1;
            if (medl_bits(channels[c].first, 1) != 0 || frame_bytes == bytes) continue;
            return "mode_address_entry[2][" + std::to_string(k) + "]." + (c == 0 ? "dafla " : "daflb ") +
                   std::to_string(channels[c].second) + " gives N-frames of " + std::to_string(frame_bytes) +
                   " data bytes, but " + CONFIGURATION_FILE + " sets data_size " + std::to_string(bytes);
        }
        // Tested after both channels were compared, so the slot that ends the cycle is checked
        // too.
        if (medl_bits(medl->slot_control_entry[k].eot, 1) != 0) break;
    }
    return "";
}

} // namespace

// The modulo keeps the index inside the table: node 64 gets the name of node 0 instead of reading
// past the end.
const char *controller_name(uint32_t node) { return controller_names[node % MAX_SRU_COUNT].data(); }

const char *host_name(uint32_t node) { return host_names[node % MAX_SRU_COUNT].data(); }

void cluster_burst_hook(FaultInjector *injector, void *argument)
{
    Cluster *cluster = static_cast<Cluster *>(argument);
    record_burst(&cluster->fault_results, injector, node_count());
}

void bind_cluster_targets(TargetEntry *table, Cluster *cluster, int32_t node)
{
    uint32_t *cni = nullptr;
    // The controller pointer is tested as well as the range, because a cluster that has not been
    // assembled still holds null pointers while node_count() is already set.
    if (node >= 0 && uint32_t(node) < node_count() && cluster->controllers[node] != nullptr)
        cni = cluster->controllers[node]->cni.words;
    uint32_t *ch1 = cluster->channels[0] ? channel_word(cluster->channels[0], 0) : nullptr;
    uint32_t *ch2 = cluster->channels[1] ? channel_word(cluster->channels[1], 0) : nullptr;
    bind_target_table(table, cni, ch1, ch2);
}

int assemble_cluster(Cluster *cluster, std::string *report)
{
    if (!configuration_usable()) {
        const double n = configured_node_count();
        // Written as a negated range test so that a NaN, for which every comparison is false, is
        // refused here as well. Once the node count passes, only the data size can have made the
        // configuration unusable.
        if (!(n >= 0.0 && n <= MAX_SRU_COUNT))
            return fail(report, ASSEMBLY_CONFIGURATION,
                        std::string(CONFIGURATION_FILE) + ": node_count " + number_text(n) +
                            " lies outside 0..64");
        return fail(report, ASSEMBLY_CONFIGURATION,
                    std::string(CONFIGURATION_FILE) + ": data_size " + number_text(configured_data_size()) +
                        " lies outside 0..4294967295");
    }
    // Zero is within the range: the node loops below then do nothing, and the run consists of the
    // channels and the injector. The drift file must be readable even so.
    const uint32_t n = node_count();

    install_controller_hooks();

    FaultResults *results = &cluster->fault_results;
    results->injections = 0;
    results->fall_count = 0;
    results->no_fall_count = 0;

    cluster->channels[0] = channel_create("CH1");
    cluster->channels[1] = channel_create("CH2");
    for (uint32_t i = 0; i < n; ++i) cluster->controllers[i] = create_controller(controller_name(i));
    for (uint32_t i = 0; i < n; ++i) init_host(&cluster->hosts[i], host_name(i));
    cluster->fault_injector = create_fault_injector("Fault Injector");
    for (uint32_t k = 0; k < CLUSTER_CHANNELS; ++k) {
        channel_set_index(cluster->channels[k], k);
        channel_set_blocked_callback(cluster->channels[k], guardian_violation);
    }

    // One reader serves all nodes and keeps its position between calls, so the numbers belong to
    // the nodes in file order: the third is node 2's. Numbers beyond the last node are not read.
    DriftFile drift;
    const std::string unread = read_whole_file(DRIFT_FILE, &drift.text);
    if (!unread.empty()) return fail(report, ASSEMBLY_DRIFT, std::string(DRIFT_FILE) + ": " + unread);
    for (uint32_t i = 0; i < n; ++i) {
        Controller *controller = cluster->controllers[i];
        attach_channel(controller, cluster->channels[0], 0);
        attach_channel(controller, cluster->channels[1], 1);
        double value = 0.0;
        std::string drift_report;
        const DriftRead got = drift.next(&value, &drift_report);
        if (got == DRIFT_END)
            return fail(report, ASSEMBLY_DRIFT,
                        std::string(DRIFT_FILE) + ": no number for node " + std::to_string(i) + " (" +
                            std::to_string(n) + " nodes need " + std::to_string(n) + " numbers)");
        // The reader's text already names the file and the line, so only the node is added.
        if (got != DRIFT_READ) return fail(report, ASSEMBLY_DRIFT, drift_report + " (node " + std::to_string(i) + ")");
        set_clock_drift(controller, value);
        int line = 0;
        // A new controller's table holds only zeros (its record is calloc'd).
        const MedlLoadResult loaded = load_medl(i, &controller->medl, &line, true);
        if (loaded != MEDL_LOADED) {
            std::string text = medl_file_name(i) + ": ";
            if (line > 0) text += "line " + std::to_string(line) + ": ";
            return fail(report, ASSEMBLY_MEDL, text + load_failure_text(loaded));
        }
    }
    // A table that loads but cannot run with these clocks would stop the
    // controller for good (or worse); the run is refused before it starts.
    double drift_bound = 0.0;
    // Needs every drift to be set, hence a loop of its own after the loading. The magnitude
    // counts, so a slow clock weighs as much as a fast one: drifts of 0.0001 and -0.0003 give
    // 0.0003, and each table is checked against that.
    for (uint32_t i = 0; i < n; ++i) drift_bound = std::max(drift_bound, std::fabs(cluster->controllers[i]->clock_drift));
    for (uint32_t i = 0; i < n; ++i) {
        const Controller *controller = cluster->controllers[i];
        const MedlCheck check = check_medl(&controller->medl, HOST_APPLICATION_TASKS, drift_bound);
        if (check.result != MEDL_USABLE) return fail(report, ASSEMBLY_MEDL, check_failure_text(i, check));
        // The others must belong to node 0's schedule (checked below).
        if (i == 0) {
            // Done once node 0's table has passed its own check. Fewer nodes than the schedule has
            // slots for are accepted.
            const uint32_t scheduled = medl_schedule_nodes(&cluster->controllers[0]->medl);
            if (n > scheduled)
                return fail(report, ASSEMBLY_CONFIGURATION,
                            std::string(CONFIGURATION_FILE) + ": node_count " + std::to_string(n) +
                                ", but the schedule of " + medl_file_name(0) + " has slots for " +
                                std::to_string(scheduled) + " nodes");
            const std::string mismatch = data_length_mismatch(&cluster->controllers[0]->medl, data_size());
            if (!mismatch.empty()) return fail(report, ASSEMBLY_MEDL, medl_file_name(0) + ": " + mismatch);
        }
    }
    // Files left from another schedule (a different node count, slot
    // length or layout) would run nodes that cannot understand each other.
    for (uint32_t i = 1; i < n; ++i) {
        const std::string difference =
            medl_schedule_difference(&cluster->controllers[i]->medl, &cluster->controllers[0]->medl);
        if (!difference.empty())
            return fail(report, ASSEMBLY_MEDL,
                        medl_file_name(i) + " and " + medl_file_name(0) + " belong to different schedules: " +
                            difference);
        // Comparing with the lower nodes only covers each pair once: node 3 is compared with 0, 1
        // and 2.
        for (uint32_t j = 0; j < i; ++j)
            if (logical_name_equal(&cluster->controllers[i]->medl.role_list.logical_name,
                                   &cluster->controllers[j]->medl.role_list.logical_name))
                return fail(report, ASSEMBLY_MEDL,
                            medl_file_name(i) + " and " + medl_file_name(j) +
                                " name the same node (role_list.logical_name.slot_position " +
                                std::to_string(cluster->controllers[i]->medl.role_list.logical_name.slot_position) +
                                ")");
    }

    // The hosts keep pointers to the cluster and its results, and the burst hook gets the cluster
    // too, so the record must stay at its address for the whole run.
    for (uint32_t j = 0; j < n; ++j) {
        HostRecord *host = &cluster->hosts[j];
        host->cluster = cluster;
        host->results = results;
        if (attach_host(host, cluster->controllers[j], n, data_size()) != 0)
            return fail(report, ASSEMBLY_MEDL,
                        medl_file_name(j) + ": the host's messages do not fit into the CNI message area (data_size " +
                            std::to_string(data_size()) + " in " + CONFIGURATION_FILE + ")");
    }
    // The hosts are woken only after every check has passed. They share time 0 with the bus
    // guardians planned earlier, and FIFO order puts them behind those, so waking them sooner
    // would change the first steps.
    for (uint32_t j = 0; j < n; ++j) process_wake(cluster->hosts[j].os, HOST_START_DELAY);

    // The hook is in place before the injector is planned, so its first burst is already recorded.
    set_burst_hook(cluster->fault_injector, cluster_burst_hook, cluster);
    process_wake(cluster->fault_injector, FAULT_INJECTOR_START);

    results->effect_tally = create_effect_tally();
    return ASSEMBLY_BUILT;
}
