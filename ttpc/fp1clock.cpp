// The local clock, clock synchronisation, the host timers and the watchdog.
#include "ttpc/fp1clock.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ttpc/fl1debug.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

constexpr const char *MODULE = "ttpc/fp1clock";
constexpr double MICROTICKS_PER_US = 20.0;
constexpr double SYNC_LIMIT = 0.45; // macroticks

uint32_t free_running_macroticks(const Controller *controller)
{
    return medl_bits(controller->medl.controller_cfg_params.free_running_macroticks, 16);
}

// The conversion factors of the clock: q (macrotick_microticks), 1 + drift
// and 20 x (1 + drift). Every conversion goes through them, so a clock update
// and a wait that compute them once give what the conversion functions give.
struct ClockRates {
    double microticks;    // q
    double drift_factor;  // 1 + drift
    double microticks_us; // 20 x (1 + drift), microticks per microsecond
};

ClockRates clock_rates(const Controller *controller)
{
    const double drift_factor = 1.0 + controller->clock_drift;
    return {macrotick_microticks(controller), drift_factor, MICROTICKS_PER_US * drift_factor};
}

// macroticks_to_us, us_to_macroticks and microticks_to_us with the factors
// (those three call these).
double to_us(const ClockRates &r, double macroticks)
{
    return macroticks * r.microticks / r.microticks_us;
}

double to_macroticks(const ClockRates &r, double us)
{
    return us * MICROTICKS_PER_US * r.drift_factor / r.microticks;
}

double microticks_us(const ClockRates &r, double microticks)
{
    return microticks / r.microticks_us;
}

// correction_step, whose usual answer (nothing pending) needs no call.
int32_t step_at(const Controller *controller, double at)
{
    return controller->pending_correction == 0 ? 0 : correction_step(controller, at);
}

// Steps 1 to 7 of a clock update at `now`; returns the correction step.
int32_t advance_clock(Controller *controller, double now, const ClockRates &rates)
{
    const int32_t k = step_at(controller, now);
    const double microticks = rates.microticks;
    double step_macroticks;
    if (k != 0) {
        controller->pending_correction -= k;
        controller->correction_reference_time +=
            to_us(rates, free_running_macroticks(controller)) * double(std::llabs(k));
        step_macroticks = double(k) / microticks;
    } else {
        // The same values without the divisions: a finite duration times 0
        // adds +0 (which only turns a -0 into +0), and 0 / microticks is +0,
        // or not a number for a microtick value of 0.
        controller->correction_reference_time += 0.0;
        step_macroticks = microticks > 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    }

    double f = to_macroticks(rates, now - controller->last_update_time + controller->fractional_carry) +
               step_macroticks;
    controller->last_update_time = now;
    // A microtick value of 0 in the MEDL leaves no finite macrotick count:
    // the clock then stands still instead of converting infinity.
    if (!std::isfinite(f))
        f = 0.0;
    // std::trunc(f) and macroticks_wrapped of it from one conversion: below
    // 2^52 in magnitude the integer conversion truncates exactly (the sign
    // put back keeps trunc's -0 for f in (-1, 0]); from 2^52 on f is whole.
    double whole = f;
    uint32_t wrapped;
    if (std::fabs(f) < 4503599627370496.0) {
        const int64_t truncated = int64_t(f);
        whole = std::copysign(double(truncated), f);
        wrapped = uint32_t(truncated);
    } else {
        wrapped = macroticks_wrapped(whole);
    }
    controller->fractional_carry = to_us(rates, f - whole);

    Cni *cni = &controller->cni;
    uint32_t counter = (cni_get_local_time_high(cni) << 16) | cni_get_local_time_low(cni);
    counter += wrapped;
    cni_set_local_time_low(cni, counter & 0xffffu);
    cni_set_local_time_high(cni, counter >> 16);
    return k;
}

