/*
 * Renders the schedule as one MEDL text per node and writes the whole set. medl_text appends the
 * sections to a single string through put, and medl_write_all sends each string through a
 * ForgeFile before one commit names them. Node numbers count from 0 and table positions run
 * through the whole cluster cycle, round after round. No limit is tested here, so the parameters
 * must already have passed params_check and schedule_check.
 */
#include "tools/medlforge/forge_writer.h"

#include "tools/medlforge/forge_config.h"
#include "tools/medlforge/forge_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Appends one printf-formatted piece of the file.
[[gnu::format(printf, 2, 3)]] void put(std::string &out, const char *format, ...) {
    va_list args;
    // The text is formatted twice, first to measure it and then to store it. The first vsnprintf
    // uses up its argument list, so the second needs a copy.
    va_list again;
    va_start(args, format);
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::size_t at = out.size();
        // One extra byte gives vsnprintf room for its terminator; the last resize drops it, so the
        // next piece follows directly.
        out.resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(length) + 1, format, again);
        out.resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

void put_banner(std::string &out, const ForgeParams &p, int node) {
    put(out, "#\n");
    put(out, "# Tolvane - simulated cluster of TTP/C nodes\n");
    put(out, "# Schedule tables for the Tolvane project, written by its\n");
    put(out, "# MEDL generator medlforge\n");
    put(out, "#\n");
    put(out, "# TTP/C - protocol v.0.1\n");
    put(out, "#\n");
    put(out, "# Design: the Tolvane developers\n");
    put(out, "# Implementation: the Tolvane developers\n");
    put(out, "#\n");
    // The file number counts from 0 but the controller line below from 1: medl00.txt describes
    // controller 1. The pattern must match file_name.
    put(out, "# medl%02u.txt\n", static_cast<unsigned>(node));
    put(out, "# MEDL source file for C1 TTP/C Controller\n");
    put(out, "# Protocol modification 1\n");
    put(out, "# Frame layout: %s\n", p.frame_layout == 0 ? "NNNN-IIII" : "NINI-ININ");
    put(out, "# Controller %d\n", node + 1);
    put(out, "#\n\n\n");
}

void put_section(std::string &out, const char *rule, const char *title) {
    put(out, "%s\n%s\n%s\n\n", rule, title, rule);
}

// The last line is left without its newline because `tail` brings it, along with the blank lines
// that part this set from the next.
void put_guardian(std::string &out, const char *set, long long arm, long long offset,
                  long long duration, long long remaining, const char *tail) {
    put(out, "%lld\t%s.bg_arm_phase\n", arm, set);
    put(out, "%lld\t%s.bg_slot_offset\n", offset, set);
    put(out, "%lld\t%s.bg_slot_duration\n", duration, set);
    put(out, "%lld\t%s.bg_remaining_round%s", remaining, set, tail);
}

void put_configuration(std::string &out, const ForgeParams &p, const Schedule &s, long long a) {
    const long long S = s.slot_duration, R = s.round_length, M = s.longest_frame;
    const long long I = s.i_frame_bits;
    put_section(out, "################", "# Logical Name #");
    put(out, "%lld\trole_list.logical_name.slot_position\n\n\n", a);

    put_section(out, "###################################", "# Controller Configuration Params #");
    // Each node waits one slot longer than the one before: with slots of 200, nodes 0 to 3 get 0,
    // 200, 400 and 600.
    put(out, "%lld\tcontroller_cfg_params.startup_timeout\n", a * S);
    put(out, "%lld\tcontroller_cfg_params.tdma_round_length\n", R);
    put(out, "1\tcontroller_cfg_params.cf\t\n");
    put(out, "%lld\tcontroller_cfg_params.c_state_length\n", static_cast<long long>(s.c_state_words));
    put(out, "20\tcontroller_cfg_params.microtick_int\n\n\n");

    put_section(out, "##################################", "# Implementation Specific Params #");
    put(out, "%d\timplementation_params.ifg_time\n", p.ifg_duration);
    put(out, "65535\timplementation_params.watchdog_slot_length\n\n\n");

    put_section(out, "###########################", "# Bus Guardian parameters #");
    put_guardian(out, "bus_guardian_cold_start", 65535, schedule_cold_start_offset(s, a), I + 1, 65535,
                 "\n\n");
    // Offset, duration and remainder add up to R - 1: 599 + 81 + 119 = 799 with the defaults. The
    // remainder cannot be negative, because the slot is longer than the frame plus the gap.
    put_guardian(out, "role_list.bus_guardian", 5, R - S - 1, M + 1, S - M - 1, "\n\n");
    put_guardian(out, "implementation_params.synchronization_period_params", 65535, 0,
                 p.ifg_duration + M + 1, 65535, "\n\n");
    // The offset grows with the node: node 3 of the default cluster gets 1600 + 600 - 2 = 2198.
    put_guardian(out, "implementation_params.listen_cold_start_period_params", 6,
                 2 * R + a * S - 2, I + 2, 65535, "\n\n\n");
}

