/*
 * Derives the slot and round lengths from the parameters and judges whether they can run.
 * schedule_compute does plain integer arithmetic and rejects nothing; schedule_check then holds
 * its result against bounds on the slot length that follow from the crystal tolerance, against the
 * round limit and against the field widths. The writer uses the same Schedule and offset function,
 * so the values checked here have to stay in step with those it prints.
 */
#include "tools/medlforge/forge_schedule.h"

namespace {

// A value written into a MEDL field, for the width check.
struct FieldValue {
    const char *field;
    const char *params; // the parameters it derives from, for the message
    std::int64_t value;
    int width;
};

} // namespace

Schedule schedule_compute(const ForgeParams &p) {
    Schedule s{};
    const std::int64_t n = p.node_count;
    const std::int64_t d = p.data_size;
    const std::int64_t g = p.slot_granularity;
    // One word for each started group of 16 nodes, plus 2: 4 nodes give 3 words, 17 nodes give 4.
    s.c_state_words = (n + 15) / 16 + 2;
    s.i_frame_bits = 16 * s.c_state_words + 32;
    s.n_frame_bits = 8 * d + 32;
    s.longest_frame = s.n_frame_bits >= s.i_frame_bits ? s.n_frame_bits : s.i_frame_bits;
    // An exact multiple still gains a whole granule, so the frame never
    // fills its slot up to the end.
    const std::int64_t busy = s.longest_frame + p.ifg_duration;
    // With the defaults the longest frame is 80 bits, busy is 181 and the slot 181 - 31 + 50 =
    // 200; a busy of exactly 200 would give 250.
    s.slot_duration = busy - busy % g + g;
    s.round_length = n * s.slot_duration;
    // An odd byte count is rounded up to a whole word: 5 bytes take 3 data words and the header
    // word.
    s.message_words = (d + 1) / 2 + 1;
    s.cycle_slots = static_cast<std::int64_t>(p.tdma_rounds) * n;
    return s;
}

bool schedule_is_n_frame(const ForgeParams &p, std::int64_t round, std::int64_t slot) {
    if (p.frame_layout == 0)
        return round % 2 == 0;
    return round % 2 == slot % 2;
}

double schedule_precision_us(std::int64_t slot, std::int32_t tolerance_ppm) {
    // At 100 ppm a slot of 200 macroticks gives 0.1 + 0.4 = 0.5 microseconds.
    return PRECISION_FLOOR_US + PRECISION_PER_SLOT * double(tolerance_ppm) * 1e-6 * double(slot);
}

std::int64_t schedule_shortest_slot(std::int64_t frame_bits, std::int32_t tolerance_ppm) {
    // The smallest S with S - 101 - precision(S) > bits x 15625 / 32768.
    const double transmission = double(frame_bits) * 15625.0 / 32768.0;
    // The precision grows with the slot itself, so its share is moved to the divisor. At the
    // largest accepted tolerance, 1000 ppm, the rate is still 0.98.
    const double rate = 1.0 - PRECISION_PER_SLOT * double(tolerance_ppm) * 1e-6;
    std::int64_t slot = static_cast<std::int64_t>((double(EVALUATION_LEAD) + transmission + PRECISION_FLOOR_US) / rate);
    // The start value is truncated and may lie one short. For 80 bits at 100 ppm it is 139, which
    // leaves 37.62 for a transmission of 38.15; 140 leaves 38.62 and is returned.
    while (double(slot - EVALUATION_LEAD) - schedule_precision_us(slot, tolerance_ppm) <= transmission)
        ++slot;
    return slot;
}

std::int64_t schedule_longest_synchronised_slot(std::int32_t tolerance_ppm) {
    // CORRECTION_PER_SLOT x ppm x 1e-6 x S microticks <= SYNC_LIMIT_MICROTICKS
    if (tolerance_ppm <= 0)
        return LONGEST_SLOT;
    // 100 ppm gives 8000000 / 24000, so 333 macroticks; 10 ppm would give 3333 and is cut to
    // LONGEST_SLOT. The test above keeps 0 ppm out of the division.
    const std::int64_t most = static_cast<std::int64_t>(SYNC_LIMIT_MICROTICKS * 1e6 /
                                                        (CORRECTION_PER_SLOT * double(tolerance_ppm)));
    return most < LONGEST_SLOT ? most : LONGEST_SLOT;
}