// delay_for on a clock that is already up to date at the current time.
double delay_on_clock(Controller *controller, uint32_t macroticks, const ClockRates &rates)
{
    const double now = sim_time();
    const double b = to_us(rates, double(macroticks)) - controller->fractional_carry;
    const int32_t step = step_at(controller, now + b);
    // x - (+0) is x: without a step there is nothing to convert.
    const double delay = step != 0 ? b - microticks_us(rates, double(step)) : b;
    return delay >= 0.0 ? delay : 0.0;
}

double delay_on_clock(Controller *controller, uint32_t macroticks)
{
    return delay_on_clock(controller, macroticks, clock_rates(controller));
}

// reprogram_timer on a clock that is already up to date. Inside a clock
// update this keeps one update to one correction step: reading the clock
// again would take the next step of a paced correction at the same instant.
void program_timer(Controller *controller, int timer, bool forced)
{
    ttpc_assert(MODULE, timer == 1 || timer == 2);
    const Cni *cni = &controller->cni;
    const uint32_t due = timer == 1 ? cni_get_timer_1_time(cni) : cni_get_timer_2_time(cni);
    const uint32_t distance = (due - cni_get_local_time_low(cni)) & 0xffffu;
    Process *process = controller->timer_process[timer - 1];
    if ((forced || distance != 0) &&
        cni_get_interrupt_enable(cni, timer == 1 ? INTERRUPT_TIMER_1 : INTERRUPT_TIMER_2) == 1) {
        const double delay = delay_on_clock(controller, distance);
        process_wake(process, delay + wake_margin(delay));
    } else {
        process_stop(process);
    }
}

int32_t saturate(double value)
{
    if (!(value == value))
        return 0;
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

} // namespace

uint32_t macroticks_wrapped(double whole)
{
    // whole and fmod(whole, 2^32) differ by a multiple of 2^32, so both
    // convert to the same value modulo 2^32 whenever whole fits int64_t.
    if (std::fabs(whole) < 9223372036854775808.0)
        return uint32_t(int64_t(whole));
    return uint32_t(int64_t(std::fmod(whole, 4294967296.0)));
}

double macrotick_microticks(const Controller *controller)
{
    const ControllerCfgParams &p = controller->medl.controller_cfg_params;
    return double(medl_bits(p.microtick_int, 32)) + double(medl_bits(p.microtick_frac, 32)) / 65536.0;
}

double macroticks_to_us(const Controller *controller, double macroticks)
{
    return to_us(clock_rates(controller), macroticks);
}

double us_to_macroticks(const Controller *controller, double us)
{
    return to_macroticks(clock_rates(controller), us);
}

double microticks_to_us(const Controller *controller, double microticks)
{
    return microticks_us(clock_rates(controller), microticks);
}

double us_to_microticks(const Controller *controller, double us)
{
    return us * MICROTICKS_PER_US * (1.0 + controller->clock_drift);
}

int32_t us_to_microticks_truncated(const Controller *controller, double us)
{
    // saturate converts toward zero and compares with the integer bounds,
    // which a value and its truncation pass or fail alike: the truncation
    // is the conversion's own.
    return saturate(us_to_microticks(controller, us));
}

int32_t correction_step(const Controller *controller, double at)
{
    const int32_t pending = controller->pending_correction;
    if (pending == 0)
        return 0;
    const double dt = at - controller->correction_reference_time;
    if (dt <= 0.0)
        return pending;
    const double a = std::trunc(dt / macroticks_to_us(controller, free_running_macroticks(controller) + 1.0));
    const int64_t magnitude = std::llabs(int64_t(pending));
    if (a + 1.0 >= double(magnitude))
        return pending;
    const int32_t step = int32_t(a) + 1; // below |pending|, so it fits
    return pending < 0 ? -step : step;
}

