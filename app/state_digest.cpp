/*
 * Condenses the state of a cluster into one 64-bit number and keeps a text log of the nodes'
 * message data over simulated time. The digest numbers each value by its place, so the order in
 * which the helpers write is part of the result. The same process walk serves the digest and the
 * search for the next event. The log needs observation_start first, then observation_step after
 * the kernel's steps, and observation_finish at the end, which closes the text with the digest of
 * the final state.
 */
#include "app/state_digest.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "app/cluster.h"
#include "fi/sl1fault.h"
#include "kernel/dorval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sa1os.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

// The digest is the exclusive or of one mixed item per value, each item
// numbered by its place, so that the digest of a state that differs in one
// word follows from the other's (digest_item): the CNI words of every node
// come first, then the channels' frames, at fixed places.
uint64_t mix(uint64_t x)
{
    // Shifted exclusive ors and odd multiplications can each be undone modulo 2^64, so different
    // inputs give different outputs. A change of one value at one place therefore always changes
    // the digest.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Each word takes the next place. A caller may set index to jump, but places must not overlap: two
// equal values at the same place would cancel out in the exclusive or.
struct Digest {
    uint64_t h = 0;
    uint64_t index = 0;
    void word(uint64_t v) { h ^= digest_item(index++, v); }
    // Taking the bit pattern avoids rounding; it also makes 0.0 and -0.0 count as different.
    void real(double v) { word(std::bit_cast<uint64_t>(v)); }
    void words(const uint32_t *w, size_t count)
    {
        for (size_t i = 0; i < count; ++i) word(w[i]);
    }
    void text(const char *s, size_t capacity)
    {
        for (size_t i = 0; i < capacity && s[i] != '\0'; ++i) word(static_cast<unsigned char>(s[i]));
        // The end mark lies outside the range of a character, so "ab" followed by "c" differs from
        // "a" followed by "bc".
        word(0x100);
    }
};

// The channel record lives inside its process record (ttpc/fp1chan.h).
const Process *channel_process(const Channel *channel)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // The subtraction is valid only for a channel embedded in a ChannelProcess, never for a
    // free-standing copy.
    constexpr size_t offset = offsetof(ChannelProcess, channel);
#pragma GCC diagnostic pop
    return reinterpret_cast<const Process *>(reinterpret_cast<const char *>(channel) - offset);
}

bool planned(const Process *p) { return p != nullptr && (p->state == NEW_PLANNED || p->state == PLANNED); }

void process_state(Digest *d, const Process *p)
{
    if (p == nullptr) {
        d->word(0xFFFF);
        return;
    }
    d->word(p->state);
    d->real(p->evtime);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p->context.stack_base);
    const uintptr_t fiber = reinterpret_cast<uintptr_t>(p->context.fiber);
    // The saved fiber position counts as a distance from the stack base, since a raw address could
    // differ between runs of the same trajectory. A position below the base gives all ones.
    d->word(fiber >= base ? fiber - base : ~uint64_t(0));
}

// Every process of the cluster, in one fixed order.
template <class F> void each_process(const Cluster *c, uint32_t nodes, F f)
{
    for (uint32_t i = 0; i < nodes; ++i) {
        const Controller *k = c->controllers[i];
        f(k->process);
        f(k->timer_process[0]);
        f(k->timer_process[1]);
        f(k->watchdog_process);
        // Missing processes are passed as null, not skipped, so f must accept null; process_state
        // then leaves a marker in their place.
        f(k->bus_guardian != nullptr ? k->bus_guardian->process : nullptr);
        f(c->hosts[i].os);
    }
    for (int ch = 0; ch < CLUSTER_CHANNELS; ++ch) f(c->channels[ch] != nullptr ? channel_process(c->channels[ch]) : nullptr);
    f(c->fault_injector);
}

