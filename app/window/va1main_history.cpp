/*
 * Stores node states at evenly spaced times in a bounded vector and condenses them into display
 * columns. Entry k stands for the time k x FGrain, so no times are stored; when the vector is
 * full, Halve merges neighbours and doubles the grain. Sample is the writer, run through the
 * observer after each step, and Columns, NewestTime and Grain read under the same mutex.
 */
#include "app/window/va1main_history.h"

#include <cmath>

#include "app/cluster.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1ctrl.h"

namespace {

uint8_t state_of(uint32_t entry, uint32_t node) { return uint8_t(entry >> (8 * node)); }

} // namespace

// At least two entries, since halving a single one leaves one and gains no room. FNodes stops at
// VIEW_NODES because an entry has one byte per node.
TStateHistory::TStateHistory(const Cluster *cluster, uint32_t nodes, uint32_t capacity)
    : FCluster(cluster), FNodes(nodes < VIEW_NODES ? nodes : VIEW_NODES), FCapacity(capacity < 2 ? 2 : capacity)
{
    FEntries.reserve(FCapacity);
}

void TStateHistory::Sample(double now)
{
    // Read without the lock: FNextTime is written only by Sample and by Halve, which Sample calls.
    if (!(now >= FNextTime)) return;
    uint32_t entry = 0;
    for (uint32_t i = 0; i < FNodes; ++i)
        entry |= (cni_get_protocol_state(&FCluster->controllers[i]->cni) & 0xFFu) << (8 * i);
    std::lock_guard<std::mutex> lock(FMutex);
    for (;;) {
        // Every entry time passed gets this moment's states.
        const double due = std::floor((now - FNextTime) / FGrain) + 1.0;
        // With grain 250, next time 500 and now 1100, due is 3: the entries for 500, 750 and 1000.
        // After an odd count was halved due can be 0, and nothing is added this time.
        if (double(FEntries.size()) + due <= double(FCapacity)) {
            FEntries.insert(FEntries.end(), size_t(due), entry);
            FNextTime = double(FEntries.size()) * FGrain;
            return;
        }
        Halve();
    }
}

// Called with FMutex held; it must not lock again. Even entries keep their time, as 2k x 250 is k
// x 500.
void TStateHistory::Halve()
{
    std::vector<uint32_t> halved((FEntries.size() + 1) / 2);
    for (size_t k = 0; k < halved.size(); ++k) {
        const uint32_t a = FEntries[2 * k], b = 2 * k + 1 < FEntries.size() ? FEntries[2 * k + 1] : a;
        const uint32_t before = k > 0 ? halved[k - 1] : a;
        uint32_t merged = 0;
        for (uint32_t node = 0; node < VIEW_NODES; ++node) {
            const uint8_t first = state_of(a, node), second = state_of(b, node);
            // With 5 kept before, the pair 5, 6 gives 6 and the pair 6, 5 gives 6 as well.
            const uint8_t kept = first != state_of(before, node) || k == 0 ? first : second;
            merged |= uint32_t(kept) << (8 * node);
        }
        halved[k] = merged;
    }
    FEntries.swap(halved);
    // The swapped-in vector has only its own small room; reserving again spares Sample
    // reallocations.
    FEntries.reserve(FCapacity);
    FGrain *= 2.0;
    FNextTime = double(FEntries.size()) * FGrain;
}

void TStateHistory::Columns(double from, double width, int columns, std::vector<uint8_t> *states) const
{
    states->assign(size_t(columns) * VIEW_NODES, HISTORY_NO_SAMPLE);
    std::lock_guard<std::mutex> lock(FMutex);
    const double count = double(FEntries.size());
    uint8_t before[VIEW_NODES] = {HISTORY_NO_SAMPLE, HISTORY_NO_SAMPLE, HISTORY_NO_SAMPLE, HISTORY_NO_SAMPLE};
    for (int c = 0; c < columns; ++c) {
        const double start = from + double(c) * width, end = start + width;
        // The entries whose times lie in the column; a column narrower
        // than the grain shows the entry it lies in.
        double first = std::ceil(start / FGrain), last = std::ceil(end / FGrain) - 1.0;
        // With grain 500, the column from 250 to 500 gets first 1 and last 0, so it shows entry 0.
        if (last < first) first = last = std::floor(start / FGrain);
        if (first < 0.0) first = 0.0;
        if (last >= count) last = count - 1.0;
        if (last < first || last < 0.0) continue;
        for (uint32_t node = 0; node < FNodes; ++node) {
            uint8_t shown = state_of(FEntries[size_t(first)], node);
            for (double k = first; k <= last; k += 1.0) {
                const uint8_t state = state_of(FEntries[size_t(k)], node);
                if (state != before[node]) {
                    shown = state;
                    break;
                }
            }
            (*states)[size_t(c) * VIEW_NODES + node] = shown;
            before[node] = shown;
        }
    }
}

double TStateHistory::NewestTime() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    // Negative while the store is empty.
    return (double(FEntries.size()) - 1.0) * FGrain;
}

double TStateHistory::Grain() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FGrain;
}

StepObserver TStateHistory::Observer(const StepObserver &next)
{
    // The copy is called through `self`, so this object must outlive the observer's use. A later
    // call replaces it.
    FNext = next;
    StepObserver observer;
    observer.self = this;
    observer.after_step = [](void *self) {
        auto *history = static_cast<TStateHistory *>(self);
        history->Sample(sim_time());
        if (history->FNext.after_step != nullptr) history->FNext.after_step(history->FNext.self);
    };
    observer.note = [](void *self, const char *text) {
        auto *history = static_cast<TStateHistory *>(self);
        if (history->FNext.note != nullptr) history->FNext.note(history->FNext.self, text);
    };
    return observer;
}
