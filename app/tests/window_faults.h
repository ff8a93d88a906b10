// The window's fault-injection defaults for n = 4 (its conversions: 4
// rounds, 0.5 rounds, 1 slot, 100 bits, Flip, the three CNI areas), handed
// to an emulation thread as the window hands them; for the tests that drive
// TTolvaneThread.
#pragma once

#include "app/va1emthr.h"
#include "fi/faultmask.h"
#include "fi/sl1fault.h"
#include "fi/targets.h"

struct WindowFaults {
    FaultMask status, control, message, registers;
    TargetEntry table[TARGET_TABLE_SIZE];

    void apply(TTolvaneThread *t, TargetAreas areas = TargetAreas{true, true, true, false})
    {
        build_status_mask(&status);
        build_control_mask(&control);
        build_message_mask(&message, 4, 4);
        build_register_mask(&registers);
        init_target_table(table, &status, &control, &message, &registers);
        bind_cluster_targets(table, &t->ClusterRecord(), 0);
        set_target_weights(table, areas);
        t->SetFaultTargets(table, TARGET_TABLE_SIZE);
        t->effect = FAULT_FLIP;
        t->stream_period = 4000.0;
        t->stream_deviance = 500.0;
        t->enabled = 1;
        t->burst_size = 100;
        t->burst_length = 250.0;
    }
};
