// Shared set-up of the controller, clock and bus guardian tests: a fresh
// kernel with one controller, a MEDL with one own slot, a host interrupt
// counter, actions at given simulated times and stepping up to a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kernel/dorval.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/fp1proc.h"
#include "ttpc/sl1func.h"
#include "ttpc/update_1/fp1busg.h"

// Stand-ins for the slot protocol and the controller process, used only
// when the library does not provide them. The tests never run the
// controller process's real body (the fixture replaces it before it runs).
__attribute__((weak)) void controller_body(Process *)
{
    for (;;)
        passivate();
}
__attribute__((weak)) void receive_frame(Controller *, uint32_t, int, const Frame *) {}

namespace ctrl_test {

inline void idle_body(Process *)
{
    for (;;)
        passivate();
}

// Runs a test action inside a process of its own at a simulated time.
struct ActionProcess : Process {
    size_t index;
};
inline std::vector<std::function<void()>> actions;

inline void action_body(Process *)
{
    for (;;) {
        auto *me = static_cast<ActionProcess *>(current_process());
        actions[me->index]();
        passivate();
    }
}

inline void at(double time, std::function<void()> action)
{
    actions.push_back(std::move(action));
    auto *p = kernel_new<ActionProcess>();
    inic_process(p, action_body);
    p->name = "test action";
    p->index = actions.size() - 1;
    process_wake(p, time - sim_time());
}

// Steps until every event planned up to `time` (and planned before this
// call, for events at `time` itself) has run; then the clock reads `time`.
// `after_step` runs after every step.
inline void run_until(double time, const std::function<void()> &after_step = {})
{
    bool reached = false;
    at(time, [&reached] { reached = true; });
    while (!reached) {
        ASSERT_TRUE(sim_step()) << "kernel error in a step";
        if (after_step && !reached)
            after_step();
    }
}

inline void count_interrupt(void *argument) { ++*static_cast<int *>(argument); }

// One node: logical name (ps 1, slot 3, multiplex 0), own slot at MEDL
// position 2 with membership position 5; one macrotick = 20 microticks,
// free_running_macroticks 10, watchdog 65535 microticks.
inline void fill_medl(MedlTable *medl)
{
    *medl = MedlTable{};
    medl->controller_cfg_params.microtick_int = 20;
    medl->controller_cfg_params.free_running_macroticks = 10;
    medl->implementation_params.watchdog_slot_length = 65535;
    medl->role_list.logical_name = {0, 1, 3, 0};
    for (int i = 0; i < 4; ++i) {
        medl->slot_control_entry[i].sru_slot_duration = 250;
        medl->slot_control_entry[i].membership_pos = i + 3;
        medl->slot_control_entry[i].logical_name = {0, 1, i + 1, 0};
    }
    medl->slot_control_entry[3].eot = 1;
}

struct ControllerTest : ::testing::Test {
    Controller *controller = nullptr;
    Cni *cni = nullptr;
    int host_calls = 0;

    void SetUp() override
    {
        actions.clear();
        sim_init();
        install_controller_hooks();
        controller = create_controller("CONT00");
        controller->process->body = idle_body;
        cni = &controller->cni;
        fill_medl(&controller->medl);
        set_host_interrupt(controller, count_interrupt, &host_calls);
    }
    void TearDown() override { sim_cleanup(); }

    ControllerState internal() const { return controller->internal_state; }
};

} // namespace ctrl_test
