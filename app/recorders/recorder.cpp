#include "app/recorders/recorder.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "app/cluster.h"
#include "app/scenario_file.h"
#include "app/recorders/vcd.h"
#include "fi/faulteval.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/fp1frame.h"
#include "ttpc/sa1os.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

constexpr uint32_t CHANNELS = 2;
constexpr double CLOCK_WRAP = 65536.0; // the 16-bit local macrotick time
constexpr double NOMINAL_MICROTICKS_PER_US = 20.0;

// The controller's error flags in the CNI, as the waveform names them.
struct ErrorFlag {
    const char *name;
    int word;
};
constexpr ErrorFlag ERROR_FLAGS[] = {
    {"bus_guardian_error", cni_word::bus_guardian_error},
    {"clique_error", cni_word::clique_error},
    {"sync_error", cni_word::sync_error},
    {"membership_failure_error", cni_word::membership_failure_error},
    {"medl_error", cni_word::medl_error},
    {"blackout_error", cni_word::blackout_error},
    {"state_error", cni_word::state_error},
    {"own_slot_error", cni_word::own_slot_error},
    {"mode_violation_error", cni_word::mode_violation_error},
    {"message_error", cni_word::message_error},
    {"consistency_error", cni_word::consistency_error},
    {"watchdog_error", cni_word::watchdog_error},
};
constexpr uint32_t ERROR_FLAG_COUNT = sizeof ERROR_FLAGS / sizeof ERROR_FLAGS[0];

// frame_type: what the node has on a channel.
constexpr uint32_t SENT_N_FRAME = 0;
constexpr uint32_t SENT_I_FRAME = 1;
constexpr uint32_t SENT_COLD_START = 2; // an I-frame sent in COLDSTART

struct NodeSignals {
    uint32_t state, internal, guardian, host, restart, fall, membership, slot, mode, frame_type, correction, offset;
    uint32_t errors[ERROR_FLAG_COUNT];
    uint32_t cause;
};

struct ChannelSignals {
    uint32_t transmitting, sender;
    uint32_t outcome[MAX_SRU_COUNT];
    uint32_t verdict[MAX_SRU_COUNT];
};

struct InjectorSignals {
    uint32_t burst, injection, area, node, word, bit, field;
};

// What the last observation saw of a node, to tell what the step changed.
// The values of a node's waveform signals that every observation reads, as
// last written: an observation that finds them all unchanged writes none.
struct NodeShown {
    uint64_t membership;
    uint32_t state, internal, guardian, host, slot, mode, flags, cause;
    bool operator==(const NodeShown &) const = default;
};

struct NodeSeen {
    NodeShown shown;
    uint32_t internal_state;
    double expected_action_time;
    int32_t host_state;
    uint32_t host_switched_off; // a scenario has switched the host off
    uint32_t host_restarts;     // the host's count of its passes through the error state
};

struct ChannelSeen {
    uint32_t busy;
    const Controller *sender;
};

// Which part of the cluster a process's step may change: a node (its
// controller, timer, watchdog, bus guardian and host processes change only
// that node), a channel (the channel and its sender, through the guardian
// and the end of transmission), or anything (the fault injector, and any
// process not in the table).
constexpr int32_t OWNER_ANY = -1;
constexpr int32_t OWNER_CHANNEL = 1000; // + channel index
constexpr uint32_t OWNER_SLOTS = 1024;   // a power of two above 6 x 64 + 2

struct ProcessOwner {
    const Process *process;
    int32_t owner;
};

uint32_t owner_slot(const Process *process)
{
    return uint32_t((reinterpret_cast<uintptr_t>(process) / alignof(Process)) * 2654435761u) % OWNER_SLOTS;
}

bool synchronised(uint32_t state)
{
    switch (ControllerState(state)) {
    case ControllerState::STARTUP:
    case ControllerState::APPLICATION:
    case ControllerState::READY:
    case ControllerState::PASSIVE: return true;
    default: return false;
    }
}

} // namespace

