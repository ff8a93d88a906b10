#include "fi/sl1fault.h"

#include <algorithm>

#include "fi/faultmask.h"
#include "fi/targets.h"
#include "kernel/random.h"
#include "ttpc/fl1debug.h"
#include "ttpc/sl1func.h"

namespace {

constexpr const char *MODULE = "fi/sl1fault";
// The bit-scan check reports this line number wherever it sits in the file,
// so its trace-log record stays the same from one version to the next.
constexpr int BIT_SCAN_ASSERT_LINE = 200;

FaultInjector *self()
{
    return static_cast<FaultInjector *>(current_process());
}

void fault_injector_destructor(DynMem *object)
{
    auto *injector = static_cast<FaultInjector *>(object);
    if (injector->stream) {
        dispose_random_stream(injector->stream);
        injector->stream = nullptr;
    }
}

// Never above UINT32_MAX, so `done < planned` cannot start over by wrapping.
uint32_t add_saturating(uint32_t a, uint32_t b)
{
    return uint32_t(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX));
}

uint32_t draw_burst_size(FaultInjector *fi)
{
    if (!fi->random_burst_size)
        return fi->burst_size;
    return uint32_t(random_uniform(fi->stream, 1.0, double(fi->burst_size)) + 0.499999);
}

// Everything that must survive a hold lives in the record; `fi` is fetched
// again after every suspension.
void fault_injector_body(Process *)
{
    for (;;) {
        FaultInjector *fi = self();
        if (!fi->enabled && !fi->burst_requested) {
            passivate();
            continue;
        }

        fi->burst_requested = 0;
        fi->stop_requested = 0;
        fi->in_burst = 1;
        fi->planned = draw_burst_size(fi);
        if (fi->burst_hook)
            fi->burst_hook(fi, fi->hook_argument);

        while (!fi->stop_requested && fi->done < fi->planned) {
            inject_fault(fi);
            fi->done = add_saturating(fi->done, fi->bits_per_injection);
            if (fi->burst_length > 0) {
                hold(fi->burst_length / fi->planned);
                fi = self();
            }
        }

        fi->burst_count += 1;
        fi->total_injected += fi->done;
        fi->in_burst = 0;
        fi->done = 0;
        if (!fi->stop_requested && fi->burst_hook)
            fi->burst_hook(fi, fi->hook_argument);

        if (!fi->enabled || fi->burst_requested)
            continue;
        double d = random_normal(fi->stream, fi->stream_deviance, fi->stream_period);
        // Also catches a NaN from a period or deviance the window let through:
        // the calendar cannot order a process planned at NaN.
        if (!(d >= 0))
            d = 0;
        hold(d);
    }
}

} // namespace

FaultInjector *create_fault_injector(const char *name)
{
    auto *fi = static_cast<FaultInjector *>(kernel_alloc(sizeof(FaultInjector)));
    inic_process(fi, fault_injector_body);
    fi->destructor = fault_injector_destructor;
    fi->name = name;
    fi->stream = new_random_stream(FAULT_INJECTOR_SEED);
    // kernel_alloc zero-fills the record: every other field starts at 0 or none.
    fi->enabled = 1;
    fi->bits_per_injection = 1;
    fi->burst_size = 1;
    fi->stream_period = 1000.0;
    fi->stream_deviance = 125.0;
    return fi;
}

void set_injection_hook(FaultInjector *injector, InjectionHook hook, void *argument)
{
    injector->injection_hook = hook;
    injector->injection_argument = argument;
}

void set_burst_hook(FaultInjector *injector, BurstHook hook, void *argument)
{
    injector->burst_hook = hook;
    injector->hook_argument = argument;
}

void set_targets(FaultInjector *injector, TargetEntry *table, uint32_t count)
{
    injector->targets = table;
    injector->target_count = table ? count : 0;
}

void set_effect(FaultInjector *injector, uint8_t effect, uint32_t bits_per_injection)
{
    injector->effect = effect;
    if (bits_per_injection != 0)
        injector->bits_per_injection = bits_per_injection;
}

void set_burst(FaultInjector *injector, uint32_t burst_size, double burst_length)
{
    injector->burst_size = burst_size;
    injector->burst_length = burst_length;
}

void set_stream(FaultInjector *injector, double period, double deviance)
{
    injector->stream_period = period;
    injector->stream_deviance = deviance;
}

void set_enabled(FaultInjector *injector, uint32_t flag)
{
    if (flag == injector->enabled)
        return;
    injector->enabled = flag;
    if (flag == 0 && injector->in_burst == 1)
        injector->stop_requested = 1;
    if (!process_is_planned(injector))
        process_wake(injector, 0.0);
}

void request_burst(FaultInjector *injector)
{
    injector->burst_requested = 1;
    // In a burst the injector holds between injections; waking it would
    // crowd them. The burst's end picks the request up.
    if (!injector->in_burst)
        process_wake(injector, 0.0);
}

uint32_t select_bit(uint32_t word, uint32_t k)
{
    uint32_t x = word;
    uint32_t b = 1;
    for (;;) {
        if (x == 0)
            assertion_failed("(x != 0)", MODULE, BIT_SCAN_ASSERT_LINE);
        if ((x & 1) && --k == 0)
            return b;
        x >>= 1;
        b <<= 1;
    }
}

void apply_effect(uint32_t *word, uint32_t bit, uint8_t effect)
{
    switch (effect) {
    case FAULT_CLEAR: *word &= ~bit; break;
    case FAULT_SET: *word |= bit; break;
    case FAULT_FLIP: *word ^= bit; break;
    default: break;
    }
}

void inject_fault(FaultInjector *injector)
{
    // Both draws are made whenever an entry with a mask is chosen, so the
    // stream advances the same way whatever the memory holds.
    const double u = random_uniform(injector->stream, 0.0, 1.0);
    if (!injector->targets)
        return;
    const int32_t chosen = pick_target(injector->targets, injector->target_count, u);
    if (chosen < 0)
        return;
    TargetEntry *entry = &injector->targets[chosen];
    const FaultMask *mask = target_mask(entry);
    if (!mask || mask->total == 0)
        return;
    uint32_t k = uint32_t(random_uniform(injector->stream, 1.0, double(mask->total)) + 0.5);
    const uint32_t i = fault_mask_find_word(mask, &k);
    const uint32_t bit = select_bit(mask->words[i], k);
    uint32_t *base = target_base(entry);
    if (!base || injector->effect > FAULT_FLIP)
        return;
    apply_effect(base + i, bit, injector->effect);
    if (injector->injection_hook)
        injector->injection_hook(injector, injector->injection_argument, uint32_t(chosen), i, bit);
}
