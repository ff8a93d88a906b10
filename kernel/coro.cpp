// Coroutine switch on Boost.Context's fcontext with mmap'ed, guarded stacks.
#include "kernel/coro.h"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define DORVAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVAL_ASAN 1
#endif
#endif

#ifdef DORVAL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace bctx = boost::context::detail;

namespace {

// Where `coro_switch_out` returns to: the scheduler's context at its latest
// switch-in. Valid only while a coroutine runs; refreshed on every switch-in,
// because `sim_step` may be called from a different stack depth each time.
bctx::fcontext_t scheduler_context = nullptr;

#ifdef DORVAL_ASAN
// The scheduler's stack as AddressSanitizer reported it at the switch-in.
const void *scheduler_stack_bottom = nullptr;
size_t scheduler_stack_size = 0;
#endif

uint64_t page_bytes() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

#ifdef DORVAL_ASAN
// Lowest usable byte of the stack (just above the guard page).
char *stack_bottom(const ProcessContext *context) {
    return static_cast<char *>(context->stack_base) + page_bytes();
}
#endif

[[noreturn]] void out_of_memory() {
    std::fputs("Not enough memory\n", stderr);
    std::exit(1);
}

// First code on a new stack; `transfer.data` is the context being started.
void trampoline(bctx::transfer_t transfer) {
    scheduler_context = transfer.fctx;
#ifdef DORVAL_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack_bottom, &scheduler_stack_size);
#endif
    static_cast<ProcessContext *>(transfer.data)->entry();
    // The entry ends with a switch-out for good; a return here would fall
    // off the bottom of a hand-made stack frame.
    std::abort();
}

} // namespace

void coro_create(ProcessContext *context, uint64_t stack_bytes, void (*entry)()) {
    const uint64_t page = page_bytes();
    const uint64_t usable = stack_bytes <= page ? page : (stack_bytes + page - 1) / page * page;
    void *base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) out_of_memory();
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, usable + page);
        out_of_memory();
    }
    context->stack_base = base;
    context->stack_size = usable;
    context->entry = entry;
    context->fiber = bctx::make_fcontext(static_cast<char *>(base) + page + usable, usable, trampoline);
}

void coro_switch_in(ProcessContext *context) {
#ifdef DORVAL_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack_bottom(context), context->stack_size);
#endif
    const bctx::transfer_t back = bctx::jump_fcontext(context->fiber, context);
#ifdef DORVAL_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    context->fiber = back.fctx;
}

void coro_switch_out(bool for_good) {
#ifdef DORVAL_ASAN
    void *fake_stack = nullptr;
    // A null save slot tells the sanitizer that this stack is left for good.
    __sanitizer_start_switch_fiber(for_good ? nullptr : &fake_stack, scheduler_stack_bottom,
                                   scheduler_stack_size);
#else
    (void)for_good;
#endif
    const bctx::transfer_t in = bctx::jump_fcontext(scheduler_context, nullptr);
    scheduler_context = in.fctx;
#ifdef DORVAL_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, &scheduler_stack_bottom, &scheduler_stack_size);
#endif
}

void coro_destroy(ProcessContext *context) {
    if (context->stack_base == nullptr) return;
#ifdef DORVAL_ASAN
    // Frames left on the stack may still be poisoned; a later mapping at the
    // same address must not inherit that.
    ASAN_UNPOISON_MEMORY_REGION(stack_bottom(context), context->stack_size);
#endif
    munmap(context->stack_base, context->stack_size + page_bytes());
    context->stack_base = nullptr;
    context->stack_size = 0;
    context->fiber = nullptr;
}