std::int64_t schedule_cold_start_offset(const Schedule &s, std::int64_t node) {
    // With the default slot of 200 and round of 800, node 0 gets 599 and node 3 gets 1199.
    return s.round_length + node * s.slot_duration - s.slot_duration - 1;
}

int schedule_check(const ForgeParams &p, const Schedule &s, std::FILE *err) {
    int messages = 0;
    const std::int64_t S = s.slot_duration, R = s.round_length, M = s.longest_frame;
    const std::int64_t I = s.i_frame_bits, last = p.node_count - 1;
    const std::int32_t ppm = p.crystal_tolerance_ppm;
    const std::int64_t shortest = schedule_shortest_slot(M, ppm);
    const std::int64_t longest = schedule_longest_synchronised_slot(ppm);
    if (p.node_count == 1) {
        std::fprintf(err, "Error: Parameter 'n' must be at least 2: the cold start of a single node is "
                          "never answered, so it never gets past the cold start.\n");
        return 1;
    }
    // At most one message on the slot length. The watchdog test must precede the synchronisation
    // test: the synchronised limit is at most LONGEST_SLOT, so in the other order the watchdog
    // message could not appear.
    if (S < shortest) {
        std::fprintf(err,
                     "Error: Parameters 'i' and 'g' give slots of %lld macroticks; frames of %lld bits "
                     "need at least %lld, to be over 101 macroticks before the slot's end by the clocks' "
                     "precision with crystals within +-%d ppm (crystal_tolerance_ppm).\n",
                     static_cast<long long>(S), static_cast<long long>(M), static_cast<long long>(shortest), ppm);
        ++messages;
    } else if (S > LONGEST_SLOT) {
        std::fprintf(err,
                     "Error: Parameters 'i' and 'g' give slots of %lld macroticks, longer than the "
                     "watchdog period of %lld macroticks (65535 microticks).\n",
                     static_cast<long long>(S), static_cast<long long>(LONGEST_SLOT));
        ++messages;
    } else if (S > longest) {
        std::fprintf(err,
                     "Error: Parameters 'i' and 'g' give slots of %lld macroticks; with crystals within "
                     "+-%d ppm (crystal_tolerance_ppm) the clock synchronisation every fourth slot would need "
                     "corrections beyond its limit of 0.45 macrotick: at most %lld macroticks.\n",
                     static_cast<long long>(S), ppm, static_cast<long long>(longest));
        ++messages;
    }
    if (p.tdma_rounds > MOST_ROUNDS) {
        std::fprintf(err,
                     "Error: Parameter 'r' must be at most %d: a host answers the life-sign once per "
                     "TDMA round from a task table of 10 entries, two of which hold the application's "
                     "tasks.\n",
                     MOST_ROUNDS);
        ++messages;
    }
    // The widest value of each field is the last node's.
    const FieldValue fields[] = {
        {"sru_slot_duration", "'i' and 'g'", S, 16},
        {"controller_cfg_params.tdma_round_length", "'n', 'i' and 'g'", R, 15},
        {"controller_cfg_params.startup_timeout", "'n', 'i' and 'g'", last * S, 16},
        {"bus_guardian_cold_start.bg_slot_offset", "'n', 'i' and 'g'", schedule_cold_start_offset(s, last), 16},
        {"bus_guardian_cold_start.bg_slot_duration", "'n'", I + 1, 16},
        {"role_list.bus_guardian.bg_slot_offset", "'n', 'i' and 'g'", R - S - 1, 16},
        {"implementation_params.synchronization_period_params.bg_slot_duration", "'i' and 'd'",
         p.ifg_duration + M + 1, 16},
        {"implementation_params.listen_cold_start_period_params.bg_slot_offset", "'n', 'i' and 'g'",
         2 * R + last * S - 2, 16},
    };
    for (const FieldValue &f : fields) {
        // The largest unsigned value of the width: 32767 for 15 bits, 65535 for 16. The 64-bit
        // values keep an excess visible instead of wrapping.
        const std::int64_t most = (std::int64_t{1} << f.width) - 1;
        if (f.value >= 0 && f.value <= most)
            continue;
        std::fprintf(err, "Error: Parameters %s give %s %lld, wider than its %d bits (at most %lld).\n",
                     f.params, f.field, static_cast<long long>(f.value), f.width, static_cast<long long>(most));
        ++messages;
        break; // the first field that does not fit says enough
    }
    return messages;
}