namespace {

// After a correction step of k microticks: both timers reprogrammed,
// forced, and the guardian's wait moved. Apart, so that an update without
// a step saves no registers for these calls.
[[gnu::noinline]] void clock_stepped(Controller *controller, int32_t k)
{
    program_timer(controller, 1, true);
    program_timer(controller, 2, true);
    guardian_clock_moved(controller->bus_guardian, microticks_to_us(controller, double(k)));
}

// clock_update with the factors; true when it took a correction step.
inline bool update_clock(Controller *controller, const ClockRates &rates)
{
    const int32_t k = advance_clock(controller, sim_time(), rates);
    if (k == 0)
        return false;
    clock_stepped(controller, k);
    return true;
}

// clock_update, then delay_on_clock(macroticks) (the distance taken from
// the updated local time when `until` is set): the factors computed once
// unless the update stepped the clock.
double update_and_delay(Controller *controller, uint32_t macroticks, bool until)
{
    const ClockRates rates = clock_rates(controller);
    const bool stepped = update_clock(controller, rates);
    if (until)
        macroticks = (macroticks - cni_get_local_time_low(&controller->cni)) & 0xffffu;
    return delay_on_clock(controller, macroticks, stepped ? clock_rates(controller) : rates);
}

} // namespace

void clock_update(Controller *controller)
{
    update_clock(controller, clock_rates(controller));
}

double wake_margin(double delay)
{
    // Half a unit in the last place of the end time stays below the
    // margin up to 2^34 us.
    constexpr double EXACT_BELOW = 17179869184.0;
    const double end = sim_time() + delay;
    if (end < EXACT_BELOW)
        return CLOCK_WAKE_MARGIN;
    return 2.0 * (std::nextafter(end, std::numeric_limits<double>::infinity()) - end);
}

double guardian_delay_on_clock(const BusGuardian *guardian, uint32_t duration)
{
    return macroticks_to_us(guardian->controller, double(duration));
}

uint32_t clock_now(Controller *controller)
{
    clock_update(controller);
    return cni_get_local_time_low(&controller->cni);
}

double delay_for(Controller *controller, uint32_t macroticks)
{
    return update_and_delay(controller, macroticks, false);
}

double delay_until(Controller *controller, uint32_t local_time)
{
    return update_and_delay(controller, local_time, true);
}

namespace {

// The rest of `process`'s planned wait, `margin` of it excepted, times
// `stretch`.
void stretch_wait(Process *process, double stretch, double margin)
{
    if (process == nullptr || !process_is_planned(process) || process_is_current(process))
        return;
    const double rest = process->evtime - sim_time();
    process_wake(process, rest > margin ? (rest - margin) * stretch + margin : rest);
}

} // namespace

void clock_change_drift(Controller *controller, double drift)
{
    clock_update(controller);
    const double stretch = (1.0 + controller->clock_drift) / (1.0 + drift);
    controller->clock_drift = drift;
    controller->fractional_carry *= stretch;
    stretch_wait(controller->process, stretch, CLOCK_WAKE_MARGIN);
    stretch_wait(controller->watchdog_process, stretch, 0.0);
    guardian_clock_stretched(controller->bus_guardian, stretch);
    // A timer that is not counting (stopped, or fired and waiting for the
    // host's next time) stays as it is.
    for (int timer = 1; timer <= 2; ++timer)
        if (process_is_planned(controller->timer_process[timer - 1]))
            program_timer(controller, timer, true);
}

void clock_set(Controller *controller, int channel)
{
    Cni *cni = &controller->cni;
    cni_set_local_time_low(cni, cstate_get_global_time(cni_cstate(cni)));
    controller->last_update_time = controller->reception_start_time[channel & 1];
    controller->fractional_carry = 0.0;
    controller->pending_correction = 0;
    cni_set_clock_correction(cni, 0);
    clock_update(controller);
}

void correction_reference_update(Controller *controller)
{
    controller->correction_reference_time = sim_time();
}

void compute_expected_action_time(Controller *controller)
{
    const uint32_t action_time = cstate_get_global_time(cni_cstate(&controller->cni));
    controller->expected_action_time = sim_time() + delay_until(controller, action_time);
}

