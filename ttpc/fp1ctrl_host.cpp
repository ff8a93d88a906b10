// The controller's reaction to host writes of controller_on and
// await_command (CNI access hook actions).
#include "ttpc/fp1ctrl.h"
#include "ttpc/sl1func.h"

void controller_on_written(Controller *controller, uint32_t /*value*/)
{
    // Any change wakes the process: a value other than 65535 makes its next
    // on-check freeze it; 65535 lets the FREEZE pass restart it through INIT.
    process_wake(controller->process, 0.0);
}

void await_command_written(Controller *controller, uint32_t value)
{
    if (value == CNI_ON && controller->await_wake)
        process_wake(controller->process, 0.0);
}