void put_slot_table(std::string &out, const ForgeParams &p, const Schedule &s, long long a) {
    const long long n = p.node_count, r = p.tdma_rounds, T = s.cycle_slots;
    put_section(out, "########################", "# Slot Control Entries #");
    // Position k belongs to node k % n, so with 4 nodes position 6 is slot 2 of the second round.
    for (long long k = 0; k < T; ++k) {
        put(out, "%lld\tslot_control_entry[%lld].sru_slot_duration\n",
            static_cast<long long>(s.slot_duration), k);
        put(out, "%lld\tslot_control_entry[%lld].medl_position\n", k, k);
        put(out, "%lld\tslot_control_entry[%lld].membership_pos\n", k % n, k);
        put(out, "%lld\tslot_control_entry[%lld].logical_name.slot_position\n\n", k % n, k);
    }
    // Marks the node's own slot in every round: node 1 of 4 with 2 rounds gets positions 1 and 5.
    for (long long k = 0; k < r; ++k)
        put(out, "1\tslot_control_entry[%lld].ra\n", a + k * n);
    put(out, "\n");
    for (long long k = 0; k < T; ++k)
        put(out, "1\tslot_control_entry[%lld].syf\n", k);
    put(out, "\n");
    // Every fourth position counted through the cycle, not per round, so with 5 nodes the marks
    // fall on different slots in successive rounds.
    for (long long k = 0; k < T; k += 4)
        put(out, "1\tslot_control_entry[%lld].cs\n", k);
    put(out, "\n");
    // Marks the slot after the node's own. The remainder wraps the last node to slot 0 of the same
    // round, which keeps the position inside the table: node 3 of 4 gets 0 and 4.
    for (long long k = 0; k < r; ++k)
        put(out, "1\tslot_control_entry[%lld].ba\n", (a + 1) % n + k * n);
    put(out, "\n");
    // Counts from 1 to reach the last slot of each round, positions 3 and 7 for 4 nodes and 2
    // rounds.
    for (long long k = 1; k <= r; ++k)
        put(out, "1\tslot_control_entry[%lld].eor\n", k * n - 1);
    put(out, "\n");
    put(out, "1\tslot_control_entry[%lld].eot\n\n\n", T - 1);
}

void put_modes(std::string &out, const ForgeParams &p, const Schedule &s) {
    const long long n = p.node_count, r = p.tdma_rounds, T = s.cycle_slots;
    const long long W = s.message_words;
    put_section(out, "####################", "# mode 1 (startup) #");
    for (long long k = 0; k < T; ++k) {
        put(out, "1\tmode_address_entry[1][%lld].ia\n", k);
        put(out, "1\tmode_address_entry[1][%lld].ib\n", k);
    }
    put(out, "\n");
    put(out, "1\tmode_address_entry[1][%lld].eoc\n\n\n", T - 1);

    put_section(out, "#############################", "# mode 2 (application mode) #");
    // Addresses advance only for slots with N-frames, so the areas lie end to end. Nothing here
    // depends on the node, and every file of a set gets the same addresses.
    long long next_address = 0;
    for (long long round = 0; round < r; ++round)
        for (long long j = 0; j < n; ++j) {
            // With the default layout, 4 nodes and 2 rounds, positions 0, 2, 5 and 7 are handled
            // here and 1, 3, 4 and 6 in the second pass. Both passes must use the same test, or a
            // slot would get both kinds of entry or none.
            if (!schedule_is_n_frame(p, round, j))
                continue;
            const long long k = round * n + j;
            put(out, "%lld\tmode_address_entry[2][%lld].cni_address_cha\n", next_address, k);
            // Each channel has its own area of W words. With 4 data bytes W is 3, so the first
            // slot uses 0 and 3 and the next 6 and 9.
            put(out, "%lld\tmode_address_entry[2][%lld].cni_address_chb\n", next_address + W, k);
            // Stored as the byte count minus 1, so the permitted 1 to 16 bytes become 0 to 15 and
            // fit the 4-bit field.
            put(out, "%d\tmode_address_entry[2][%lld].dafla\n", p.data_size - 1, k);
            put(out, "%d\tmode_address_entry[2][%lld].daflb\n", p.data_size - 1, k);
            put(out, "\n");
            next_address += 2 * W;
        }
    put(out, "\n");
    for (long long round = 0; round < r; ++round)
        for (long long j = 0; j < n; ++j) {
            if (schedule_is_n_frame(p, round, j))
                continue;
            const long long k = round * n + j;
            put(out, "1\tmode_address_entry[2][%lld].ia\n", k);
            put(out, "1\tmode_address_entry[2][%lld].ib\n", k);
            put(out, "\n");
        }
    put(out, "\n");
    put(out, "1\tmode_address_entry[2][%lld].eoc\n\n\n", T - 1);
}