// Replaces a controller pointer by its node number, which keeps addresses out of the digest; -1
// stands for a controller that is none of the first `nodes`.
int32_t node_of(const Cluster *c, uint32_t nodes, const Controller *k)
{
    for (uint32_t i = 0; i < nodes; ++i)
        if (c->controllers[i] == k) return int32_t(i);
    return -1;
}

// Adding, removing or moving a value here shifts the places of those after it and so changes the
// digest, but leaves the CNI and channel places alone.
void controller_state(Digest *d, const Controller *k)
{
    for (const Frame &f : k->channel_buffer) d->words(f.words, FRAME_WORD_COUNT);
    d->word(k->saved_status_update_counter);
    d->words(k->update_counter_copy, CONTROLLER_CHANNEL_COUNT);
    d->word(uint64_t(k->internal_state));
    d->word(uint64_t(k->ack_state));
    d->word(k->first_successor);
    d->word(k->own_position);
    // Signed values pass through 32 bits first: -1 enters as 0xFFFFFFFF, without sign extension to
    // 64 bits.
    for (int32_t v : k->deviation_ring) d->word(uint32_t(v));
    d->word(k->deviation_index);
    for (int32_t v : k->arrival_deviation) d->word(uint32_t(v));
    // Six flags share one word, one bit each: pending_interrupt and sending alone give 1 | 8 = 9.
    d->word(uint64_t(k->pending_interrupt) | uint64_t(k->first_arm) << 1 | uint64_t(k->role_parameters) << 2 |
            uint64_t(k->sending) << 3 | uint64_t(k->await_wake) << 4 | uint64_t(k->frame_wake) << 5);
    d->word(uint32_t(k->pending_correction));
    d->word(uint32_t(k->node_logical_name.leading_word));
    d->word(uint32_t(k->node_logical_name.ps));
    d->word(uint32_t(k->node_logical_name.slot_position));
    d->word(uint32_t(k->node_logical_name.multiplex_id));
    d->real(k->clock_drift);
    d->real(k->expected_action_time);
    d->real(k->correction_reference_time);
    d->real(k->last_update_time);
    d->real(k->fractional_carry);
    d->real(k->cold_start_wait_start);
    for (double t : k->reception_start_time) d->real(t);
    d->word(k->pass_action_time);
    d->word(k->pass_slot_duration);
    const BusGuardian *g = k->bus_guardian;
    // A controller without a guardian adds nothing here; its absence is recorded later by the null
    // process in each_process.
    if (g != nullptr) {
        d->word(uint64_t(g->state));
        const uint32_t registers[] = {g->arm_phase,   g->slot_offset,  g->slot_duration, g->remaining_round,
                                      g->transmit_request, g->configuring, g->channel_mask, g->open_mask,
                                      g->error_code,  g->error_state,  g->window_open,   uint32_t(g->failed)};
        d->words(registers, sizeof registers / sizeof registers[0]);
        d->real(g->drift);
    }
}

void host_state(Digest *d, const HostRecord &h)
{
    const HostOs *os = h.os;
    d->word(h.measured);
    if (os == nullptr) return;
    d->word(os->task_count);
    // The capacity bound keeps the loop inside the task array even if the count, digested above as
    // it stands, is larger.
    for (uint32_t t = 0; t < os->task_count && t < HOST_TASK_CAPACITY; ++t) {
        d->text(os->tasks[t].name, sizeof os->tasks[t].name);
        d->word(os->tasks[t].offset);
        d->word(os->tasks[t].mode_mask);
        // Only the presence of an operation counts, because a function's address is no part of the
        // simulated state.
        d->word(os->tasks[t].operation != nullptr);
    }
    d->word(os->restart_hook.enabled);
    d->word(os->startup_hook.enabled);
    d->word(uint32_t(int32_t(os->state)));
    d->word(os->pending_interrupts);
    d->real(os->restart_delay);
    d->real(os->last_activity);
    const uint32_t fields[] = {os->add_lifesign_tasks, os->required_members, os->mode_request,
                               os->interrupt_reporting, os->current_task,   os->next_task_time,
                               os->retries,            os->cycle_length,    os->round_length,
                               os->slot_count,         os->round_count,     os->lifesign_phase,
                               os->switched_off,       os->restarts};
    d->words(fields, sizeof fields / sizeof fields[0]);
    d->words(os->slot_start, os->slot_count < HOST_SLOT_CAPACITY ? os->slot_count : HOST_SLOT_CAPACITY);
}

} // namespace

