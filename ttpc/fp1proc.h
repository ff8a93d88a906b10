// The controller process: the endless loop of passes that brings a
// controller from FREEZE through INIT and LISTEN (or COLDSTART) into the
// cluster and then runs the slot cycle, one pass per TDMA slot.
#pragma once

#include "kernel/dorval.h"

// Body of every controller process (installed by create_controller). It
// works on process_controller(current_process()) and never returns.
void controller_body(Process *process);
