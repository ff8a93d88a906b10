// The window's long state history: the protocol states of nodes 0..3 (the
// nodes the cluster has among them) for the whole run, sampled as the
// snapshot's ring samples them (an entry per 250 time units, each with the
// states at the step that reached its time), at a grain that doubles
// whenever the store is full: the first HISTORY_STORE_CAPACITY entries at
// 250 time units each (65 s), then every two neighbours become one, which
// keeps the first of them that differs from the entry before (so a change
// of state stays visible at the coarser grain).
//
// Fed by the stepping thread after every step (`Sample`, through the
// emulation thread's observer: it only reads the CNI's protocol state, so
// the trajectory is the same with it), read by the window's thread
// (`Columns`); a mutex keeps the two apart, taken by the stepping thread
// only when a sample is due. No Qt.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "app/va1emthr.h"

struct Cluster;

constexpr uint32_t HISTORY_STORE_CAPACITY = 1u << 18;
constexpr uint8_t HISTORY_NO_SAMPLE = 0xFF; // a column before the first sample or after the last

class TStateHistory {
public:
    // `capacity`: entries before the grain doubles (smaller in tests).
    TStateHistory(const Cluster *cluster, uint32_t nodes, uint32_t capacity = HISTORY_STORE_CAPACITY);

    // After every step, at simulated time `now`.
    void Sample(double now);

    // The columns [from + c x width, from + (c + 1) x width) for c < columns:
    // per column and node the first state in it that differs from the
    // column before (else that column's), HISTORY_NO_SAMPLE where no
    // sample lies; `states` gets columns x VIEW_NODES bytes.
    void Columns(double from, double width, int columns, std::vector<uint8_t> *states) const;
    // The time of the newest entry (-1 before the first) and the grain.
    double NewestTime() const;
    double Grain() const;
    uint32_t Nodes() const { return FNodes; }

    // The observer that feeds it, and then `next` (a recorder's, or none).
    StepObserver Observer(const StepObserver &next);

private:
    void Halve();

    const Cluster *FCluster;
    uint32_t FNodes;
    uint32_t FCapacity;
    mutable std::mutex FMutex;
    std::vector<uint32_t> FEntries; // byte i: node i's state
    double FGrain = HISTORY_SAMPLE_INTERVAL;
    double FNextTime = 0.0; // the time of the next entry
    StepObserver FNext;
};