// The index is mixed before the value joins it, so swapping two values changes the result. When
// place i goes from a to b, the new digest is the old one ^ digest_item(i, a) ^ digest_item(i, b).
uint64_t digest_item(uint64_t index, uint64_t value) { return mix(mix(index + 0x9e3779b97f4a7c15ull) ^ value); }

// Word 0 has no place, so word must be at least 1. Node 0 word 1 gives 0, and node 1 word 1 gives
// CNI_WORD_COUNT - 1, directly after node 0's last word.
uint64_t digest_cni_index(uint32_t node, uint32_t word) { return uint64_t(node) * (CNI_WORD_COUNT - 1) + (word - 1); }

// The stride per channel has to hold what cluster_state_digest writes for one: index, busy, the
// frame words and the sender. Change both together.
uint64_t digest_channel_index(uint32_t nodes, uint32_t channel, uint32_t word)
{
    return uint64_t(nodes) * (CNI_WORD_COUNT - 1) + uint64_t(channel) * (CHANNEL_WORD_COUNT + 1) + word;
}

uint64_t cluster_state_digest(const Cluster *c, uint32_t nodes)
{
    Digest d;
    for (uint32_t i = 0; i < nodes; ++i) d.words(c->controllers[i]->cni.words + 1, CNI_WORD_COUNT - 1);
    for (uint32_t ch = 0; ch < CLUSTER_CHANNELS; ++ch) {
        const Channel *channel = c->channels[ch];
        // Setting the place explicitly keeps the next channel's position fixed even when this one
        // is absent and writes a single word.
        d.index = digest_channel_index(nodes, ch, 0);
        if (channel == nullptr) {
            d.word(0xFFFF);
            continue;
        }
        d.word(channel->index);
        d.word(channel->busy);
        d.words(channel->frame.words, FRAME_WORD_COUNT);
        d.word(uint32_t(node_of(c, nodes, channel->sender)));
    }
    // A channel number one past the last gives the first place behind the channel blocks; from
    // here on places depend on what was written before.
    d.index = digest_channel_index(nodes, CLUSTER_CHANNELS, 0);
    d.word(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        controller_state(&d, c->controllers[i]);
        host_state(&d, c->hosts[i]);
    }
    const FaultResults &r = c->fault_results;
    const uint32_t counters[] = {r.injections, r.fall_count, r.no_fall_count, r.reint_half,     r.reint_round,
                                 r.reint_late, r.reint_count, r.fp_count,     r.cf_count,       r.fallen_nodes[0],
                                 r.fallen_nodes[1]};
    d.words(counters, sizeof counters / sizeof counters[0]);
    d.real(r.last_fall_time);
    d.real(r.last_start_time);
    if (c->fault_injector != nullptr) d.word(c->fault_injector->enabled);
    each_process(c, nodes, [&](const Process *p) { process_state(&d, p); });
    return d.h;
}

// Gives infinity when no process is planned. The scenario process is not among those walked, so a
// pending command does not shorten the result.
double cluster_next_event_time(const Cluster *c, uint32_t nodes)
{
    double next = std::numeric_limits<double>::infinity();
    each_process(c, nodes, [&](const Process *p) {
        if (planned(p) && p->evtime < next) next = p->evtime;
    });
    return next;
}

