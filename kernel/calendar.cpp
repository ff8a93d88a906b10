// The checked calendar operations.
#include "kernel/calendar_ring.h"

void rank(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, 65, p)) return;
    if (v == V_TERMINATED) return;
    if (v == V_SOUND_IN) {
        raise_error(68, dorval.current, p);
        return;
    }
    calendar_insert(p);
}

void sqs_out(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, 69, p)) return;
    if (v == V_SOUND_IN) calendar_remove(p);
}
