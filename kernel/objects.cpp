// Kernel objects: the registry ring of live objects, lists, disposal and the
// teardown of a kernel lifetime.
#include "kernel/calendar_queue.h"
#include "kernel/kernel_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Unlinks a registered object from the registry ring without checking it.
void registry_remove(DynMem *o) {
    DynMem *const reg = dorval.registry;
    if (o->reg_next == o) {
        reg->reg_next = reg->reg_prev = nullptr;
    } else {
        o->reg_prev->reg_next = o->reg_next;
        o->reg_next->reg_prev = o->reg_prev;
        if (reg->reg_next == o) reg->reg_next = o->reg_next;
        if (reg->reg_prev == o) reg->reg_prev = o->reg_prev;
    }
    o->registry = o->reg_next = o->reg_prev = nullptr;
}

void unlink_fields(Link *l) {
    l->suc = l->pred = nullptr;
    l->head = nullptr;
}

// The destructor runs just before the memory goes back to the free store.
void finish(DynMem *o) {
    if (o->destructor != nullptr) o->destructor(o);
    std::free(o);
}

} // namespace

void kernel_out_of_memory() {
    std::fputs("Not enough memory\n", stderr);
    std::exit(1);
}

void *line_alloc(uint64_t bytes) {
    constexpr uint64_t line = 64;
    if (bytes > UINT64_MAX - line) kernel_out_of_memory();
    void *memory = std::aligned_alloc(line, bytes == 0 ? line : (bytes + line - 1) / line * line);
    if (memory == nullptr) kernel_out_of_memory();
    return memory;
}

void *kernel_alloc(uint64_t size) {
    // On whole cache lines, so that a process record's fields that every
    // step touches (dorval.h) share one line with its first owner words.
    constexpr uint64_t line = 64;
    const uint64_t bytes = size == 0 ? line : (size + line - 1) / line * line;
    return std::memset(line_alloc(bytes), 0, bytes);
}

DynMem *inic_dyn_mem(DynMem *record) {
    if (record == nullptr) return nullptr;
    record->self = record;
    record->name = nullptr;
    record->type = KIND_DYN_MEM;
    record->registry = record->reg_next = record->reg_prev = nullptr;
    record->destructor = nullptr;
    mem_in(record);
    return record;
}

Link *inic_link(Link *record) {
    if (inic_dyn_mem(record) == nullptr) return nullptr;
    record->type = KIND_LINK;
    unlink_fields(record);
    return record;
}

void mem_in(DynMem *o) {
    const Verdict v = check_dyn_mem(o);
    if (refuse(v, E_MEM_IN, o)) return;
    // Registering twice would tie the ring into a knot; the object is
    // already where it belongs.
    if (v == V_SOUND_IN) return;
    DynMem *const reg = dorval.registry;
    if (reg == nullptr) kernel_fatal("kernel object registered before sim_init()");
    DynMem *const first = reg->reg_next;
    if (first == nullptr) {
        o->reg_next = o->reg_prev = o;
        reg->reg_next = reg->reg_prev = o;
    } else {
        DynMem *const last = reg->reg_prev;
        o->reg_prev = last;
        o->reg_next = first;
        last->reg_next = o;
        first->reg_prev = o;
        reg->reg_prev = o;
    }
    o->registry = reg;
}

void mem_out(DynMem *o) {
    const Verdict v = check_dyn_mem(o);
    if (refuse(v, E_MEM_OUT, o)) return;
    if (v == V_SOUND_IN) registry_remove(o);
}

void out(Link *l) {
    const Verdict v = check_link(l);
    if (refuse(v, E_OUT, l)) return;
    if (v != V_SOUND_IN) return;
    Head *const h = l->head;
    if (l->suc == l) {
        h->p_first = h->p_last = nullptr;
    } else {
        l->pred->suc = l->suc;
        l->suc->pred = l->pred;
        if (h->p_first == l) h->p_first = l->suc;
        if (h->p_last == l) h->p_last = l->pred;
    }
    h->lq--;
    unlink_fields(l);
}

void clear(Head *h) {
    if (refuse(check_head(h), E_CLEAR, h)) return;
    while (h->p_first != nullptr && h->p_first != h->p_last) {
        Link *const first = h->p_first;
        h->p_first = first->suc;
        unlink_fields(first);
    }
    if (h->p_last != nullptr) unlink_fields(h->p_last);
    h->p_first = h->p_last = nullptr;
    h->lq = 0;
}

void dispose_dyn_mem(DynMem *o) {
    if (refuse(check_dyn_mem(o), E_DISPOSE_DYN_MEM, o)) return;
    mem_out(o);
    finish(o);
}

void dispose_link(Link *l) {
    if (refuse(check_link(l), E_DISPOSE_LINK, l)) return;
    out(l);
    mem_out(l);
    finish(l);
}

void dispose_head(Head *h) {
    if (refuse(check_head(h), E_DISPOSE_HEAD, h)) return;
    out(h);
    clear(h);
    mem_out(h);
    finish(h);
}

void dispose_process(Process *p) {
    const Verdict v = check_process(p);
    if (refuse(v, E_DISPOSE_PROCESS, p)) return;
    if (v != V_TERMINATED) return raise_error(E_DISPOSE_PROCESS_LIVE, dorval.current, p);
    out(p);
    mem_out(p);
    if (p->destructor != nullptr) p->destructor(p);
    // The record is gone: `current_process` must not hand it out any more.
    if (dorval.current == p) dorval.current = nullptr;
    coro_destroy(&p->context);
    // A terminated process is normally out of the calendar already; one that
    // a destructor planned again must not leave its entry behind.
    if (p->sqs_seq != 0) calendar_remove(p);
    std::free(p);
}

void sim_cleanup() {
    if (dorval.in_step) kernel_fatal("sim_cleanup() called from a process body");
    // Empty the calendar first: planned processes are freed below in creation
    // order, and a destructor that still plans or stops a process must not
    // walk into a neighbour that is already gone.
    sqs_clear();
    while (dorval.registry != nullptr && dorval.registry->reg_next != nullptr) {
        DynMem *const o = dorval.registry->reg_next;
        // Unlinked before its disposal, so that an object that its disposal
        // refuses (defective) is let go and the teardown moves on.
        registry_remove(o);
        switch (o->type) {
        case KIND_HEAD: dispose_head(static_cast<Head *>(o)); break;
        case KIND_LINK: dispose_link(static_cast<Link *>(o)); break;
        case KIND_DYN_MEM: dispose_dyn_mem(o); break;
        case KIND_PROCESS: {
            Process *const p = static_cast<Process *>(o);
            // A destructor that ran before may have planned it again; as a
            // TERMINATED process it would be freed still in the calendar.
            if (check_process(p) == V_SOUND_IN) calendar_remove(p);
            p->state = TERMINATED;
            dispose_process(p);
            break;
        }
        default: break; // unknown kind: unlinked, not freed
        }
    }
    sqs_release();
    std::free(dorval.registry);
    std::free(dorval.calendar);
    dorval.registry = nullptr;
    dorval.calendar = nullptr;
    dorval.current = nullptr;
}
