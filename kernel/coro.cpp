// Coroutine switch with mmap'ed, guarded, coloured stacks.
#include "kernel/coro.h"
#include "kernel/kernel_state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef DORVAL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#ifndef DORVAL_CORO_X86_64
#include <boost/context/detail/fcontext.hpp>
#endif

namespace coro_detail {

void *scheduler_context = nullptr;

#ifdef DORVAL_ASAN
const void *scheduler_stack_bottom = nullptr;
size_t scheduler_stack_size = 0;
#endif

} // namespace coro_detail

namespace {

uint64_t page_bytes() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// First code on a new stack, called by the first switch-in.
[[noreturn]] void start(ProcessContext *context) {
#ifdef DORVAL_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &coro_detail::scheduler_stack_bottom,
                                    &coro_detail::scheduler_stack_size);
#endif
    context->entry();
    // The entry ends with a switch-out for good; a return here would fall
    // off the bottom of a hand-made stack.
    std::abort();
}

} // namespace

#ifdef DORVAL_CORO_X86_64

// A saved context is the stack pointer of a suspended side, pointing at
// [r15 r14 r13 r12 rbx rbp, return address]: what the switch pushed on top
// of its own return address. Resuming pops them and jumps to that address
// (a jump, not a return: see coro.h). The switch's argument travels in rax
// as the resumed call's result, and in rdi for a fresh context's entry.
extern "C" void dorval_coro_start(ProcessContext *context) { start(context); }

asm(R"(
    .text
    .p2align 4
    .globl dorval_switch_in
    .globl dorval_switch_out
    .hidden dorval_switch_in
    .hidden dorval_switch_out
    .type dorval_switch_in, @function
    .type dorval_switch_out, @function
dorval_switch_in:
dorval_switch_out:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    movq %rdx, %rax
    movq %rdx, %rdi
    popq %rcx
    jmpq *%rcx
    .size dorval_switch_in, . - dorval_switch_in
    .size dorval_switch_out, . - dorval_switch_out
)");

namespace {

// A fresh context: zero registers and a jump to dorval_coro_start, which then
// finds a (null) return address on top, as after a call.
void *fresh_context(char *stack_top) {
    auto *sp = reinterpret_cast<uint64_t *>(stack_top);
    *--sp = 0;
    *--sp = reinterpret_cast<uint64_t>(&dorval_coro_start);
    for (int i = 0; i < 6; ++i) *--sp = 0;
    return sp;
}

} // namespace

#else // Boost.Context's fcontext

namespace bctx = boost::context::detail;

namespace {

// fcontext hands the resumed side the context it came from; the switching
// side's save slot travels along, so that the resumed side stores it there.
struct Message {
    void **save;
    uintptr_t value;
};

uintptr_t land(bctx::transfer_t transfer) {
    auto *message = static_cast<Message *>(transfer.data);
    *message->save = transfer.fctx;
    return message->value;
}

void boost_start(bctx::transfer_t transfer) { start(reinterpret_cast<ProcessContext *>(land(transfer))); }

void *fresh_context(char *stack_top, uint64_t usable) { return bctx::make_fcontext(stack_top, usable, boost_start); }

} // namespace

extern "C" bool coro_detail::dorval_switch_in(void **save, void *to, ProcessContext *value) {
    Message message{save, reinterpret_cast<uintptr_t>(value)};
    return land(bctx::jump_fcontext(to, &message)) != 0;
}

extern "C" void coro_detail::dorval_switch_out(void **save, void *to, uint64_t value) {
    Message message{save, static_cast<uintptr_t>(value)};
    land(bctx::jump_fcontext(to, &message));
}

#endif

#ifdef DORVAL_ASAN
// Lowest usable byte of the stack (just above the guard page).
const void *coro_detail::stack_bottom(const ProcessContext *context) {
    return static_cast<char *>(context->stack_base) + page_bytes();
}
#endif

void coro_create(ProcessContext *context, uint64_t stack_bytes, void (*entry)()) {
    // One page more than asked for: the stack starts below the top by a
    // different number of cache lines for each coroutine (its colour). Started
    // at the top of a page, every stack's busy lines would lie at the same
    // offsets in a page and so compete for the same few sets of every cache.
    static uint64_t created = 0;
    const uint64_t page = page_bytes();
    const uint64_t usable = (stack_bytes <= page ? page : (stack_bytes + page - 1) / page * page) + page;
    const uint64_t colour = (created++ * 64) % page;
    void *base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) kernel_out_of_memory();
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, usable + page);
        kernel_out_of_memory();
    }
    char *const top = static_cast<char *>(base) + page + usable - colour;
    context->stack_base = base;
    context->stack_size = usable;
    context->entry = entry;
#ifdef DORVAL_CORO_X86_64
    context->fiber = fresh_context(top);
#else
    context->fiber = fresh_context(top, usable);
#endif
}

void coro_destroy(ProcessContext *context) {
    if (context->stack_base == nullptr) return;
#ifdef DORVAL_ASAN
    // Frames left on the stack may still be poisoned; a later mapping at the
    // same address must not inherit that.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char *>(context->stack_base) + page_bytes(), context->stack_size);
#endif
    munmap(context->stack_base, context->stack_size + page_bytes());
    context->stack_base = nullptr;
    context->stack_size = 0;
    context->fiber = nullptr;
}
