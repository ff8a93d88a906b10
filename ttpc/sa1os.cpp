// The host operating system's process body and its operations.
//
// One pass of the body: interrupt service, watchdog, then the step of the
// current state. A step that waits ends with its hold and has already set
// the state it continues in, so a host interrupt that cuts the wait short
// simply starts the next pass (state 1 goes on to 2, state 7 to 0; states
// 3, 5 and 6 run their step again). Nothing is kept in locals across a
// hold: the body fetches its record from current_process after each one.
#include "ttpc/sa1os.h"

#include <cmath>
#include <cstring>

#include "ttpc/fl1debug.h"
#include "ttpc/fp1cni.h"
#include "ttpc/fp1cstat.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/medl.h"
#include "ttpc/sl1func.h"

namespace {

const char *const THIS_MODULE = "ttpc/sa1os";
const char *const INIT_TASK_NAME = "initialization";
const char *const LIFESIGN_TASK_NAME = "lifesign update";

constexpr uint32_t READY_VALUE = 10; // ready_indicator / sync_indicator when set
constexpr uint32_t LIFESIGN_LEAD = 101; // before the own slot: the controller checks there
constexpr uint32_t LIFESIGN_MARGIN = 50; // the answer comes this much before the phase
constexpr uint32_t TIME_MASK = 0xFFFFu; // controller times are 16 bits

Cni *cni_of(const HostOs *host) { return &host->controller->cni; }
const MedlTable *medl_of(const HostOs *host) { return &host->controller->medl; }

void enter_error_state(HostOs *host) { host->state = HOST_ERROR; }

// Bit m - 1 of the mask; mode 0 is bit 31.
bool task_eligible(const HostTask *task, uint32_t mode) {
    return ((task->mode_mask >> ((mode + 31u) % 32u)) & 1u) != 0;
}

void copy_task_name(HostTask *task, const char *name) {
    std::memset(task->name, 0, sizeof task->name);
    if (name != NULL) std::strncpy(task->name, name, HOST_TASK_NAME_LENGTH);
}

// A hook is never enabled without an operation; calling a null one would
// crash without a record, so it is a broken invariant.
void call_hook(const HostHook *hook) {
    ttpc_assert(THIS_MODULE, hook->operation != NULL);
    hook->operation(hook->argument);
}

void answer_lifesign(void *argument) {
    Cni *cni = cni_of(static_cast<HostOs *>(argument));
    cni_set_host_life_sign(cni, ~cni_get_controller_life_sign(cni) & TIME_MASK);
}

void schedule_task(HostOs *host, uint32_t next) {
    uint32_t distance =
        host_task_distance(host, host->tasks[host->current_task].offset, host->tasks[next].offset);
    host->next_task_time = (host->next_task_time + distance) & TIME_MASK;
    host->current_task = next;
    cni_write_timer_1_time(cni_of(host), host->next_task_time);
}

void run_due_tasks(HostOs *host) {
    uint32_t mode = current_mode(host);
    if (host->task_count == 0 || host->current_task >= host->task_count) {
        enter_error_state(host);
        return;
    }
    uint32_t j = host->current_task;
    uint32_t due = host->tasks[j].offset;
    // Advances since the first task ran: fewer than task_count let the
    // next task of the same offset run in this service, so none runs twice.
    // The walk from each task that ran looks at up to task_count tasks, so
    // that it finds the next eligible one, at worst the task itself a cycle
    // later, wherever the first task stood (counting the advances of all
    // walks together, a mode-1 host whose only eligible task shared its
    // offset with the ineligible task before it found none and restarted).
    uint32_t advances = 0;
    bool eligible = false;
    for (;;) {
        const HostTask *task = &host->tasks[j];
        if (task->operation == NULL) {
            enter_error_state(host);
            return;
        }
        task->operation(task->argument);
        // A task that emptied the table would make the advance divide by 0.
        if (host->task_count == 0) {
            enter_error_state(host);
            return;
        }
        uint32_t walked = 0;
        do {
            j = (j + 1) % host->task_count;
            ++advances;
            ++walked;
            eligible = task_eligible(&host->tasks[j], mode);
        } while (!eligible && walked < host->task_count);
        if (!(eligible && host->tasks[j].offset == due && advances < host->task_count)) break;
    }
    if (eligible)
        schedule_task(host, j);
    else
        enter_error_state(host);
}

void service_interrupts(HostOs *host) {
    Cni *cni = cni_of(host);
    bool failed = false;
    for (int i = 0; i < INTERRUPT_COUNT; ++i) {
        if (cni_get_interrupt_status(cni, i) == 0) continue;
        cni_set_interrupt_status(cni, i, 0);
        if (i == INTERRUPT_CONTROLLER_ERROR || i == INTERRUPT_PROTOCOL_ERROR) failed = true;
    }
    if (failed) enter_error_state(host);
    if (cni_read_time(cni) == host->next_task_time) {
        host->last_activity = sim_time();
        run_due_tasks(host);
    }
}

// More than a round without task activity, compared as the deadline
// last_activity + round_length: a host that holds one cycle of one round
// from its last activity wakes at exactly that sum, where the difference
// now - last_activity could round to a hair more than the round.
void watchdog(HostOs *host) {
    if (host->state == HOST_ERROR) return;
    if ((host->state == HOST_FIRST_MODE || host->state == HOST_RUNNING) &&
        sim_time() > host->last_activity + double(host->round_length))
        enter_error_state(host);
    else if (host->state > HOST_RESET && cni_get_controller_on(cni_of(host)) != CNI_ON)
        enter_error_state(host);
}

// The position in the cycle is taken from the controller time relative to
// the C-state global time. After the end-of-slot evaluation the global time
// already names the next slot's action time while the local clock is still
// up to 101 macroticks short of it, so the difference is read as a signed
// 16-bit number and the position reduced into the cycle. Read as an
// unsigned wrap it would pass every task and schedule task 0 a whole cycle
// too late, and the host would then time out in states 5 and 6.
void first_scheduling(HostOs *host) {
    Cni *cni = cni_of(host);
    const uint32_t *cstate = cni_cstate(cni);
    uint32_t now = cni_read_time(cni);
    int32_t into_slot = int16_t(uint16_t((now - cstate_get_global_time(cstate)) & TIME_MASK));
    int64_t position = int64_t(host->slot_start[cstate_get_medl_position(cstate)]) + into_slot;
    if (host->cycle_length != 0) {
        position %= int64_t(host->cycle_length);
        if (position < 0) position += host->cycle_length;
    }
    uint32_t cur = uint32_t(position);

    uint32_t mode = current_mode(host);
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < host->task_count; ++i) {
        if (host->tasks[i].offset > cur && task_eligible(&host->tasks[i], mode)) {
            chosen = i;
            break;
        }
    }
    host->current_task = chosen;
    host->next_task_time = (now + host_task_distance(host, cur, host->tasks[chosen].offset)) & TIME_MASK;
    cni_set_interrupt_status(cni, INTERRUPT_TIMER_1, 0);
    cni_write_timer_1_time(cni, host->next_task_time);
    host->last_activity = sim_time();
}

