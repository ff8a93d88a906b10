// Creating a controller with its processes and wiring it into the cluster.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ttpc/fl1debug.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/fp1proc.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

namespace {

constexpr const char *MODULE = "ttpc/fp1ctrl";

// The record holds the whole MEDL; it is no kernel object, so it comes from
// the free store directly, with the kernel's reaction to exhaustion.
Controller *allocate_controller()
{
    void *memory = std::calloc(1, sizeof(Controller));
    if (memory == nullptr) {
        std::fputs("Not enough memory\n", stderr);
        std::exit(1);
    }
    return static_cast<Controller *>(memory);
}

void free_controller(DynMem *object)
{
    std::free(static_cast<ControllerProcess *>(object)->controller);
}

// A process of `controller` named `node` followed by `suffix`. The name
// text lives in the process record, so it lasts exactly as long as the
// kernel may look at it.
Process *create_process(Controller *controller, const char *node, const char *suffix, ProcessBody body,
                        int timer)
{
    auto *record = kernel_new<ControllerProcess>();
    inic_process(record, body);
    record->controller = controller;
    record->timer = timer;
    std::snprintf(record->name_text, sizeof record->name_text, "%.*s%s", NODE_NAME_MAX, node, suffix);
    record->name = record->name_text;
    return record;
}

} // namespace

Controller *process_controller(Process *process)
{
    ttpc_assert(MODULE, process != NULL);
    return static_cast<ControllerProcess *>(process)->controller;
}

Controller *create_controller(const char *name)
{
    ttpc_assert(MODULE, name != NULL);
    Controller *controller = allocate_controller();
    controller->process = create_process(controller, name, "", controller_body, 0);
    controller->process->destructor = free_controller;

    // calloc gave zero words, a zero MEDL, zero channel buffers and zero
    // private state; what remains is what is not zero.
    cni_init(&controller->cni, controller);
    controller->internal_state = ControllerState::FREEZE;
    controller->ack_state = AckState::OK;
    controller->end_callback = end_of_transmission;
    set_state(controller, ControllerState::FREEZE);

    const double now = sim_time();
    controller->correction_reference_time = now;
    controller->last_update_time = now;
    controller->await_wake = true;
    controller->frame_wake = false;

    controller->receive_callback = receive_frame;
    controller->clock_update_op = clock_update;
    controller->clock_set_op = clock_set;
    controller->correction_reference_op = correction_reference_update;
    controller->clock_drift = 0.0;

    char guardian_name[PROCESS_NAME_CAPACITY];
    std::snprintf(guardian_name, sizeof guardian_name, "BG - %.*s", NODE_NAME_MAX, name);
    controller->bus_guardian = create_guardian(guardian_name);
    controller->bus_guardian->controller = controller;
    controller->bus_guardian->delay = guardian_delay_on_clock;
    process_wake(controller->bus_guardian->process, 0.0);

    controller->timer_process[0] = create_process(controller, name, ": Timer 1", timer_body, 1);
    controller->timer_process[1] = create_process(controller, name, ": Timer 2", timer_body, 2);
    controller->watchdog_process = create_process(controller, name, ": Watch Dog", watchdog_body, 0);
    return controller;
}

void attach_channel(Controller *controller, Channel *channel, int index)
{
    ttpc_assert(MODULE, index == 0 || index == 1);
    controller->channel[index] = channel;
}

void set_clock_drift(Controller *controller, double drift) { controller->clock_drift = drift; }

void set_host_interrupt(Controller *controller, HostInterrupt routine, void *argument)
{
    controller->host_interrupt = routine;
    controller->host_interrupt_argument = argument;
}

void install_controller_hooks()
{
    cni_hooks.read_time = clock_update;
    cni_hooks.write_controller_on = controller_on_written;
    cni_hooks.write_await_command = await_command_written;
    cni_hooks.write_timer_1_time = timer_1_written;
    cni_hooks.write_timer_2_time = timer_2_written;
    cni_hooks.write_timer_1_interrupt_enable = timer_1_written;
    cni_hooks.write_timer_2_interrupt_enable = timer_2_written;
    channel_may_transmit = guardian_permits;
}

void end_of_transmission(Controller *sender)
{
    if (sender->bus_guardian != nullptr)
        guardian_request(sender->bus_guardian, 0);
}

bool guardian_permits(Controller *sender, uint32_t channel_index)
{
    return sender->bus_guardian == nullptr || may_transmit(sender->bus_guardian, channel_index);
}