int64_t fault_tolerant_average(const int32_t ring[DEVIATION_RING_SIZE])
{
    int smallest = 0;
    int largest = 0;
    int64_t sum = ring[0];
    for (int i = 1; i < DEVIATION_RING_SIZE; ++i) {
        sum += ring[i];
        if (ring[i] < ring[smallest])
            smallest = i;
        else if (ring[i] > ring[largest])
            largest = i;
    }
    const int64_t s = sum - ring[smallest] - ring[largest];
    return -s / 2;
}

int32_t deviation_mean(int64_t sum, int count)
{
    ttpc_assert(MODULE, count > 0);
    // The counts that occur, one or two channels, as constant divisors:
    // the same quotients without a 64-bit division instruction.
    const int64_t mean = count == 1 ? sum : count == 2 ? sum / 2 : sum / count;
    return saturate(double(mean));
}

void clock_synchronisation(Controller *controller)
{
    Cni *cni = &controller->cni;
    const SlotControlEntry *slot = current_slot_entry(controller);

    if (medl_bits(slot->syf, 1)) {
        const uint32_t verdict[CONTROLLER_CHANNEL_COUNT] = {cni_get_frame_status_a(cni), cni_get_frame_status_b(cni)};
        const int64_t delay_correction = medl_bits(slot->delay_correction, 6);
        int64_t sum = 0;
        int count = 0;
        for (int c = 0; c < CONTROLLER_CHANNEL_COUNT; ++c) {
            if ((verdict[c] & FRAME_RESULT_CORRECT) == 0)
                continue;
            const int64_t corrected = controller->arrival_deviation[c] - delay_correction;
            if (c == 0)
                cni_set_deviation_a(cni, int32_t(corrected));
            else
                cni_set_deviation_b(cni, int32_t(corrected));
            sum += corrected;
            ++count;
        }
        if (count > 0) {
            const uint32_t index = controller->deviation_index % DEVIATION_RING_SIZE;
            controller->deviation_ring[index] = deviation_mean(sum, count);
            controller->deviation_index = (index + 1) % DEVIATION_RING_SIZE;
        }
    }

    if (medl_bits(slot->cs, 1)) {
        const int64_t e = fault_tolerant_average(controller->deviation_ring) + cni_get_external_correction_value(cni);
        if (std::fabs(double(e)) / macrotick_microticks(controller) > SYNC_LIMIT) {
            cni_set_sync_error(cni, 1);
            protocol_error_step(controller);
            return;
        }
        // Within 0.45 macrotick of at most 2^32 microticks: fits 32 bits.
        controller->pending_correction = int32_t(e);
        cni_set_clock_correction(cni, int32_t(e));
        if (controller->correction_reference_op != nullptr)
            controller->correction_reference_op(controller);
        else
            correction_reference_update(controller);
    }
}

void reprogram_timer(Controller *controller, int timer, bool forced)
{
    clock_update(controller);
    program_timer(controller, timer, forced);
}

void timer_1_written(Controller *controller, uint32_t /*value*/) { reprogram_timer(controller, 1, false); }

void timer_2_written(Controller *controller, uint32_t /*value*/) { reprogram_timer(controller, 2, false); }

void timer_body(Process * /*process*/)
{
    for (;;) {
        auto *record = static_cast<ControllerProcess *>(current_process());
        raise_interrupt(record->controller, record->timer == 1 ? INTERRUPT_TIMER_1 : INTERRUPT_TIMER_2);
        passivate();
    }
}

void rearm_watchdog(Controller *controller)
{
    const uint32_t period = medl_bits(controller->medl.implementation_params.watchdog_slot_length, 16);
    process_wake(controller->watchdog_process, microticks_to_us(controller, double(period)));
}

void watchdog_body(Process * /*process*/)
{
    for (;;) {
        Controller *controller = process_controller(current_process());
        cni_set_watchdog_error(&controller->cni, 1);
        controller_error_step(controller);
        passivate();
    }
}