void apply_mode_change_goal(HostOs *host) {
    if (host->required_members == 0 || host->mode_request == 0) return;
    Cni *cni = cni_of(host);
    const uint32_t *cstate = cni_cstate(cni);
    int flags = cstate_flag_count(
        int(medl_bits(medl_of(host)->controller_cfg_params.c_state_length, 4)));
    uint32_t members = 0;
    for (int i = 0; i < flags; ++i) members += cstate_get_membership(cstate, i);
    if (members >= host->required_members && cstate_get_deferred_mode_change(cstate) == 0)
        cni_set_mode_change_request(cni, 0, host->mode_request);
}

void reset(HostOs *host) {
    std::memset(&host->restart_hook, 0, sizeof host->restart_hook);
    std::memset(&host->startup_hook, 0, sizeof host->startup_hook);
    std::memset(host->tasks, 0, sizeof host->tasks);
    std::memset(host->slot_start, 0, sizeof host->slot_start);
    host->state = HOST_OFF;
    host->pending_interrupts = 0;
    host->next_task_time = 0;
    host->cycle_length = 0;
    host->task_count = 0;
    host->current_task = 0;
    host->slot_count = 0;
    host->round_count = 0;
    host->lifesign_phase = 0;
    host->add_lifesign_tasks = 0;
    host->required_members = 0;
    host->mode_request = 0;
    host->interrupt_reporting = 0;
    host->last_activity = sim_time();
    host->restart_delay = HOST_RESTART_DELAY;
    host_cycle_timing(host);
    host->retries = host_integration_waits(host);
    cni_write_controller_on(cni_of(host), CNI_ON);
}