struct Recorder {
    Cluster *cluster;
    uint32_t node_count;
    RecorderOptions options;
    bool waveform;        // a VCD is written
    bool window_started;  // the $dumpvars block is out
    bool window_ended;    // past vcd_to_us
    VcdWriter vcd;
    NodeSignals node_signals[MAX_SRU_COUNT];
    ChannelSignals channel_signals[CHANNELS];
    InjectorSignals injector_signals;
    uint32_t command_signal;
    NodeSeen nodes[MAX_SRU_COUNT];
    ChannelSeen channels[CHANNELS];
    double next_sample_us;
    // The ideal clock the offsets are shown against: drift-free, and equal
    // to the first synchronised clock when the cluster (re)started (no clock
    // counted at the sample before).
    bool ideal_set;
    double ideal_macroticks, ideal_us, ideal_macrotick_us;
    std::string register_names[CNI_MESSAGE_AREA]; // FI.field of each CNI word before the message area
    Measurements measurements;
    ProcessOwner owners[OWNER_SLOTS];
};

namespace {

int64_t now_ns() { return vcd_nanoseconds(sim_time()); }

void set(Recorder *r, uint32_t signal, uint64_t value)
{
    if (r->waveform) vcd_set(&r->vcd, signal, value);
}

void declare(Recorder *r)
{
    VcdWriter *w = &r->vcd;
    const uint32_t n = r->node_count;
    for (uint32_t i = 0; i < n; ++i) {
        NodeSignals &s = r->node_signals[i];
        vcd_scope(w, controller_name(i));
        s.state = vcd_declare(w, VcdKind::Reg, 4, "protocol_state");
        s.internal = vcd_declare(w, VcdKind::Reg, 4, "internal_state");
        s.guardian = vcd_declare(w, VcdKind::Reg, 3, "bus_guardian");
        s.host = vcd_declare(w, VcdKind::Reg, 3, "host_state");
        s.restart = vcd_declare(w, VcdKind::Event, 1, "restart");
        s.fall = vcd_declare(w, VcdKind::Event, 1, "fall");
        s.membership = vcd_declare(w, VcdKind::Reg, n, "membership", true);
        s.slot = vcd_declare(w, VcdKind::Reg, 9, "slot_position");
        s.mode = vcd_declare(w, VcdKind::Reg, 5, "mode");
        s.frame_type = vcd_declare(w, VcdKind::Reg, 2, "frame_type");
        s.correction = vcd_declare(w, VcdKind::Integer, 32, "clock_correction");
        s.offset = vcd_declare(w, VcdKind::Real, 64, "clock_offset");
        for (uint32_t e = 0; e < ERROR_FLAG_COUNT; ++e) s.errors[e] = vcd_declare(w, VcdKind::Wire, 1, ERROR_FLAGS[e].name);
        s.cause = vcd_declare(w, VcdKind::Reg, 16, "consistency_error_cause");
        vcd_upscope(w);
    }
    const char *channel_names[CHANNELS] = {"CH1", "CH2"};
    for (uint32_t c = 0; c < CHANNELS; ++c) {
        ChannelSignals &s = r->channel_signals[c];
        vcd_scope(w, channel_names[c]);
        s.transmitting = vcd_declare(w, VcdKind::Wire, 1, "transmitting");
        s.sender = vcd_declare(w, VcdKind::Reg, 6, "sender");
        for (uint32_t i = 0; i < n; ++i)
            s.outcome[i] = vcd_declare(w, VcdKind::Reg, 4, (std::string("outcome_") + controller_name(i)).c_str());
        for (uint32_t i = 0; i < n; ++i)
            s.verdict[i] = vcd_declare(w, VcdKind::Event, 1, (std::string("verdict_") + controller_name(i)).c_str());
        vcd_upscope(w);
    }
    InjectorSignals &f = r->injector_signals;
    vcd_scope(w, "FI");
    f.burst = vcd_declare(w, VcdKind::Wire, 1, "burst");
    f.injection = vcd_declare(w, VcdKind::Event, 1, "injection");
    f.area = vcd_declare(w, VcdKind::Reg, 3, "area");
    f.node = vcd_declare(w, VcdKind::Reg, 6, "node");
    f.word = vcd_declare(w, VcdKind::Reg, 13, "word");
    f.bit = vcd_declare(w, VcdKind::Reg, 5, "bit");
    f.field = vcd_declare(w, VcdKind::String, 1, "field");
    vcd_upscope(w);
    vcd_scope(w, "scenario");
    r->command_signal = vcd_declare(w, VcdKind::String, 1, "command");
    vcd_upscope(w);
    vcd_end_definitions(w);
}

uint64_t membership_bits(const Cni *cni, uint32_t n)
{
    const uint32_t *flags = cni_cstate(cni) + CSTATE_MEMBERSHIP;
    uint64_t bits = 0;
    // [0:n-1]: flag 0 is the leftmost (most significant) bit written.
    for (uint32_t j = 0; j < n; ++j) bits = (bits << 1) | (flags[j] & 1u);
    return bits;
}

// The local clock of `c` at `now` in macroticks, as a clock update at `now`
// would leave it (counter plus the fraction of the macrotick under way),
// computed without updating the clock. Not wrapped.
double clock_reading(const Controller *c, double now)
{
    const double q = macrotick_microticks(c);
    const double f = us_to_macroticks(c, now - c->last_update_time + c->fractional_carry) +
                     double(correction_step(c, now)) / q;
    return double(c->cni.words[cni_word::local_time_low] & 0xFFFFu) + (std::isfinite(f) ? f : 0.0);
}

// A healthy clock in a synchronised state reads within one slot of its
// C-state's global time (the action time of the slot under way, or of the
// next one once the slot has been evaluated). A clock that a fault moved
// further is one the controller will catch at its next time check; until
// then it is no synchronised clock and stays out of the precision.
bool clock_agrees(const Controller *c, double reading)
{
    const double slot = double(medl_bits(current_slot_entry(c)->sru_slot_duration, 16));
    double d = reading - double(cstate_get_global_time(cni_cstate(&c->cni)));
    d -= CLOCK_WRAP * std::round(d / CLOCK_WRAP);
    return d >= -slot && d <= slot;
}

// The clock's distance from the ideal clock, in microseconds of a
// drift-free macrotick, the short way round the wrap.
double offset_from_ideal(const Recorder *r, double reading, double now)
{
    double d = reading - (r->ideal_macroticks + (now - r->ideal_us) / r->ideal_macrotick_us);
    d -= CLOCK_WRAP * std::round(d / CLOCK_WRAP);
    // Nanoseconds, the waveform's resolution: a change below it is none.
    // (+ 0.0: a negative zero is the same offset, not a change.)
    return std::round(d * r->ideal_macrotick_us * 1000.0) / 1000.0 + 0.0;
}

// Once per slot: the clocks of the synchronised nodes (those whose clock
// agrees with their own C-state), for the precision and for the offsets on
// the waveform (not a number for a clock that does not count).
void sample_clocks(Recorder *r, double now)
{
    Measurements &m = r->measurements;
    double readings[MAX_SRU_COUNT];
    uint32_t nodes[MAX_SRU_COUNT];
    uint32_t count = 0;
    for (uint32_t i = 0; i < r->node_count; ++i) {
        const Controller *c = r->cluster->controllers[i];
        if (!synchronised(uint32_t(c->internal_state))) continue;
        const double reading = clock_reading(c, now);
        if (!clock_agrees(c, reading)) continue;
        readings[count] = reading;
        nodes[count++] = i;
    }
    if (r->waveform) {
        if (count == 0) {
            r->ideal_set = false;
        } else if (!r->ideal_set) {
            r->ideal_set = true;
            r->ideal_macroticks = readings[0];
            r->ideal_us = now;
            r->ideal_macrotick_us = macrotick_microticks(r->cluster->controllers[nodes[0]]) / NOMINAL_MICROTICKS_PER_US;
        }
        for (uint32_t i = 0, k = 0; i < r->node_count; ++i) {
            const bool counted = k < count && nodes[k] == i;
            const double offset = counted ? offset_from_ideal(r, readings[k++], now)
                                          : std::numeric_limits<double>::quiet_NaN();
            vcd_set_real(&r->vcd, r->node_signals[i].offset, offset);
        }
    }
    if (!r->options.measure || count < 2) return;
    ++m.precision_samples;
    const ClockSpread worst = clock_spread(readings, count, CLOCK_WRAP);
    const double macrotick_us = macrotick_microticks(r->cluster->controllers[nodes[0]]) / NOMINAL_MICROTICKS_PER_US;
    const double spread = worst.spread * macrotick_us;
    if (m.precision_samples == 1 || spread > m.precision_us) {
        m.precision_us = spread;
        m.precision_time_us = now;
        m.precision_nodes[0] = nodes[worst.ahead];
        m.precision_nodes[1] = nodes[worst.behind];
    }
}

// The receiver's verdicts of the slot it has just evaluated.
void record_outcomes(Recorder *r, uint32_t node, const Cni *cni)
{
    const uint32_t verdicts[CHANNELS] = {cni->words[cni_word::frame_status_a] & 0xFu,
                                         cni->words[cni_word::frame_status_b] & 0xFu};
    for (uint32_t c = 0; c < CHANNELS; ++c) {
        if (r->waveform) {
            vcd_set(&r->vcd, r->channel_signals[c].outcome[node], verdicts[c]);
            vcd_event(&r->vcd, r->channel_signals[c].verdict[node]);
        }
        ChannelMeasurements &m = r->measurements.channels[c];
        const uint32_t v = verdicts[c];
        if (v & 8u) ++m.correct;
        else if (v & 4u) ++m.crc_errors;
        else if (v & 2u) ++m.invalid;
        else ++m.no_frame;
        if (v & 1u) ++m.collisions;
    }
}

// The host's own count of its passes through the error state tells every
// pass, also one that begins and ends within a single step (an error
// interrupt that wakes the host out of its restart delay sends it through
// the error state once more). A pass is a fall when it called the restart
// hook: the hook stays as it was until the reset of a later step.
void observe_host(Recorder *r, uint32_t i, const HostOs *os, double now)
{
    NodeMeasurements &m = r->measurements.nodes[i];
    NodeSeen &seen = r->nodes[i];
    // A host that a scenario switched on again is timed from then.
    if (seen.host_switched_off != 0 && os->switched_off == 0) m.down_since_us = now;
    seen.host_switched_off = os->switched_off;
    const uint32_t passes = os->restarts - seen.host_restarts;
    seen.host_restarts = os->restarts;
    if (passes != 0) {
        m.host_restarts += passes;
        const bool fell = os->restart_hook.enabled != 0;
        for (uint32_t k = 0; k < passes && r->waveform; ++k) {
            vcd_event(&r->vcd, r->node_signals[i].restart);
            if (fell) vcd_event(&r->vcd, r->node_signals[i].fall);
        }
        if (fell) {
            m.falls += passes;
            if (int32_t(i) == target_node.load(std::memory_order_relaxed)) r->measurements.target_falls += passes;
            else r->measurements.non_target_falls += passes;
            if (std::isnan(m.down_since_us)) m.down_since_us = now;
        }
    }
    const int32_t state = os->state, before = seen.host_state;
    const bool running = state == HOST_FIRST_MODE || state == HOST_RUNNING;
    const bool starting = before >= HOST_OFF && before <= HOST_STARTED;
    if (running && starting && os->startup_hook.enabled != 0 && !std::isnan(m.down_since_us)) {
        histogram_add(&m.reintegration, reintegration_slot_count(now - m.down_since_us));
        m.down_since_us = std::numeric_limits<double>::quiet_NaN();
    }
}

void observe_node(Recorder *r, uint32_t i, double now)
{
    const Controller *c = r->cluster->controllers[i];
    const Cni *cni = &c->cni;
    const NodeSignals &s = r->node_signals[i];
    NodeSeen &seen = r->nodes[i];
    const HostOs *os = r->cluster->hosts[i].os;

    if (r->waveform) {
        NodeShown now_shown{membership_bits(cni, r->node_count),
                            cni->words[cni_word::protocol_state],
                            uint32_t(c->internal_state),
                            uint32_t(c->bus_guardian->state),
                            uint32_t(uint8_t(os->state)),
                            cni_cstate(cni)[CSTATE_MEDL_POSITION],
                            cni_cstate(cni)[CSTATE_MODE],
                            0,
                            cni->words[cni_word::consistency_error_cause]};
        for (uint32_t e = 0; e < ERROR_FLAG_COUNT; ++e) now_shown.flags |= (cni->words[ERROR_FLAGS[e].word] & 1u) << e;
        if (!(now_shown == seen.shown)) {
            VcdWriter *w = &r->vcd;
            vcd_set(w, s.state, now_shown.state);
            vcd_set(w, s.internal, now_shown.internal);
            vcd_set(w, s.guardian, now_shown.guardian);
            vcd_set(w, s.host, now_shown.host);
            vcd_set(w, s.membership, now_shown.membership);
            vcd_set(w, s.slot, now_shown.slot);
            vcd_set(w, s.mode, now_shown.mode);
            for (uint32_t e = 0; e < ERROR_FLAG_COUNT; ++e) vcd_set(w, s.errors[e], (now_shown.flags >> e) & 1u);
            vcd_set(w, s.cause, now_shown.cause);
            seen.shown = now_shown;
        }
    }
    // clock_correction holds the low 8 bits of a signed term.
    const int32_t correction = int8_t(uint8_t(cni->words[cni_word::clock_correction] & 0xFFu));
    set(r, s.correction, uint32_t(correction));

    // Every end-of-slot evaluation computes a new expected action time, and
    // so does nothing else in a synchronised state.
    if (c->expected_action_time != seen.expected_action_time && synchronised(seen.internal_state) && !c->sending)
        record_outcomes(r, i, cni);

    if (r->options.measure) {
        Measurements &m = r->measurements;
        NodeMeasurements &node = m.nodes[i];
        if (c->internal_state == ControllerState::APPLICATION && std::isnan(node.first_application_us)) {
            node.first_application_us = now;
            bool all = true;
            for (const NodeMeasurements &other : m.nodes) all = all && !std::isnan(other.first_application_us);
            if (all) m.startup_us = now;
        }
        if (std::abs(correction) > std::abs(m.largest_correction)) {
            m.largest_correction = correction;
            m.largest_correction_us = now;
            m.largest_correction_node = i;
        }
    }
    observe_host(r, i, os, now);
    seen.internal_state = uint32_t(c->internal_state);
    seen.expected_action_time = c->expected_action_time;
    seen.host_state = os->state;
}

uint32_t node_of(const Recorder *r, const Controller *c)
{
    for (uint32_t i = 0; i < r->node_count; ++i)
        if (r->cluster->controllers[i] == c) return i;
    return MAX_SRU_COUNT;
}

// What `node` has on the channels now (SENT_*), or none (-1).
int32_t frame_on_channels(const Recorder *r, const Controller *node)
{
    for (uint32_t k = 0; k < CHANNELS; ++k) {
        const Channel *channel = r->cluster->channels[k];
        if (channel->busy == 0 || channel->sender != node) continue;
        if (node->internal_state == ControllerState::COLDSTART) return int32_t(SENT_COLD_START);
        return (channel->frame.words[FRAME_FRAME_TYPE] & 1u) != 0 ? int32_t(SENT_I_FRAME) : int32_t(SENT_N_FRAME);
    }
    return -1;
}

void show_frame_type(Recorder *r, const Controller *node)
{
    const uint32_t i = node_of(r, node);
    if (i >= r->node_count) return;
    const int32_t type = frame_on_channels(r, node);
    if (type < 0) vcd_set_unknown(&r->vcd, r->node_signals[i].frame_type);
    else vcd_set(&r->vcd, r->node_signals[i].frame_type, uint32_t(type));
}

void observe_channels(Recorder *r)
{
    for (uint32_t k = 0; k < CHANNELS; ++k) {
        const Channel *channel = r->cluster->channels[k];
        ChannelSeen &seen = r->channels[k];
        const uint32_t busy = channel->busy != 0 ? 1u : 0u;
        const Controller *sender = busy ? channel->sender : nullptr;
        if (busy && (!seen.busy || sender != seen.sender)) ++r->measurements.channels[k].frames_sent;
        if (r->waveform && (busy != seen.busy || sender != seen.sender)) {
            vcd_set(&r->vcd, r->channel_signals[k].transmitting, busy);
            const uint32_t node = busy ? node_of(r, sender) : MAX_SRU_COUNT;
            if (node < MAX_SRU_COUNT) vcd_set(&r->vcd, r->channel_signals[k].sender, node);
            else vcd_set_unknown(&r->vcd, r->channel_signals[k].sender);
            if (seen.sender != nullptr) show_frame_type(r, seen.sender);
            if (sender != nullptr) show_frame_type(r, sender);
        }
        seen.busy = busy;
        seen.sender = sender;
    }
}

void add_owner(Recorder *r, const Process *process, int32_t owner)
{
    if (process == nullptr) return;
    uint32_t slot = owner_slot(process);
    while (r->owners[slot].process != nullptr && r->owners[slot].process != process) slot = (slot + 1) % OWNER_SLOTS;
    r->owners[slot] = ProcessOwner{process, owner};
}

int32_t owner_of(const Recorder *r, const Process *process)
{
    if (process == nullptr) return OWNER_ANY;
    for (uint32_t slot = owner_slot(process);; slot = (slot + 1) % OWNER_SLOTS) {
        if (r->owners[slot].process == process) return r->owners[slot].owner;
        if (r->owners[slot].process == nullptr) return OWNER_ANY;
    }
}

void build_owners(Recorder *r)
{
    for (uint32_t i = 0; i < r->node_count; ++i) {
        const Controller *c = r->cluster->controllers[i];
        const Process *processes[] = {c->process,           c->timer_process[0],     c->timer_process[1],
                                      c->watchdog_process,  c->bus_guardian->process, r->cluster->hosts[i].os};
        for (const Process *p : processes) add_owner(r, p, int32_t(i));
    }
    for (uint32_t k = 0; k < CHANNELS; ++k)
        add_owner(r, static_cast<const Process *>(r->cluster->channels[k]->process), OWNER_CHANNEL + int32_t(k));
}

// Observes what the step of `activated` may have changed (everything when
// `activated` is null).
void observe(Recorder *r, double now, const Process *activated)
{
    const int32_t owner = owner_of(r, activated);
    if (owner >= 0 && owner < int32_t(r->node_count)) {
        observe_node(r, uint32_t(owner), now);
    } else if (owner >= OWNER_CHANNEL) {
        const Controller *sender = r->channels[owner - OWNER_CHANNEL].sender;
        const uint32_t node = sender != nullptr ? node_of(r, sender) : MAX_SRU_COUNT;
        if (node < r->node_count) observe_node(r, node, now);
    } else {
        for (uint32_t i = 0; i < r->node_count; ++i) observe_node(r, i, now);
    }
    observe_channels(r);
    set(r, r->injector_signals.burst, r->cluster->fault_injector->in_burst != 0 ? 1u : 0u);
    if ((r->options.measure || r->waveform) && now >= r->next_sample_us) {
        sample_clocks(r, now);
        r->next_sample_us = (std::floor(now / MEASUREMENT_SLOT_US) + 1.0) * MEASUREMENT_SLOT_US;
    }
}

// Opens the window when the step at `now` reaches it, closes it when the
// step lies past its end; true while changes are to be written.
void follow_window(Recorder *r, double now)
{
    if (!r->waveform || r->window_ended) return;
    if (!r->window_started && now >= r->options.vcd_from_us) {
        vcd_time(&r->vcd, vcd_nanoseconds(r->options.vcd_from_us));
        vcd_begin(&r->vcd);
        r->window_started = true;
    }
    if (r->window_started && now > r->options.vcd_to_us) {
        vcd_time(&r->vcd, vcd_nanoseconds(r->options.vcd_to_us));
        vcd_pause(&r->vcd);
        r->window_ended = true;
        return;
    }
    vcd_time(&r->vcd, vcd_nanoseconds(now));
}

// The name of the field an injection hit: the CNI field ("clique_error",
// "membership[3]", from the recorder's table of the register words), the
// byte of the message area ("message_byte[17]"), or the frame CRC a channel
// holds ("crc").
std::string injected_field(const Recorder *r, uint32_t entry, uint32_t word, uint32_t bit)
{
    if (entry > TARGET_MESSAGE) return word == uint32_t(CHANNEL_CRC) ? "crc" : "channel_word[" + std::to_string(word) + "]";
    if (word >= uint32_t(CNI_MESSAGE_AREA))
        return "message_byte[" + std::to_string(4 * (word - uint32_t(CNI_MESSAGE_AREA)) + bit / 8) + "]";
    return r->register_names[word];
}

void injection_observed(FaultInjector *injector, void *argument, uint32_t entry, uint32_t word, uint32_t bit)
{
    Recorder *r = static_cast<Recorder *>(argument);
    if (!r->waveform || r->window_ended) return;
    // Kept outside the window too, so that its first block shows the last
    // injection before it.
    VcdWriter *w = &r->vcd;
    vcd_time(w, now_ns());
    vcd_event(w, r->injector_signals.injection);
    vcd_set(w, r->injector_signals.area, entry);
    const uint32_t *base = target_base(&injector->targets[entry]);
    uint32_t node = MAX_SRU_COUNT;
    for (uint32_t i = 0; i < r->node_count && entry <= TARGET_MESSAGE; ++i)
        if (r->cluster->controllers[i]->cni.words == base) node = i;
    if (node < MAX_SRU_COUNT) vcd_set(w, r->injector_signals.node, node);
    else vcd_set_unknown(w, r->injector_signals.node);
    vcd_set(w, r->injector_signals.word, word);
    const uint32_t bit_number = uint32_t(std::countr_zero(bit));
    vcd_set(w, r->injector_signals.bit, bit_number);
    vcd_string(w, r->injector_signals.field, injected_field(r, entry, word, bit_number).c_str());
}

} // namespace

