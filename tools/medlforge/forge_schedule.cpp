#include "tools/medlforge/forge_schedule.h"

Schedule schedule_compute(const ForgeParams &p) {
    Schedule s{};
    const std::int64_t n = p.node_count;
    const std::int64_t d = p.data_size;
    const std::int64_t g = p.slot_granularity;
    s.c_state_words = (n + 15) / 16 + 2;
    s.i_frame_bits = 16 * s.c_state_words + 32;
    s.n_frame_bits = 8 * d + 32;
    s.longest_frame = s.n_frame_bits >= s.i_frame_bits ? s.n_frame_bits : s.i_frame_bits;
    // An exact multiple still gains a whole granule, so the frame never
    // fills its slot up to the end.
    const std::int64_t busy = s.longest_frame + p.ifg_duration;
    s.slot_duration = busy - busy % g + g;
    s.round_length = n * s.slot_duration;
    s.message_words = (d + 1) / 2 + 1;
    s.cycle_slots = static_cast<std::int64_t>(p.tdma_rounds) * n;
    return s;
}

bool schedule_is_n_frame(const ForgeParams &p, std::int64_t round, std::int64_t slot) {
    if (p.frame_layout == 0)
        return round % 2 == 0;
    return round % 2 == slot % 2;
}