// ---- the steps of the states; each returns right after its hold ----------
void step_off(HostOs *host) {
    if (cni_get_controller_on(cni_of(host)) == CNI_ON) {
        enter_error_state(host);
        return;
    }
    host->state = HOST_RESET;
    hold(0.0);
}

void step_reset(HostOs *host) {
    reset(host);
    host->state = HOST_AWAIT_READY;
    hold(HOST_RESET_HOLD);
}

void step_await_ready(HostOs *host) {
    Cni *cni = cni_of(host);
    if (cni_get_ready_indicator(cni) != READY_VALUE) {
        enter_error_state(host);
        return;
    }
    cni_write_timer_1_interrupt_enable(cni, 1);
    cni_set_interrupt_enable(cni, INTERRUPT_MEMBERSHIP_CHANGE, 1);
    cni_set_interrupt_enable(cni, INTERRUPT_MODE_CHANGE, 1);
    host->last_activity = sim_time();
    if (host->init_task.operation != NULL)
        host->init_task.operation(host->init_task.argument);
    else
        host->add_lifesign_tasks = 1;
    if (host->add_lifesign_tasks != 0) host_add_lifesign_tasks(host);
    host->state = HOST_AWAIT_SYNC;
}

void step_await_sync(HostOs *host) {
    answer_lifesign(host);
    if (cni_get_sync_indicator(cni_of(host)) == READY_VALUE) {
        host->state = HOST_STARTED;
        return;
    }
    if (host->retries == 0) {
        enter_error_state(host);
        return;
    }
    --host->retries;
    if (host->slot_count == 0) {
        enter_error_state(host);
        return;
    }
    hold(double(host->cycle_length) / double(host->slot_count));
}

void step_started(HostOs *host) {
    host->state = current_mode(host) == 1 ? HOST_FIRST_MODE : HOST_RUNNING;
    if (host->startup_hook.enabled != 0) call_hook(&host->startup_hook);
    first_scheduling(host);
}

void step_first_mode(HostOs *host) {
    if (current_mode(host) != 1) {
        host->state = HOST_RUNNING;
        return;
    }
    apply_mode_change_goal(host);
    hold(double(host->cycle_length));
}

void step_running(HostOs *host) {
    if (current_mode(host) == 1) {
        host->state = HOST_FIRST_MODE;
        return;
    }
    hold(double(host->cycle_length));
}

void step_error(HostOs *host) {
    ++host->restarts;
    if (host->restart_hook.enabled != 0)
        call_hook(&host->restart_hook);
    else
        cni_write_controller_on(cni_of(host), 0);
    host->state = HOST_OFF;
    hold(host->restart_delay);
}

