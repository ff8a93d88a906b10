// The bus guardian: window timing, requests and failures.
#include "ttpc/update_1/fp1busg.h"

#include <cstdio>
#include <cstdlib>

#include "ttpc/fl1debug.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sl1func.h"

namespace {

// Runs a bus guardian as a coroutine-like simulation process that steps through a state machine,
// opening and closing a transmit window by timed holds. The process and its callers share one
// guardian record: requests, failures and parameter loads change its state directly, while the
// process may be in the middle of a wait. The body therefore checks the state again after a hold
// before acting on it. Clock corrections reach a running wait by replanning the process, and every
// failure goes through one routine that closes the window before the controller hears of it.
constexpr const char *MODULE = "ttpc/update_1/fp1busg";

struct StateLook {
    const char *label;
    BgColour colour;
};

// Indexed by the numeric value of BusGuardianState, so the entries must stay in enum order.
constexpr StateLook LOOKS[BUS_GUARDIAN_STATE_COUNT] = {
    {"Init", {192, 192, 192}},  {"Conf", {192, 192, 192}}, {"Arm", {64, 192, 255}},
    {"St.Tim", {255, 255, 0}},  {"Enab.", {0, 255, 0}},    {"Dis.", {255, 176, 0}},
    {"N.Fail", {255, 0, 0}},
};
constexpr StateLook UNKNOWN_LOOK = {"", {192, 192, 192}};

// The range check comes before the table access, so 6 gives "N.Fail" while 7 gives the empty label
// in grey.
const StateLook &look(uint32_t state)
{
    return state < uint32_t(BUS_GUARDIAN_STATE_COUNT) ? LOOKS[state] : UNKNOWN_LOOK;
}

// Runs as the process record's destructor. The guardian came from calloc, hence free and not
// delete.
void free_guardian(DynMem *object) { std::free(static_cast<BusGuardianProcess *>(object)->guardian); }

// Holds for the guardian duration x; a request's wake ends it early.
void hold_duration(BusGuardian *guardian, uint32_t duration)
{
    // Goes through the stored operation, so a controller can substitute its own clock for
    // guardian_delay.
    const double delay = guardian->delay(guardian, duration);
    // Must be set before the hold: the clock functions replan the process only while this flag is
    // true.
    guardian->timed_hold = true;
    hold(delay);
    process_guardian(current_process())->timed_hold = false;
}

// A waiting guardian process whose planned end may move.
bool holding(const BusGuardian *guardian)
{
    // evtime is read by the callers only after this test, since it describes a pending wake only
    // while the process is planned.
    return guardian != nullptr && guardian->timed_hold && process_is_planned(guardian->process) &&
           !process_is_current(guardian->process);
}

} // namespace

double guardian_delay(const BusGuardian *guardian, uint32_t duration)
{
    // With drift 0.01 a duration of 1000 becomes 1010 microseconds.
    return double(duration) * (1.0 + guardian->drift);
}

void guardian_clock_moved(BusGuardian *guardian, double shift_us)
{
    if (!holding(guardian))
        return;
    // With the end planned at 100, now 40 and a shift of 10, 50 remain and the wait ends at 90. A
    // shift of 70 would leave -10, which the next line turns into an immediate wake.
    const double rest = guardian->process->evtime - sim_time() - shift_us;
    process_wake(guardian->process, rest > 0.0 ? rest : 0.0);
}

void guardian_clock_stretched(BusGuardian *guardian, double stretch)
{
    if (!holding(guardian))
        return;
    // Only the part not yet waited is scaled: 60 microseconds left with a stretch of 1.5 become
    // 90.
    process_wake(guardian->process, (guardian->process->evtime - sim_time()) * stretch);
}

const char *bus_guardian_state_label(uint32_t state) { return look(state).label; }

BgColour bus_guardian_state_colour(uint32_t state) { return look(state).colour; }

