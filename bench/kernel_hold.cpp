// The hold loop on the kernel: one event is one sim_step.
#include "bench/hold_workload.h"
#include "kernel/dorval.h"

namespace {

// Derives from Process so that the pointer from current_process() can be cast back to reach each
// process's own generator and index.
struct Holder : Process {
    uint64_t lcg;
    int index;
};

void const_body(Process *) {
    for (;;) hold(hold_workload::CONST_DELAY);
}

void random_body(Process *) {
    for (;;) {
        auto *me = static_cast<Holder *>(current_process());
        hold(hold_workload::next_random_delay(me->lcg));
    }
}

} // namespace

int main(int argc, char **argv) {
    hold_workload::Run run{};
    if (!hold_workload::parse(argc, argv, run)) return 2;
    sim_init();
    for (int i = 0; i < run.processes; ++i) {
        auto *p = kernel_new<Holder>();
        inic_process(p, run.random ? random_body : const_body);
        // Filled in before reactivate_delay plans the process, since random_body reads lcg as soon
        // as it runs.
        p->lcg = hold_workload::seed_of(i);
        p->index = i;
        reactivate_delay(p, 0.0);
    }
    hold_workload::Check check;
    while (check.events < run.check_events) {
        if (!sim_step()) return 1;
        // After sim_step, current_process() is taken as the process that just ran.
        check.note(static_cast<Holder *>(current_process())->index, sim_time());
    }
    check.print(run);
    hold_workload::Timer timer;
    // Counts from 1; over() reads the clock only at multiples of 65536.
    for (uint64_t n = 1;; ++n) {
        if (!sim_step()) return 1;
        if (timer.over(run, n)) break;
    }
    timer.print(run);
    sim_cleanup();
    return 0;
}
