// The host application: the program that every node's host runs on top of
// its operating system (ttpc/sa1os), the same for all nodes.
//
// Its initialisation task configures the operating system anew at every
// start of the node: life-sign tasks, restart and start-up hooks, interrupt
// reporting, the tasks "evaluation" (offset 5) and "measurement" (offset
// 755), both in every mode except mode 1, and on node 0 the goal of the
// deferred mode change 1 once all nodes are members. It marks the node's
// own messages valid and fills every message of the table with the start
// pattern; the measurement task writes the measurement text into the own
// messages once per cluster cycle. The restart hook reports a fall and
// freezes the controller, the start-up hook reports a reintegration.
//
// Own messages. They come from the node's MEDL: every (cni_address_cha,
// cni_address_chb) pair of the mode-2 N-frame slots in which the node sends,
// in MEDL position order over the cluster cycle. `own_message_a` and
// `own_message_b` are the first pair. For the generator's default files
// (interleaved layout, two rounds, even node count) they are the message
// table's columns 2r, 2r + 1 of row e; for the other layout, an odd node
// count or more rounds that formula names other nodes' messages.
//
// Use by the cluster assembly, for every node i:
//   init_host(&host[i], "HOST%02d" name);     after the controllers exist
//   host[i].cluster = cluster; host[i].results = &cluster's FaultResults;
//   attach_host(&host[i], controller[i], node_count, data_size);
//                                               after controller i's MEDL is loaded;
//                                               a non-zero result fails the assembly
//   process_wake(host[i].os, 0.0);
#pragma once

#include <cstdint>

#include "ttpc/fp1cni.h"
#include "ttpc/medl.h"
#include "ttpc/sa1os.h"

struct Cluster; // the cluster record of the assembly
struct Controller;
struct FaultResults;

constexpr uint32_t HOST_MESSAGE_ROWS = MAX_SRU_COUNT / 2; // rows for the largest cluster
constexpr uint32_t HOST_MESSAGE_COLUMNS = 4;
constexpr uint32_t HOST_OWN_PAIR_CAPACITY = MAX_TRANSMISSION_CYCLE_LENGTH;
constexpr uint32_t HOST_APPLICATION_MODE = 2;  // the mode whose N-frames carry the own messages
constexpr uint32_t HOST_TEXT_LENGTH = 16;      // characters of each text below
constexpr uint32_t HOST_EVALUATION_OFFSET = 5;
constexpr uint32_t HOST_MEASUREMENT_OFFSET = 755;
// The initialisation adds these two tasks beside the life-sign tasks.
constexpr uint32_t HOST_APPLICATION_TASKS = 2;
constexpr uint32_t HOST_APPLICATION_MODES = ~uint32_t(1); // every mode but mode 1

extern const char HOST_START_PATTERN[];    // "0000000000000000"
extern const char HOST_MEASUREMENT_TEXT[]; // "0123456789ABCDEF"

// Word addresses of the messages of one slot; CNI_NO_MESSAGE (16383) for a
// channel that carries none.
struct HostMessagePair {
    uint32_t cha;
    uint32_t chb;
};

struct HostRecord {
    HostOs *os;                  // the node's host operating system process
    Cluster *cluster;            // set by the cluster assembly
    uint32_t own_message_a;      // first own message, channel 0 (CNI_NO_MESSAGE: none)
    uint32_t own_message_b;      // first own message, channel 1 (CNI_NO_MESSAGE: none)
    uint32_t message_table[HOST_MESSAGE_ROWS][HOST_MESSAGE_COLUMNS]; // floor(n/2) rows used
    uint32_t measured;           // set by the measurement task, cleared by the evaluation task
    // Kept by attach_host for the tasks and hooks.
    uint32_t node_count;         // n
    uint32_t data_size;          // d
    FaultResults *results;       // receives falls and start-ups; null: reported nowhere
    uint32_t own_pair_count;     // entries of own_pairs
    HostMessagePair own_pairs[HOST_OWN_PAIR_CAPACITY];
};

// os <- create_host_os(name) (name not copied); measured <- 0; everything
// else 0, results null.
void init_host(HostRecord *host, const char *name);

// Attaches the operating system to the controller, installs the
// initialisation task and computes the message table (formula over
// node_count and data_size) and the own messages (from the controller's
// MEDL, which must be loaded). Returns 0, or 1 when a message of the table
// or an own message would not lie inside the CNI message area with the
// bytes the application writes; the host must then not be started.
int attach_host(HostRecord *host, Controller *controller, uint32_t node_count, uint32_t data_size);

// ---- parts, exposed for tests --------------------------------------------------
// Words one message takes: (d + 1) / 2 + 1.
uint32_t host_message_words(uint32_t data_size);
// Fills rows 0 .. floor(n/2) - 1 of `table`, clears the others.
void host_message_table(uint32_t table[HOST_MESSAGE_ROWS][HOST_MESSAGE_COLUMNS], uint32_t node_count,
                        uint32_t data_size);
// The own message pairs from `medl` into pairs[0..], returning their number.
uint32_t host_own_messages(const MedlTable *medl, HostMessagePair pairs[HOST_OWN_PAIR_CAPACITY]);
// Data bytes the application writes into each message: d, at most 16.
uint32_t host_text_bytes(uint32_t data_size);
// The tasks and hooks (argument: the HostRecord).
void host_initialisation(void *argument);
void host_evaluation(void *argument);
void host_measurement(void *argument);
void host_node_fall(void *argument);
void host_node_reintegration(void *argument);
