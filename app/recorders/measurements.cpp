#include "app/recorders/measurements.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double NEVER = std::numeric_limits<double>::quiet_NaN();
}

void init_measurements(Measurements *m, uint32_t node_count)
{
    *m = Measurements{};
    m->nodes.assign(node_count, NodeMeasurements{NEVER, 0, 0, {}, NEVER});
    m->startup_us = NEVER;
    m->precision_time_us = NEVER;
    m->largest_correction_us = NEVER;
}

uint32_t reintegration_slot_count(double elapsed_us)
{
    const double slots = std::ceil(elapsed_us * (1.0 / MEASUREMENT_SLOT_US));
    if (!(slots > 0.0)) return 0;
    return slots >= 4294967295.0 ? 4294967295u : uint32_t(slots);
}

uint32_t nearest_rank(const std::vector<uint32_t> &sorted, double percent)
{
    const double n = double(sorted.size());
    size_t rank = size_t(std::ceil(percent / 100.0 * n));
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

SlotSummary summarise_slots(std::vector<uint32_t> values)
{
    SlotSummary s{};
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.count = uint32_t(values.size());
    s.median = nearest_rank(values, 50.0);
    s.p95 = nearest_rank(values, 95.0);
    s.max = values.back();
    for (const uint32_t v : values) {
        if (s.histogram.empty() || s.histogram.back().first != v) s.histogram.emplace_back(v, 0);
        ++s.histogram.back().second;
    }
    return s;
}

double non_target_falls_per_fall(const Measurements &m, uint32_t fall_count)
{
    if (fall_count == 0) return NEVER;
    return double(m.non_target_falls) / double(fall_count);
}