void host_pass(HostOs *host) {
    if (host->pending_interrupts != 0) {
        service_interrupts(host);
        host->pending_interrupts = 0;
    }
    watchdog(host);
    switch (host->state) {
    case HOST_OFF: step_off(host); break;
    case HOST_RESET: step_reset(host); break;
    case HOST_AWAIT_READY: step_await_ready(host); break;
    case HOST_AWAIT_SYNC: step_await_sync(host); break;
    case HOST_STARTED: step_started(host); break;
    case HOST_FIRST_MODE: step_first_mode(host); break;
    case HOST_RUNNING: step_running(host); break;
    default: step_error(host); break;
    }
}

void host_body(Process *) {
    for (;;) host_pass(static_cast<HostOs *>(current_process()));
    ttpc_assert(THIS_MODULE, 0);
    end_process();
}

void store_hook(HostHook *hook, HostOperation operation, void *argument) {
    hook->operation = operation;
    hook->argument = argument;
}

} // namespace

HostOs *create_host_os(const char *name) {
    HostOs *host = kernel_new<HostOs>();
    inic_process(host, host_body);
    host->name = name;
    host->restart_delay = HOST_RESTART_DELAY;
    host->last_activity = sim_time();
    return host;
}

void attach_controller(HostOs *host, Controller *controller) {
    host->controller = controller;
    set_host_interrupt(controller, host_interrupt, host);
}

void set_init_task(HostOs *host, HostOperation operation, void *argument) {
    copy_task_name(&host->init_task, INIT_TASK_NAME);
    host->init_task.offset = 0;
    host->init_task.mode_mask = 0;
    host->init_task.operation = operation;
    host->init_task.argument = argument;
}

int add_task(HostOs *host, const char *name, uint32_t offset, uint32_t mode_mask,
             HostOperation operation, void *argument) {
    if (host->task_count >= HOST_TASK_CAPACITY) return -1;
    // An offset beyond a short cycle would give a negative distance to the
    // next task; the task runs at the same point of every cycle instead.
    if (host->cycle_length != 0) offset %= host->cycle_length;
    uint32_t j = 0;
    while (j < host->task_count && host->tasks[j].offset <= offset) ++j;
    std::memmove(&host->tasks[j + 1], &host->tasks[j], (host->task_count - j) * sizeof(HostTask));
    HostTask *task = &host->tasks[j];
    copy_task_name(task, name);
    task->offset = offset;
    task->mode_mask = mode_mask;
    task->operation = operation;
    task->argument = argument;
    ++host->task_count;
    return int(j);
}

void set_lifesign_tasks(HostOs *host, uint32_t flag) {
    uint32_t _value = flag;
    ttpc_assert(THIS_MODULE, _value <= bit_mask(1));
    host->add_lifesign_tasks = _value;
}

void set_restart_hook(HostOs *host, HostOperation operation, void *argument) {
    store_hook(&host->restart_hook, operation, argument);
}
void set_startup_hook(HostOs *host, HostOperation operation, void *argument) {
    store_hook(&host->startup_hook, operation, argument);
}
void enable_restart_hook(HostOs *host, uint32_t flag) { host->restart_hook.enabled = flag; }
void enable_startup_hook(HostOs *host, uint32_t flag) { host->startup_hook.enabled = flag; }

void set_mode_change_goal(HostOs *host, uint32_t required_members, uint32_t request) {
    host->required_members = required_members;
    host->mode_request = request;
}

void set_interrupt_reporting(HostOs *host, uint32_t flag) {
    if (flag == host->interrupt_reporting) return;
    host->interrupt_reporting = flag;
    if (flag > 1) return;
    static const int reported[] = {
        INTERRUPT_CONTROLLER_ERROR, INTERRUPT_PROTOCOL_ERROR, INTERRUPT_HOST_ERROR,
        INTERRUPT_MEMBERSHIP_LOSS, INTERRUPT_USER_1, INTERRUPT_USER_2,
    };
    for (int source : reported) cni_set_interrupt_enable(cni_of(host), source, flag);
}

uint32_t node_number(const HostOs *host) {
    return medl_bits(medl_of(host)->role_list.logical_name.slot_position, 6);
}