BusGuardian *create_guardian(const char *name)
{
    ttpc_assert(MODULE, name != NULL);
    // Zeroed memory leaves the controller null, which guardian_fail relies on until one is
    // attached.
    auto *guardian = static_cast<BusGuardian *>(std::calloc(1, sizeof(BusGuardian)));
    if (guardian == nullptr) {
        std::fputs("Not enough memory\n", stderr);
        std::exit(1);
    }
    auto *record = kernel_new<BusGuardianProcess>();
    inic_process(record, guardian_body);
    record->guardian = guardian;
    std::snprintf(record->name_text, sizeof record->name_text, "%s", name);
    // Points at the record's own copy, so the caller's name buffer need not outlive this call.
    record->name = record->name_text;
    record->destructor = free_guardian;

    // The reset leaves drift, the operations, the hold flag and the process pointer untouched, so
    // they are set separately below.
    reset_guardian(guardian);
    guardian->drift = 0.0;
    guardian->delay = guardian_delay;
    guardian->timed_hold = false;
    guardian->request = guardian_request;
    guardian->process = record;
    return guardian;
}

BusGuardian *process_guardian(Process *process)
{
    ttpc_assert(MODULE, process != NULL);
    return static_cast<BusGuardianProcess *>(process)->guardian;
}

void reset_guardian(BusGuardian *guardian)
{
    guardian->state = BG_INIT;
    guardian->arm_phase = 0;
    guardian->slot_offset = 0;
    guardian->slot_duration = 0;
    guardian->remaining_round = 0;
    guardian->transmit_request = 0;
    guardian->configuring = 1;
    guardian->channel_mask = 0;
    guardian->open_mask = 0;
    guardian->error_code = BG_ERROR_NONE;
    guardian->error_state = 0;
    guardian->window_open = 0;
    guardian->failed = false;
}

void set_configuring(BusGuardian *guardian, uint32_t value)
{
    // Only the lowest bit counts: 2 is taken as 0.
    value &= 1u;
    if (value == guardian->configuring)
        return;
    guardian->configuring = value;
    if (value == 1)
        guardian->window_open = 0;
    else
        guardian->state = BG_ARMED;
}

void load_guardian_params(BusGuardian *guardian, const BusGuardianParams *set)
{
    // The reset also puts configuring back to 1. Without that, the final set_configuring(0) could
    // find no change and leave the state at BG_INIT.
    reset_guardian(guardian);
    guardian->arm_phase = medl_bits(set->bg_arm_phase, 16);
    guardian->slot_offset = medl_bits(set->bg_slot_offset, 16);
    guardian->slot_duration = medl_bits(set->bg_slot_duration, 16);
    guardian->remaining_round = medl_bits(set->bg_remaining_round, 16);
    guardian->channel_mask = 3;
    set_configuring(guardian, 0);
}

void guardian_fail(BusGuardian *guardian, int code)
{
    // Saved first, because the state is overwritten below.
    guardian->error_state = guardian->state;
    guardian->error_code = uint32_t(code) & 7u;
    guardian->transmit_request = 0;
    guardian->window_open = 0;
    guardian->failed = true;
    guardian->state = BG_NODE_FAILURE;
    // Called last, so the controller is told when the record already shows the failure and a
    // closed window. The process is not woken; a pending hold runs out and the body then finds the
    // new state.
    if (guardian->controller != nullptr)
        guardian_violation(guardian->controller);
}

