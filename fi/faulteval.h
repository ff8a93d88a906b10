// Fault effect evaluation: what the injected faults did to the cluster.
//
// At every burst start the interval since the previous burst start is
// judged: "Fall" when at least one node's host operating system entered its
// error state during it, "Did not fall" otherwise; the running mean of the
// judgements (1 for a fall, 0 otherwise) is "Succesfull %". Every completed
// start-up after the first normally ended burst is classified by the time
// since the latest fall, in slots of 250 us, against a TDMA round of
// `node_count` slots. Falls of nodes other than `target_node` count as "FP";
// a fall that completes the set of fallen nodes since the burst start (all
// 64 bits, the bits of non-existent nodes being set) counts as "CF".
//
// Feeding (the assembly connects these):
//   injector's burst hook     -> record_burst(results, injector, node_count)
//   host restart hook (fall)  -> record_node_fall(results, node, sim_time())
//   host start-up hook        -> record_node_start(results, node_count, sim_time())
// All of them run on the stepping thread, inside simulation processes.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/dorval.h"

struct FaultInjector;

// Running mean of the judgements; a kernel dynamic memory object, so the
// kernel frees it with the rest of the run (`sim_cleanup`).
struct EffectTally : DynMem {
    double samples; // 0.0; number of values added
    double mean;    // 1.0; mean of the values added, 1.0 until the first value
};

// Part of the cluster record. Every field starts at 0 (value-initialise the
// record); `effect_tally` is created at the end of the assembly.
struct FaultResults {
    uint32_t injections;      // bursts that ended normally ("Injections:")
    uint32_t fall_count;      // judged intervals with a fall ("Fall:")
    uint32_t no_fall_count;   // judged intervals without one ("Did not fall:")
    uint32_t reint_half;      // start-ups within n/2 slots of the latest fall
    uint32_t reint_round;     // after more than n/2 and at most n slots
    uint32_t reint_late;      // after more than n slots
    uint32_t reint_count;     // all classified start-ups
    uint32_t fp_count;        // falls of nodes other than the target node ("FP")
    uint32_t cf_count;        // falls that completed the set of fallen nodes ("CF")
    uint32_t fallen_nodes[2]; // bit i: node i fell since the burst start (nodes 0..31, 32..63)
    double last_fall_time;    // latest fall of any node; 0: none pending judgement
    double last_start_time;   // latest completed start-up of any node
    EffectTally *effect_tally;
};

// The node the window injects into; written by the window's thread, read
// here on the stepping thread (a change takes effect with the next fall).
// Any value is allowed: one outside the cluster makes every fall an "FP".
extern std::atomic<int32_t> target_node;

// Allocates and registers a tally with `samples` 0 and `mean` 1.0.
EffectTally *create_effect_tally();
// mean <- (x + k mean) / (k + 1) with k = samples truncated; samples += 1.
void tally_add(EffectTally *tally, double x);
double tally_mean(const EffectTally *tally);

// The burst hook's work. At a burst start (`in_burst` 1): the fallen-node
// set is reset (nodes 0 .. node_count - 1 cleared, all other bits set) and
// the interval since the previous start is judged, clearing
// `last_fall_time`. At a normal burst end (`in_burst` 0): `injections` += 1.
// A node_count above 64 is taken as 64.
void record_burst(FaultResults *results, const FaultInjector *injector, uint32_t node_count);

// A node's host operating system entered its error state at `now`. Node
// numbers 64 and above have no bit in the fallen-node set (the cluster never
// has them); they still count as falls.
void record_node_fall(FaultResults *results, uint32_t node, double now);

// A node's host operating system completed its start-up at `now`. Not
// classified before the first normally ended burst. b = ceil((now -
// last_fall_time) x 0.004): b <= n/2 (integer division) -> reint_half,
// else b <= n -> reint_round, else reint_late.
void record_node_start(FaultResults *results, uint32_t node_count, double now);