void put_mode_changes(std::string &out, const Schedule &s) {
    put_section(out, "###########################", "# Mode change permissions #");
    // Written for mode 1 only, at every position of the cycle; mode 2 gets no such lines.
    for (long long k = 0; k < s.cycle_slots; ++k) {
        put(out, "1\tmode_address_entry[1][%lld].mcp_c\n", k);
        put(out, "1\tmode_address_entry[1][%lld].mcp_i[1]\n", k);
        put(out, "1\tmode_address_entry[1][%lld].mcp_d[0]\n\n", k);
    }
    put(out, "\n");

    put_section(out, "###################################", "# Deferred mode translation table #");
    put(out, "2\tmode_control_entry[1].deferred_mode[0]\n");
    put(out, "31\tmode_control_entry[1].deferred_mode[1]\n");
    put(out, "31\tmode_control_entry[1].deferred_mode[2]\n\n");
    put(out, "1\tmode_control_entry[2].deferred_mode[0]\n");
    put(out, "31\tmode_control_entry[2].deferred_mode[1]\n");
    put(out, "31\tmode_control_entry[2].deferred_mode[2]\n\n");
}

} // namespace

// `s` must have been computed from the same `p`, since the sections mix values of both. Only the
// banner, the configuration and the slot table differ between nodes.
std::string medl_text(const ForgeParams &p, const Schedule &s, int node) {
    std::string out;
    put_banner(out, p, node);
    put_configuration(out, p, s, node);
    put_slot_table(out, p, s, node);
    put_modes(out, p, s);
    put_mode_changes(out, s);
    return out;
}

namespace {

std::string file_name(int node) {
    char name[32];
    std::snprintf(name, sizeof name, "medl%02u.txt", static_cast<unsigned>(node));
    return name;
}

// True when `name` is the configuration file medlforge read (through a link).
bool is_the_configuration(const std::string &name) {
    struct stat a {}, b {};
    // Device and inode identify the file whatever path or link leads to it. If either file is
    // absent the answer is false, as there is then nothing to confuse.
    return stat(name.c_str(), &a) == 0 && stat(MEDLFORGE_CONFIGURATION, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

// Names are relative, so the set lands in the current directory. Returns the number of error
// lines, 0 for success; zero nodes would pass through both loops and commit an empty set.
int medl_write_all(const ForgeParams &p, std::FILE *err) {
    const Schedule s = schedule_compute(p);
    // Every file of the set goes to an unnamed file first; only when all
    // are complete do they get their names, so a failure (a full disk) or a
    // kill leaves the set that was there as it was: a cut file would load
    // as another schedule.
    std::vector<ForgeFile> files;
    files.reserve(static_cast<std::size_t>(p.node_count));
    int messages = 0;
    for (int node = 0; node < p.node_count && messages == 0; ++node) {
        const std::string name = file_name(node);
        std::string reason;
        if (is_the_configuration(name)) {
            std::fprintf(err, "Error: Cannot write file '%s': it is %s, the configuration file.\n", name.c_str(),
                         MEDLFORGE_CONFIGURATION);
            ++messages;
            break;
        }
        // Appended before the open, so that the clean-up below covers the entry that failed as
        // well. ForgeFile has no destructor, so leaving early without that clean-up would keep
        // descriptors and temporary names.
        files.emplace_back();
        if (!forge_file_open(&files.back(), name, &reason)) {
            std::fprintf(err, "Error: Cannot write file '%s': %s.\n", name.c_str(), reason.c_str());
            ++messages;
            break;
        }
        if (!forge_file_write(&files.back(), medl_text(p, s, node), &reason)) {
            std::fprintf(err, "Error: Cannot write file '%s': %s.\n", name.c_str(), reason.c_str());
            ++messages;
            break;
        }
    }
    if (messages != 0) {
        for (ForgeFile &f : files)
            forge_file_discard(&f);
        std::fprintf(err, "Error: No MEDL file was changed; the files already there are as they were.\n");
        // The closing line counts too, so a failure on this path returns 2.
        return messages + 1;
    }
    std::size_t replaced = 0;
    // Commit discards every entry itself, whether it succeeds or not, so no clean-up follows.
    // After a failed rename the set can be mixed, which is why the message gives both counts.
    const std::string problem = forge_files_commit(files, &replaced);
    if (problem.empty())
        return 0;
    std::fprintf(err, "Error: %s; %zu of the %zu files are new, the others as they were.\n", problem.c_str(),
                 replaced, files.size());
    return 1;
}