int guardian_request(BusGuardian *guardian, int value)
{
    const uint32_t request = value != 0 ? 1u : 0u;
    const uint32_t old = guardian->transmit_request;
    // A repeated raise returns 1 and a repeated drop returns 0, both without touching the state.
    if (request == old)
        return int(request);
    guardian->transmit_request = request;

    int code = BG_ERROR_NONE;
    if (request == 1) {
        // Tested before the state, so a guardian with no channels that is also not armed reports
        // BG_ERROR_NO_CHANNEL.
        if (guardian->channel_mask == 0)
            code = BG_ERROR_NO_CHANNEL;
        else if (guardian->state != BG_ARMED)
            code = BG_ERROR_NOT_ARMED;
    } else if (guardian->state != BG_ENABLED) {
        // A drop during the slot offset, for example, comes before the window has opened and fails
        // here.
        code = BG_ERROR_WINDOW;
    }
    if (code != BG_ERROR_NONE) {
        guardian_fail(guardian, code);
        return 1;
    }
    // The guardian process waits out the arm phase; the request ends it now.
    if (request == 1 && guardian->state == BG_ARMED) {
        // Cleared before the wake so that a clock correction arriving before the process runs
        // cannot postpone it.
        guardian->timed_hold = false;
        process_wake(guardian->process, 0.0);
    }
    return 0;
}

bool may_transmit(const BusGuardian *guardian, uint32_t channel)
{
    // The channel bound is tested before the shift. An open mask of 2 admits channel 1 only.
    return guardian->window_open != 0 && channel < 2 && ((guardian->open_mask >> channel) & 1u) != 0;
}

void guardian_body(Process * /*process*/)
{
    for (;;) {
        BusGuardian *g = process_guardian(current_process());
        switch (g->state) {
        case BG_INIT:
            reset_guardian(g);
            g->state = BG_CONFIG;
            break;
        case BG_CONFIG:
            if (g->configuring == 0)
                g->state = BG_ARMED;
            // Passivates even when the state has just become BG_ARMED, so the arm phase starts
            // only at the next wake.
            passivate();
            break;
        case BG_ARMED:
            // A request raised before the process gets here skips the wait altogether.
            if (g->transmit_request != 1) {
                hold_duration(g, g->arm_phase);
                g = process_guardian(current_process());
                // A failure during the arm phase (a drop, say) has been
                // reported already; the end of the phase adds no second one.
                if (g->state != BG_ARMED)
                    break;
            }
            if (g->configuring == 1) {
                g->state = BG_CONFIG;
            } else if (g->transmit_request == 1) {
                g->state = BG_START_TIMING;
                // The mask is fixed for this window here; later changes to channel_mask count from
                // the next arming.
                g->open_mask = g->channel_mask;
            } else {
                guardian_fail(g, BG_ERROR_NO_REQUEST);
            }
            break;
        case BG_START_TIMING:
            if (g->slot_offset != 0) {
                hold_duration(g, g->slot_offset);
                g = process_guardian(current_process());
            }
            // A failure during the offset has changed the state, and the window must then stay
            // shut.
            if (g->state == BG_START_TIMING) {
                g->state = BG_ENABLED;
                g->window_open = 1;
            }
            break;
        case BG_ENABLED:
            // A duration of 0 closes the window in the same activation that opened it.
            if (g->slot_duration != 0) {
                hold_duration(g, g->slot_duration);
                g = process_guardian(current_process());
                if (g->state != BG_ENABLED)
                    break;
            }
            // A legal drop leaves the window open until this point. Because the state changes
            // before the request is checked, a request still raised is recorded with error state
            // BG_DISABLED.
            g->state = BG_DISABLED;
            g->window_open = 0;
            if (g->transmit_request == 1)
                guardian_fail(g, BG_ERROR_WINDOW);
            break;
        case BG_DISABLED:
            if (g->remaining_round != 0) {
                hold_duration(g, g->remaining_round);
                g = process_guardian(current_process());
                // Keeps a failure during the wait, such as a request raised too early, from being
                // overwritten by BG_ARMED.
                if (g->state != BG_DISABLED)
                    break;
            }
            g->state = BG_ARMED;
            break;
        case BG_NODE_FAILURE:
        default:
            // Each wake loops back here until something outside the body changes the state, for
            // example a new parameter load.
            passivate();
            break;
        }
    }
}
