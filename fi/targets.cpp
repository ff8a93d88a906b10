/*
 * Builds and reads the fault target table, moving each mask, base and weight through a relaxed
 * atomic load or store. The masks must be in the table before the weights are set, because the
 * weights come from the mask totals; binding the memory pointers does not affect them. The picker
 * then walks the weights with a running sum. Relaxed order keeps one field whole but does not
 * order fields against each other, so a reader may meet a new weight beside an old base.
 */
#include "fi/targets.h"

#include <atomic>

#include "fi/faultmask.h"

namespace {

template <class T> void store_whole(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T> T load_whole(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

uint32_t mask_total(TargetEntry *entry)
{
    const FaultMask *mask = target_mask(entry);
    return mask ? mask->total : 0;
}

} // namespace

void init_target_table(TargetEntry *table, const FaultMask *status_mask,
                       const FaultMask *control_mask, const FaultMask *message_mask,
                       const FaultMask *register_mask)
{
    const FaultMask *masks[TARGET_TABLE_SIZE] = {status_mask,   control_mask,  message_mask,
                                                 register_mask, register_mask, nullptr};
    for (uint32_t i = 0; i < TARGET_TABLE_SIZE; ++i) {
        store_whole(table[i].mask, masks[i]);
        store_whole(table[i].base, static_cast<uint32_t *>(nullptr));
        store_whole(table[i].weight, 0.0);
    }
}

void bind_target_table(TargetEntry *table, uint32_t *cni, uint32_t *ch1, uint32_t *ch2)
{
    store_whole(table[TARGET_STATUS].base, cni);
    store_whole(table[TARGET_CONTROL].base, cni);
    store_whole(table[TARGET_MESSAGE].base, cni);
    store_whole(table[TARGET_CH1_CRC].base, ch1);
    store_whole(table[TARGET_CH2_CRC].base, ch2);
}

void set_target_weights(TargetEntry *table, TargetAreas areas)
{
    const uint32_t s = areas.status ? mask_total(&table[TARGET_STATUS]) : 0;
    const uint32_t c = areas.control ? mask_total(&table[TARGET_CONTROL]) : 0;
    const uint32_t m = areas.message ? mask_total(&table[TARGET_MESSAGE]) : 0;
    // Both channel entries share one register mask, so entry 3 gives the total for entry 4 too.
    const uint32_t r = areas.registers ? mask_total(&table[TARGET_CH1_CRC]) : 0;
    // Each CNI area counts four times in the denominator, so with CNI areas
    // selected three injections in four on average hit nothing.
    const double d = 4.0 * (double(s) + double(c) + double(m)) + 2.0 * double(r);
    // With s = 386, c = 123, m = 320 and r = 16, d is 4 x 829 + 32 = 3348: status gets 386 / 3348,
    // about 0.115, and all weights together about 0.257. The test on d avoids 0 / 0, whose NaN
    // would spoil the running sum.
    const auto share = [d](uint32_t t) { return d > 0.0 ? double(t) / d : 0.0; };
    store_whole(table[TARGET_STATUS].weight, share(s));
    store_whole(table[TARGET_CONTROL].weight, share(c));
    store_whole(table[TARGET_MESSAGE].weight, share(m));
    store_whole(table[TARGET_CH1_CRC].weight, share(r));
    store_whole(table[TARGET_CH2_CRC].weight, share(r));
    store_whole(table[TARGET_NONE].weight, 0.0);
}

const FaultMask *target_mask(TargetEntry *entry)
{
    return load_whole(entry->mask);
}

uint32_t *target_base(TargetEntry *entry)
{
    return load_whole(entry->base);
}

double target_weight(TargetEntry *entry)
{
    return load_whole(entry->weight);
}

int32_t pick_target(TargetEntry *targets, uint32_t count, double u)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += target_weight(&targets[i]);
        // A draw on a boundary goes to the lower entry: with 0.5 on entries 3 and 4 alone, u = 0.5
        // gives 3 and u = 0.7 gives 4.
        if (sum >= u)
            return int32_t(i);
    }
    return -1;
}