Recorder *recorder_create(Cluster *cluster, uint32_t node_count, const RecorderOptions &options, std::string *error)
{
    auto *r = new Recorder{};
    r->cluster = cluster;
    r->node_count = node_count > MAX_SRU_COUNT ? MAX_SRU_COUNT : node_count;
    r->options = options;
    r->waveform = !options.vcd_path.empty();
    init_measurements(&r->measurements, r->node_count);
    if (r->waveform) {
        static const char version[] = "Tolvane, simulated TTP/C cluster";
        if (options.vcd_output != nullptr) {
            vcd_open_output(&r->vcd, options.vcd_output, version);
        } else if (!vcd_open(&r->vcd, options.vcd_path, version, error)) {
            delete r;
            return nullptr;
        }
        declare(r);
        for (uint32_t word = 0; word < uint32_t(CNI_MESSAGE_AREA); ++word) {
            r->register_names[word] = cni_word_name(word);
            if (r->register_names[word].empty()) r->register_names[word] = "word[" + std::to_string(word) + "]";
        }
    }
    for (uint32_t i = 0; i < r->node_count; ++i) {
        // Nothing seen yet: the first observation takes the state as it is.
        r->nodes[i] = NodeSeen{NodeShown{~uint64_t(0), ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
                               uint32_t(cluster->controllers[i]->internal_state),
                               cluster->controllers[i]->expected_action_time, cluster->hosts[i].os->state,
                               cluster->hosts[i].os->switched_off, cluster->hosts[i].os->restarts};
    }
    for (uint32_t k = 0; k < CHANNELS && r->waveform; ++k) {
        // Observations write channel signals on a change; start from idle.
        vcd_set(&r->vcd, r->channel_signals[k].transmitting, 0);
        vcd_set_unknown(&r->vcd, r->channel_signals[k].sender);
    }
    for (uint32_t i = 0; i < r->node_count && r->waveform; ++i) {
        vcd_set_unknown(&r->vcd, r->node_signals[i].frame_type);
        vcd_set_real(&r->vcd, r->node_signals[i].offset, std::numeric_limits<double>::quiet_NaN());
    }
    build_owners(r);
    const double now = sim_time();
    r->next_sample_us = now;
    observe(r, now, nullptr);
    set_injection_hook(cluster->fault_injector, injection_observed, r);
    return r;
}

void recorder_step(Recorder *r)
{
    const double now = sim_time();
    follow_window(r, now);
    observe(r, now, r->options.every_node ? nullptr : current_process());
}

void recorder_note(Recorder *r, const char *text)
{
    // Each command is seen as it takes effect: a host switched off and, by
    // the next command of the same moment, on again is timed from then
    // (and neither is a restart).
    const double now = sim_time();
    follow_window(r, now);
    for (uint32_t i = 0; i < r->node_count; ++i) observe_node(r, i, now);
    if (!r->waveform || !r->vcd.active) return;
    vcd_time(&r->vcd, now_ns());
    vcd_string(&r->vcd, r->command_signal, text);
    vcd_comment(&r->vcd, std::string("scenario: ") + text);
}

bool recorder_finish(Recorder *r, std::string *error)
{
    if (!r->waveform) return true;
    const double now = sim_time();
    if (!r->window_ended) {
        // A run that ends inside the window closes it at its last moment.
        if (!r->window_started && now >= r->options.vcd_from_us) {
            vcd_time(&r->vcd, vcd_nanoseconds(r->options.vcd_from_us));
            vcd_begin(&r->vcd);
            r->window_started = true;
        }
        vcd_time(&r->vcd, vcd_nanoseconds(now < r->options.vcd_to_us ? now : r->options.vcd_to_us));
        vcd_pause(&r->vcd);
        r->window_ended = true;
    }
    r->waveform = false;
    return vcd_close(&r->vcd, error);
}

const Measurements &recorder_measurements(const Recorder *r) { return r->measurements; }

void recorder_destroy(Recorder *r)
{
    if (r == nullptr) return;
    vcd_abandon(&r->vcd);
    delete r;
}