std::vector<uint8_t> node_message_data(const Cluster *c, uint32_t node, uint32_t nodes, uint32_t data_size)
{
    std::vector<uint8_t> out;
    const HostRecord &h = c->hosts[node];
    const Cni *cni = &c->controllers[node]->cni;
    // Half as many rows as nodes are read, rounded down: 4 nodes give rows 0 and 1, and so do 5.
    for (uint32_t row = 0; row < nodes / 2; ++row)
        for (uint32_t column = 0; column < HOST_MESSAGE_COLUMNS; ++column) {
            const uint32_t address = h.message_table[row][column];
            // Table entries that do not fit are left out without padding, so the length of the
            // result can vary with the table's contents.
            if (!cni_message_fits(address, int(data_size))) continue;
            const uint32_t position = cni_message_position(address);
            for (uint32_t i = 0; i < data_size; ++i) out.push_back(uint8_t(cni_msg_get_data(cni, position, int(i))));
        }
    return out;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

namespace {

void write_pending(ObservationLog *log)
{
    for (uint32_t i = 0; i < log->nodes; ++i) {
        // A node gets a line only when its data differ from its last line. The any_written flag
        // forces the first line, even for empty data, which would otherwise equal the initial
        // empty record.
        if (log->any_written[i] && log->written[i] == log->pending[i]) continue;
        char head[64];
        // Seventeen significant digits are enough to read the same double back.
        std::snprintf(head, sizeof head, "data %.17g %u ", log->pending_time, i);
        log->text += head + hex_bytes(log->pending[i]) + "\n";
        log->written[i] = log->pending[i];
        log->any_written[i] = true;
    }
}

} // namespace

void observation_start(ObservationLog *log, const Cluster *cluster, uint32_t nodes, uint32_t data_size)
{
    log->cluster = cluster;
    log->nodes = nodes;
    log->data_size = data_size;
    // A negative time means that no step has been seen yet, so nothing is written for it.
    log->pending_time = -1.0;
    log->pending.assign(nodes, {});
    log->written.assign(nodes, {});
    log->any_written.assign(nodes, false);
    log->restarts.assign(nodes, 0);
    // Starting from the current counters keeps earlier restarts from being logged as falls at the
    // first step.
    for (uint32_t i = 0; i < nodes; ++i) log->restarts[i] = cluster->hosts[i].os->restarts;
    log->text.clear();
}

void observation_step(ObservationLog *log)
{
    const double now = sim_time();
    // A later time ends the instant of the step before: its data are the
    // ones at the end of that instant.
    if (now != log->pending_time && log->pending_time >= 0.0) write_pending(log);
    // For steps at 10, 10 and 20, the second replaces the data of the first, and the third writes
    // them out under time 10.
    log->pending_time = now;
    for (uint32_t i = 0; i < log->nodes; ++i) {
        log->pending[i] = node_message_data(log->cluster, i, log->nodes, log->data_size);
        const uint32_t restarts = log->cluster->hosts[i].os->restarts;
        // Fall lines are added at once while data lines wait for the instant to end, so a fall at
        // 10 precedes the data of 10. Several restarts within one step give one line.
        if (restarts == log->restarts[i]) continue;
        log->restarts[i] = restarts;
        char line[64];
        std::snprintf(line, sizeof line, "fall %.17g %u\n", now, i);
        log->text += line;
    }
}

const std::string &observation_finish(ObservationLog *log)
{
    // No later step will close the last instant, so its data are written here.
    if (log->pending_time >= 0.0) write_pending(log);
    std::string restarts, states;
    for (uint32_t i = 0; i < log->nodes; ++i) {
        if (i != 0) {
            restarts += ',';
            states += ',';
        }
        restarts += std::to_string(log->cluster->hosts[i].os->restarts);
        states += std::to_string(cni_get_protocol_state(&log->cluster->controllers[i]->cni));
    }
    char head[96];
    std::snprintf(head, sizeof head, "end %.17g %016llx ", log->pending_time,
                  static_cast<unsigned long long>(cluster_state_digest(log->cluster, log->nodes)));
    // Restarts and protocol states are comma-separated lists in node order, such as "0,1,0". Each
    // call appends an end line, so call this once per log; the returned reference is to the log's
    // own text.
    log->text += head + restarts + " " + states + "\n";
    return log->text;
}
