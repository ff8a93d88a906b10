/*
 * Turns the fault injector's burst edges and the nodes' falls and start-ups into counters in one
 * shared FaultResults. A fall leaves its time in `last_fall_time`; the next burst start reads a
 * nonzero value there as "Fall", clears it and feeds 1 or 0 to the running mean. Start-ups are
 * measured against that same field, so the order in which the hooks arrive decides the result.
 */
#include "fi/faulteval.h"

#include <cmath>

#include "fi/sl1fault.h"

std::atomic<int32_t> target_node{0};

namespace {

constexpr uint32_t MAX_NODES = 64;
constexpr double SLOTS_PER_US = 0.004; // one slot taken as 250 us

// Bits of nodes first .. first + 31 that exist (node < node_count) cleared.
uint32_t reset_word(uint32_t node_count, uint32_t first)
{
    // Guards the subtraction below, which would wrap: with 4 nodes, the word for nodes 32..63 is
    // all ones.
    if (node_count <= first)
        return 0xFFFFFFFFu;
    const uint32_t present = node_count - first;
    // A shift by 32 is undefined, so a full word is handled apart. 4 present nodes give
    // 0xFFFFFFF0.
    return present >= 32 ? 0u : ~((uint32_t(1) << present) - 1u);
}

} // namespace

EffectTally *create_effect_tally()
{
    auto *tally = static_cast<EffectTally *>(kernel_alloc(sizeof(EffectTally)));
    inic_dyn_mem(tally);
    tally->samples = 0.0;
    tally->mean = 1.0;
    return tally;
}

void tally_add(EffectTally *tally, double x)
{
    const double k = std::trunc(tally->samples);
    // The first value has k = 0, so the initial mean of 1.0 carries no weight; adding 1 and then 0
    // gives 0.5.
    tally->mean = (x + k * tally->mean) / (k + 1.0);
    tally->samples += 1.0;
}

double tally_mean(const EffectTally *tally)
{
    // Before the assembly has created the tally nothing has been judged.
    return tally ? tally->mean : 1.0;
}

void record_burst(FaultResults *results, const FaultInjector *injector, uint32_t node_count)
{
    if (injector->in_burst == 0) {
        results->injections += 1;
        return;
    }
    const uint32_t n = node_count < MAX_NODES ? node_count : MAX_NODES;
    results->fallen_nodes[0] = reset_word(n, 0);
    results->fallen_nodes[1] = reset_word(n, 32);
    const bool fell = results->last_fall_time != 0.0;
    if (fell) {
        results->fall_count += 1;
        results->last_fall_time = 0.0;
    } else {
        results->no_fall_count += 1;
    }
    if (results->effect_tally)
        tally_add(results->effect_tally, fell ? 1.0 : 0.0);
}

void record_node_fall(FaultResults *results, uint32_t node, double now)
{
    // Widened to 64 bits so that a negative target cannot match a large unsigned node number.
    if (int64_t(node) != int64_t(target_node.load(std::memory_order_relaxed)))
        results->fp_count += 1;
    if (node < MAX_NODES)
        results->fallen_nodes[node / 32] |= uint32_t(1) << (node % 32);
    // The mask stays full until the next burst start, so every further fall
    // in this interval counts again.
    if (results->fallen_nodes[0] == 0xFFFFFFFFu && results->fallen_nodes[1] == 0xFFFFFFFFu)
        results->cf_count += 1;
    results->last_fall_time = now;
}

void record_node_start(FaultResults *results, uint32_t node_count, double now)
{
    results->last_start_time = now;
    if (results->injections == 0)
        return;
    // With 4 nodes, a start-up 600 us after the fall gives ceil(2.4) = 3 slots: above 2, at most
    // 4, hence `reint_round`.
    const double b = std::ceil((now - results->last_fall_time) * SLOTS_PER_US);
    const double n = double(node_count);
    if (b <= double(node_count / 2))
        results->reint_half += 1;
    else if (b <= n)
        results->reint_round += 1;
    else
        results->reint_late += 1;
    results->reint_count += 1;
}
