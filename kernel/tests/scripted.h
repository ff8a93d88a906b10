// Scripted test processes for the kernel tests.
//
// A scripted process appends (time, name) to `trace` at every activation and
// then carries out the next action of its script: a suspension, a return from
// the body, or a call made from inside the body. Past the end of its script
// it passivates for good. Tests compare the whole trace at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/dorval.h"

struct TraceEntry {
    double time;
    std::string name;
    bool operator==(const TraceEntry &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const TraceEntry &e) { return os << "(" << e.time << ", " << e.name << ")"; }
using Trace = std::vector<TraceEntry>;

struct Action {
    enum Kind { HOLD, PASSIVATE, END, RETURN, CALL } kind;
    double delay = 0.0;
    std::function<void()> call = {};
};
inline Action do_hold(double d) { return {Action::HOLD, d}; }
inline Action do_passivate() { return {Action::PASSIVATE}; }
inline Action do_end() { return {Action::END}; }
inline Action do_return() { return {Action::RETURN}; }
inline Action do_call(std::function<void()> f) { return {Action::CALL, 0.0, std::move(f)}; }

// Owner data stays trivially destructible: the kernel frees the record.
struct Scripted : Process {
    const std::vector<Action> *script;
    size_t pc;
};

inline Trace trace;
inline std::list<std::vector<Action>> scripts; // keeps every script alive for its process

inline void log_activation() {
    Process *me = current_process();
    trace.push_back({sim_time(), me->name ? me->name : "?"});
}

inline void scripted_body(Process *) {
    log_activation();
    for (;;) {
        auto *me = static_cast<Scripted *>(current_process());
        if (me->pc >= me->script->size()) {
            passivate();
            log_activation();
            continue;
        }
        const Action &a = (*me->script)[me->pc++];
        switch (a.kind) {
        case Action::HOLD: hold(a.delay); log_activation(); break;
        case Action::PASSIVATE: passivate(); log_activation(); break;
        case Action::END: end_process();
        case Action::RETURN: return;
        case Action::CALL: a.call(); break;
        }
    }
}

inline Scripted *make_process(const char *name, std::vector<Action> script = {}) {
    scripts.push_back(std::move(script));
    auto *p = kernel_new<Scripted>();
    inic_process(p, scripted_body);
    p->name = name;
    p->script = &scripts.back();
    p->pc = 0;
    return p;
}

constexpr uint8_t NO_ERROR = 255; // outside the table: stands for "nothing raised since"

// Leaves NO_ERROR in the error record, flag clear.
inline void mark_no_error() {
    raise_error(NO_ERROR, nullptr, nullptr);
    take_error(nullptr);
}
// Code of the latest error (NO_ERROR if none since mark_no_error); clears the flag.
inline uint8_t last_code() {
    KernelError e{};
    take_error(&e);
    return e.code;
}

// A fresh kernel, an empty trace, and no error left over.
class KernelTest : public testing::Test {
protected:
    void SetUp() override {
        sim_init();
        trace.clear();
    }
    void TearDown() override {
        sim_cleanup();
        scripts.clear();
    }
    // Steps until a step fails; returns the number of steps that succeeded
    // and leaves the error (if any) in `last_error`.
    int run(int limit = 1000) {
        int steps = 0;
        last_error = KernelError{NO_ERROR, nullptr, nullptr};
        while (steps < limit) {
            if (!sim_step()) {
                take_error(&last_error);
                break;
            }
            ++steps;
        }
        return steps;
    }
    KernelError last_error{};
};