uint32_t current_mode(const HostOs *host) { return cstate_get_mode(cni_cstate(cni_of(host))); }

void write_message(HostOs *host, uint32_t address, uint32_t first_byte, const uint8_t *bytes,
                   uint32_t count) {
    Cni *cni = cni_of(host);
    uint32_t position = cni_message_position(address);
    for (uint32_t i = 0; i < count; ++i) cni_msg_set_data(cni, position, int(first_byte + i), bytes[i]);
}

void mark_message_valid(HostOs *host, uint32_t address) {
    cni_msg_set_status(cni_of(host), cni_message_position(address), CNI_MESSAGE_VALID);
}

bool host_switch_off(HostOs *host) {
    if (host->switched_off != 0) return false;
    host->switched_off = 1;
    host->state = HOST_OFF;
    set_host_interrupt(host->controller, NULL, NULL);
    host->pending_interrupts = 0;
    // Taken out of the calendar first: the write below wakes the controller,
    // never the host. The caller is another process, so the stop is done.
    (void)process_stop(host);
    cni_write_controller_on(cni_of(host), 0);
    return true;
}

bool host_switch_on(HostOs *host) {
    if (host->switched_off == 0) return false;
    host->switched_off = 0;
    attach_controller(host, host->controller);
    host->pending_interrupts = 0;
    host->state = HOST_OFF;
    process_wake(host, 0.0);
    return true;
}

void host_interrupt(void *argument) {
    HostOs *host = static_cast<HostOs *>(argument);
    host->pending_interrupts += 1;
    process_wake(host, 0.0);
}

void host_cycle_timing(HostOs *host) {
    const MedlTable *medl = medl_of(host);
    uint32_t sum = 0;
    bool round_ended = false; // a position with eor lies before p
    host->slot_count = 0;
    host->round_count = 0;
    for (uint32_t p = 0; p < HOST_SLOT_CAPACITY; ++p) {
        const SlotControlEntry *entry = &medl->slot_control_entry[p];
        host->slot_start[p] = sum;
        sum += medl_bits(entry->sru_slot_duration, 16);
        ++host->slot_count;
        bool eor = medl_bits(entry->eor, 1) != 0;
        if (eor) ++host->round_count;
        if (!round_ended) host->round_length = sum;
        round_ended = round_ended || eor;
        if (medl_bits(entry->eot, 1) != 0) break;
    }
    host->cycle_length = sum;
    // A round of length 0 (slot durations all 0) has no phase; it only
    // must not divide by zero.
    uint32_t round = host->round_length;
    host->lifesign_phase = round == 0 ? 0 : (host->slot_start[node_number(host)] + round - LIFESIGN_LEAD) % round;
}

void host_add_lifesign_tasks(HostOs *host) {
    uint32_t round = host->round_length;
    if (round == 0) return;
    uint32_t first = (round + host->lifesign_phase - LIFESIGN_MARGIN) % round;
    for (uint32_t r = 0; r < host->round_count; ++r)
        add_task(host, LIFESIGN_TASK_NAME, first + r * round, HOST_MODE_MASK_ALL, answer_lifesign, host);
}

uint32_t host_integration_waits(const HostOs *host) {
    const uint32_t waits = 2 * host->slot_count;
    if (host->slot_count == 0 || host->cycle_length == 0) return waits;
    const ControllerCfgParams *cfg = &medl_of(host)->controller_cfg_params;
    const double slot = double(host->cycle_length) / double(host->slot_count);
    const double start_up = 2.0 * medl_bits(cfg->startup_timeout, 16) + 3.0 * medl_bits(cfg->tdma_round_length, 15);
    const uint32_t needed = uint32_t(std::ceil(start_up / slot)) + 1;
    return needed > waits ? needed : waits;
}

uint32_t host_task_distance(const HostOs *host, uint32_t a, uint32_t b) {
    return a < b ? b - a : b + host->cycle_length - a;
}
