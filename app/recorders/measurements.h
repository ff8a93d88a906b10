// The protocol's own figures of one run, as the recorder (app/recorders/recorder.h)
// gathers them from the model's state after every kernel step. Plain
// values; none of them plays a part in the simulation.
//
// Times are simulated microseconds; NaN stands for "never" (no such moment
// in the run). A slot counts as 250 time units here, as in the fault
// evaluation (fi/faulteval.h), whatever the MEDL's slot durations.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

constexpr double MEASUREMENT_SLOT_US = 250.0;

// Reintegration times by their number of slots, exact at that resolution.
// Its memory grows with the number of distinct times, never with the number
// of reintegrations: a node that reintegrated after k distinct numbers of
// slots was down for at least 1 + 2 + ... + k slots, so a run of T slots
// holds at most sqrt(2 T) bins per node (26 000 for 24 simulated hours; a
// few dozen in practice).
struct SlotHistogram {
    std::vector<std::pair<uint32_t, uint64_t>> bins; // (slots, reintegrations), slots ascending
};

// Adds `count` reintegrations of `slots` slots.
void histogram_add(SlotHistogram *h, uint32_t slots, uint64_t count = 1);
// Adds every bin of `from`.
void histogram_merge(SlotHistogram *into, const SlotHistogram &from);

struct NodeMeasurements {
    double first_application_us; // the node's internal state first became APPLICATION
    uint32_t host_restarts;      // passes of its host through the error state (each calls the restart hook, if set)
    uint32_t falls;              // of those, the ones whose restart hook reported a fall to the fault evaluation
    SlotHistogram reintegration; // completed start-ups after a fall (or a scenario's `on`)
    double down_since_us;        // the fall that took the node down, NaN while it is up
};

// Per channel. `frames_sent` counts transmissions that the channel started
// (cold start frames included); the outcomes count the receivers' own
// verdicts (frame_status_a/b), once per receiver and end-of-slot
// evaluation, leaving out the sender's evaluation of its own slot.
struct ChannelMeasurements {
    uint64_t frames_sent;
    uint64_t correct;    // verdict 8: a complete frame whose check passed
    uint64_t crc_errors; // verdict 4: a complete frame whose CRC (or C-state) check failed
    uint64_t invalid;    // verdict 2: reception begun but not completed, or corrupted
    uint64_t no_frame;   // verdict 0: nothing received
    uint64_t collisions; // verdicts with the collision bit (1) set, whatever the rest
};

struct Measurements {
    std::vector<NodeMeasurements> nodes; // one per node
    ChannelMeasurements channels[2];     // CH1, CH2
    double startup_us;                   // the moment every node had reached APPLICATION once
    // Clock precision: once per slot (the first step at or after every
    // multiple of 250 us) the largest difference between the local clocks
    // of any two nodes in a synchronised state (STARTUP, APPLICATION,
    // READY, PASSIVE), in microseconds of a drift-free macrotick.
    uint64_t precision_samples;          // samples with at least two synchronised nodes
    double precision_us;                 // the largest over the run (0 without samples)
    double precision_time_us;            // its first moment
    uint32_t precision_nodes[2];         // the two nodes: the ahead one, the behind one
    // The clock correction term with the largest magnitude that any node
    // applied (clock_correction, microticks, as the CNI's 8 bits hold it).
    int32_t largest_correction;
    double largest_correction_us;        // its first moment (NaN: no correction other than 0)
    uint32_t largest_correction_node;
    // Falls split by the node injected into (`target_node` at the fall).
    uint32_t target_falls;
    uint32_t non_target_falls;
};

// Every node unseen, every count 0, every time NaN.
void init_measurements(Measurements *m, uint32_t node_count);

// The slots of a reintegration as the fault evaluation counts them: the
// ceiling of elapsed x 0.004.
uint32_t reintegration_slot_count(double elapsed_us);

// Nearest-rank percentile of the histogram (not empty): the smallest number
// of slots with at least `percent` % of the reintegrations at or below it.
uint32_t nearest_rank(const SlotHistogram &h, double percent);

struct SlotSummary {
    uint64_t count;  // reintegrations
    uint32_t median; // nearest rank 50 %
    uint32_t p95;    // nearest rank 95 %
    uint32_t max;
    // (slots, reintegrations) pairs, slots ascending.
    std::vector<std::pair<uint32_t, uint64_t>> histogram;
};

// All zero with an empty histogram when there are none.
SlotSummary summarise_slots(const SlotHistogram &h);

// The clock precision of one moment: the largest difference between any two
// of `count` clock readings (macroticks of a counter that wraps at `wrap`),
// each pair's difference taken the short way round the wrap, whatever wrap
// lies between them. `ahead` and `behind` index the pair (the first pair
// found of the largest); all 0 for fewer than two readings.
struct ClockSpread {
    double spread; // macroticks
    uint32_t ahead, behind;
};
ClockSpread clock_spread(const double *readings, uint32_t count, double wrap);

// Non-target falls per judged fall ("Fall:"), NaN when there was none.
double non_target_falls_per_fall(const Measurements &m, uint32_t fall_count);
