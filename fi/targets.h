// The fault injector's target table: which memories it may hit, and how often.
//
// Six entries: 0 CNI status area, 1 CNI control area, 2 CNI message area
// (all three over the CNI image of the target node's controller), 3 and 4
// the frame CRC held by channel "CH1" and "CH2", 5 none (never chosen).
//
// The window owns the table and the masks for the whole program and keeps
// `base` and `weight` current from its own thread while the stepping thread
// injects. Every read and write of an entry's fields therefore goes through
// the operations below, which access each field as one whole (atomic) value:
// an injection may see an older or a newer binding, never a torn one.
#pragma once

#include <cstdint>

struct FaultMask;

struct TargetEntry {
    const FaultMask *mask; // which bits may be hit; null: the entry changes nothing
    uint32_t *base;  // word 0 of the target memory; null: the entry changes nothing
    double weight;   // probability of choosing this entry for one injection
};

enum TargetIndex : uint32_t {
    TARGET_STATUS = 0,
    TARGET_CONTROL = 1,
    TARGET_MESSAGE = 2,
    TARGET_CH1_CRC = 3,
    TARGET_CH2_CRC = 4,
    TARGET_NONE = 5,
    TARGET_TABLE_SIZE = 6,
};

// Which check boxes of "Fault Injection Target" are selected.
struct TargetAreas {
    bool status;    // "CNI - Status Area"
    bool control;   // "CNI - Control Area"
    bool message;   // "CNI - Message Area"
    bool registers; // "Internal Registers"
};

// Fills all six entries: the masks of entries 0..4 (register mask twice),
// no base, weight 0.
void init_target_table(TargetEntry *table, const FaultMask *status_mask,
                       const FaultMask *control_mask, const FaultMask *message_mask,
                       const FaultMask *register_mask);

// Points entries 0..2 at the target node's CNI image and entries 3 and 4 at
// the channel records "CH1" and "CH2" (their word 0). A null pointer makes
// its entries change nothing: the window passes null for a target node
// that the cluster does not have.
void bind_target_table(TargetEntry *table, uint32_t *cni, uint32_t *ch1, uint32_t *ch2);

// The weight rule. With s, c, m the totals of the selected CNI areas' masks
// and r the register mask's total, D = 4 (s + c + m) + 2 r (r only when
// "Internal Registers" is selected): each selected CNI area's entry gets its
// total / D, entries 3 and 4 each r / D when registers are selected, all
// others 0. Nothing selected (or D = 0): every weight 0.
void set_target_weights(TargetEntry *table, TargetAreas areas);

// Whole-value reads of one entry's fields (see above).
const FaultMask *target_mask(TargetEntry *entry);
uint32_t *target_base(TargetEntry *entry);
double target_weight(TargetEntry *entry);

// The entry for the draw u: walking from entry 0, the first whose running
// sum of weights (its own included) is at least u. -1 when `count` is 0 or
// u exceeds the sum of all weights. u = 0 chooses entry 0 whatever its
// weight.
int32_t pick_target(TargetEntry *targets, uint32_t count, double u);
