/*
 * Keeps reintegration times as a sorted histogram, reduces them to percentiles and a summary, and
 * finds the widest gap between wrapping clock readings. Adding and merging both go through one
 * sorted insert, so each slot number has a single bin. The rank search and the maximum rely on
 * that ascending order.
 */
#include "app/recorders/measurements.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// NaN is unequal even to itself, so test for it with std::isnan.
constexpr double NEVER = std::numeric_limits<double>::quiet_NaN();
}

void init_measurements(Measurements *m, uint32_t node_count)
{
    *m = Measurements{};
    m->nodes.assign(node_count, NodeMeasurements{NEVER, 0, 0, SlotHistogram{}, NEVER});
    m->startup_us = NEVER;
    m->precision_time_us = NEVER;
    m->largest_correction_us = NEVER;
}

uint32_t reintegration_slot_count(double elapsed_us)
{
    const double slots = std::ceil(elapsed_us * (1.0 / MEASUREMENT_SLOT_US));
    // The negated test also catches NaN. As an example, 1001 us is 4.004 slots and counts as 5.
    if (!(slots > 0.0)) return 0;
    // Clamped first, because converting an out-of-range double to an integer is undefined.
    return slots >= 4294967295.0 ? 4294967295u : uint32_t(slots);
}

void histogram_add(SlotHistogram *h, uint32_t slots, uint64_t count)
{
    auto &bins = h->bins;
    const auto at = std::lower_bound(bins.begin(), bins.end(), slots,
                                     [](const std::pair<uint32_t, uint64_t> &bin, uint32_t s) { return bin.first < s; });
    if (at != bins.end() && at->first == slots) at->second += count;
    else bins.insert(at, {slots, count});
}

void histogram_merge(SlotHistogram *into, const SlotHistogram &from)
{
    for (const auto &[slots, count] : from.bins) histogram_add(into, slots, count);
}

namespace {
uint64_t histogram_count(const SlotHistogram &h)
{
    uint64_t n = 0;
    for (const auto &bin : h.bins) n += bin.second;
    return n;
}
} // namespace

uint32_t nearest_rank(const SlotHistogram &h, double percent)
{
    const uint64_t n = histogram_count(h);
    // With 10 entries, 95 % gives ceil(9.5) = rank 10 and 50 % gives rank 5. The clamps below keep
    // 0 % at the first entry.
    uint64_t rank = uint64_t(std::ceil(percent / 100.0 * double(n)));
    if (rank < 1) rank = 1;
    if (rank > n) rank = n;
    uint64_t below = 0;
    for (const auto &[slots, count] : h.bins) {
        below += count;
        if (below >= rank) return slots;
    }
    return h.bins.empty() ? 0 : h.bins.back().first;
}

SlotSummary summarise_slots(const SlotHistogram &h)
{
    SlotSummary s{};
    s.count = histogram_count(h);
    // Returning here keeps back() away from empty bins.
    if (s.count == 0) return s;
    s.median = nearest_rank(h, 50.0);
    s.p95 = nearest_rank(h, 95.0);
    s.max = h.bins.back().first;
    for (const auto &bin : h.bins)
        if (bin.second != 0) s.histogram.push_back(bin);
    return s;
}

ClockSpread clock_spread(const double *readings, uint32_t count, double wrap)
{
    ClockSpread best{0.0, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j) {
            double d = readings[i] - readings[j];
            // Removes whole wraps: with wrap 65536, readings 10 and 65530 differ by -65520, which
            // becomes 16, so the first is ahead.
            d -= wrap * std::round(d / wrap);
            if (std::abs(d) > best.spread) best = d >= 0.0 ? ClockSpread{d, i, j} : ClockSpread{-d, j, i};
        }
    return best;
}

double non_target_falls_per_fall(const Measurements &m, uint32_t fall_count)
{
    if (fall_count == 0) return NEVER;
    return double(m.non_target_falls) / double(fall_count);
}
