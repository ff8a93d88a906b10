// The cluster's state as one number, the data its hosts hold, and the
// observation log of a run: what the fault-space scan (scan/) compares
// with its golden run, and what tolvane-batch --observe writes so that a
// plain run can be judged by the same rules.
//
// The digest covers everything that decides how the cluster goes on, and
// no address: per node the CNI words 1..4830, the two channel buffers, the
// controller's protocol, acknowledgement, clock and pass fields, the bus
// guardian's registers, the host's state, task table (names, offsets,
// masks), hooks' flags and counters, the host application's `measured`;
// per channel its index, busy flag, frame and sender (as a node number);
// the fault results' counters; and for every process of the cluster (the
// controller's four, the guardian's, the host's, each channel's and the
// fault injector's) its state, its planned time and where its coroutine
// stands (the resume position relative to its own stack). Two runs of the
// same cluster with equal digests at the same instant go on alike (up to
// the order of processes planned for one same time, which the digest
// leaves out). Two runs in different processes give equal digests for
// equal states: no address enters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Cluster;

// 64-bit digest of the state of the first `nodes` nodes: the exclusive or
// of digest_item(place, value) over every value above. The places of the
// CNI words and of the channel records are fixed, so the digest of a state
// that differs from a known one in one such word w alone is
//     known ^ digest_item(place, old) ^ digest_item(place, new).
uint64_t cluster_state_digest(const Cluster *cluster, uint32_t nodes);
uint64_t digest_item(uint64_t place, uint64_t value);
// The place of CNI word `word` (1..4830) of node `node`.
uint64_t digest_cni_index(uint32_t node, uint32_t word);
// The place of word `word` (0..77, ttpc/fp1chan.h: index, busy, frame) of
// channel `channel` (0, 1) in a cluster of `nodes` nodes.
uint64_t digest_channel_index(uint32_t nodes, uint32_t channel, uint32_t word);

// The earliest planned time among the cluster's processes (+infinity when
// none is planned): the time of the next kernel step in a run without
// further processes (no scenario).
double cluster_next_event_time(const Cluster *cluster, uint32_t nodes);

// The data bytes (data_size each) of every message of node `node`'s host
// message table, in table order (rows, then columns): 4 x floor(n/2)
// messages. Status and update-counter bytes are left out.
std::vector<uint8_t> node_message_data(const Cluster *cluster, uint32_t node, uint32_t nodes, uint32_t data_size);

// ---- the observation log (tolvane-batch --observe) -----------------------------
// Text, one record a line:
//   data T NODE HEX      the node's message data at the end of instant T
//                        (after every step at time T), written for the
//                        first instant and whenever they changed
//   fall T NODE          the node's host restarted it (its restart count
//                        grew) in a step at time T
//   end T DIGEST R S     at the end of the run (T: the time of its last
//                        step): the state digest (16 hex digits), the host
//                        restarts per node (comma list), the protocol
//                        states per node (comma list)
struct ObservationLog {
    const Cluster *cluster = nullptr;
    uint32_t nodes = 0;
    uint32_t data_size = 0;
    double pending_time = -1.0;                  // time of the last step seen
    std::vector<std::vector<uint8_t>> pending;   // data after that step
    std::vector<std::vector<uint8_t>> written;   // data of the last line per node
    std::vector<bool> any_written;
    std::vector<uint32_t> restarts;              // host restarts after the last step
    std::string text;
};

// Starts a log over `cluster` (assembled).
void observation_start(ObservationLog *log, const Cluster *cluster, uint32_t nodes, uint32_t data_size);
// After every kernel step (sim_time() is the step's time).
void observation_step(ObservationLog *log);
// Ends the log at the state now (after the last step) and returns its text.
const std::string &observation_finish(ObservationLog *log);
// "0a1b..." of bytes.
std::string hex_bytes(const std::vector<uint8_t> &bytes);
