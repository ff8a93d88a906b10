// The fault injector: one simulation process that corrupts single bits in
// bursts.
//
// A burst is `planned` injections spread evenly over `burst_length`; bursts
// follow one another at normally distributed intervals (mean
// `stream_period`, deviation `stream_deviance`), measured from the end of
// one burst to the start of the next. Each injection chooses a target entry
// by weight (`pick_target`), a bit uniformly among the bits its mask allows,
// and clears, sets or flips that bit directly in memory: no accessor, no
// write notification. The injector never reads back what it corrupts.
//
// All random numbers come from `stream`, seeded with 111 at creation and
// never reseeded, so a run with the same settings makes the same injections
// at the same simulated times.
//
// Set-up (the cluster assembly): `create_fault_injector("Fault Injector")`,
// `set_burst_hook`, then `process_wake(injector, 1000.0)`. Between steps the
// emulation thread applies `set_effect`, `set_burst`, `set_stream`,
// `set_targets` (when the window handed over a table) and `set_enabled`.
// The setters only store; the body reads effect, bits per injection,
// targets and burst length at every injection, the burst size at the start
// of a burst and the stream parameters at its end.
//
// The target table and its masks are held by reference and must outlive the
// injector. The process's destructor disposes of the stream; the kernel
// disposes of the process (`sim_cleanup`).
#pragma once

#include <cstdint>

#include "kernel/dorval.h"

struct RandomStream;
struct TargetEntry;
struct FaultInjector;

// Called at the start (`in_burst` 1) and at the normal end (`in_burst` 0) of
// every burst; not called for a burst that `set_enabled` cut short.
using BurstHook = void (*)(FaultInjector *injector, void *argument);
// Called after every injection whose effect (clear, set or flip) was applied
// to a word: `entry` is the chosen target table entry, `word` the index of
// the word in the entry's memory and `bit` the one-bit mask applied. For
// observers only (a recorder): it must change nothing.
using InjectionHook = void (*)(FaultInjector *injector, void *argument, uint32_t entry, uint32_t word,
                               uint32_t bit);

enum FaultEffect : uint8_t {
    FAULT_CLEAR = 0,
    FAULT_SET = 1,
    FAULT_FLIP = 2, // any other value makes every injection change nothing
};

constexpr uint32_t FAULT_INJECTOR_SEED = 111;

struct FaultInjector : Process {
    RandomStream *stream;        // new, seed 111; disposed of by the destructor
    uint32_t done;               // 0; bits counted so far in the current burst
    uint32_t total_injected;     // 0; sum of `done` over all finished bursts
    uint32_t burst_count;        // 0; finished bursts (also those cut short)
    uint32_t in_burst;           // 0; 1 from the start of a burst until it ends
    uint32_t planned;            // 0; bits the current burst is to inject
    uint32_t stop_requested;     // 0; ends the current burst early
    uint32_t enabled;            // 1
    TargetEntry *targets;        // none; the target table
    uint32_t target_count;       // 0; entries in `targets`
    uint8_t effect;              // 0; FaultEffect
    uint32_t random_burst_size;  // 0; 1: each burst's size drawn from 1 .. burst_size
    uint32_t bits_per_injection; // 1; added to `done` per injection
    uint32_t burst_size;         // 1; injections per burst (upper bound when drawn)
    double burst_length;         // 0.0; span of one burst; <= 0: no holds inside a burst
    double stream_period;        // 1000.0; mean interval between bursts
    double stream_deviance;      // 125.0; its standard deviation
    BurstHook burst_hook;        // none
    void *hook_argument;         // none; passed to `burst_hook`
    InjectionHook injection_hook; // none; observers of the injections
    void *injection_argument;    // none; passed to `injection_hook`
    uint32_t burst_requested;    // 0; 1: one burst is due at once, enabled or not (request_burst)
};

// Allocates and registers the injector process (NEW_PASSIVE), named `name`
// (not copied; it must outlive the process), with every field at its initial
// value and its own stream seeded with 111.
FaultInjector *create_fault_injector(const char *name);

void set_burst_hook(FaultInjector *injector, BurstHook hook, void *argument);
// A null hook removes it.
void set_injection_hook(FaultInjector *injector, InjectionHook hook, void *argument);
void set_targets(FaultInjector *injector, TargetEntry *table, uint32_t count);
// A `bits_per_injection` of 0 would let a burst never end (inside one step
// when the burst length is 0, so simulated time would stop): it is ignored
// and the previous value kept.
void set_effect(FaultInjector *injector, uint8_t effect, uint32_t bits_per_injection);
void set_burst(FaultInjector *injector, uint32_t burst_size, double burst_length);
void set_stream(FaultInjector *injector, double period, double deviance);

// Acts only on a change of `enabled`. Disabling during a burst ends it after
// the running hold, without the end-of-burst hook call; disabling while it
// waits lets the wait run out, after which it passivates. An injector that
// is not planned is woken with delay 0, so enabling a passive injector
// starts a burst at once (unless it is the process that ran last, which
// `process_wake` refuses: it then stays passive until disabled and enabled
// again).
void set_enabled(FaultInjector *injector, uint32_t flag);

// One burst now, with the injector's current settings, whether it is
// enabled or not (a scenario's "burst"): an injector that waits for its next
// burst or is disabled is woken at once and starts the burst; one that is in
// a burst starts the requested one as soon as the running one ends. After
// the requested burst an enabled injector draws its next interval as after
// any burst; a disabled one passivates again. Call it from another process.
void request_burst(FaultInjector *injector);

// One injection with the injector's stream, targets and effect: u in [0, 1]
// chooses the entry, k in 1 .. total the bit. Changes nothing when no entry
// is chosen, the entry has no mask, no base or an empty mask, or the effect
// is not 0, 1 or 2.
void inject_fault(FaultInjector *injector);

// The bit (a one-bit word) of the k-th set bit of `word`, counted from bit
// 0 upward (k >= 1). A word with fewer than k set bits is a broken mask: the
// assertion "x != 0" of fi/sl1fault ends the program.
uint32_t select_bit(uint32_t word, uint32_t k);

// Clears, sets or flips `bit` in `*word`; any other effect leaves it.
void apply_effect(uint32_t *word, uint32_t bit, uint8_t effect);
