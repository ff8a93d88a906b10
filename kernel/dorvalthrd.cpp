#include "kernel/dorvalthrd.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kernel/dorval.h"
#include "platform/error_box.h"
#include "platform/services.h"

void TStepLock::YieldToWaiters() const {
    while (FWaiting.load() != 0)
        std::this_thread::yield();
}

TDorvalThread::TDorvalThread(bool CreateSuspended) : TThread(CreateSuspended) {}

TDorvalThread::~TDorvalThread() {
    EndThread();
    // The kernel belongs to the stepping thread until it has ended; only
    // then may this thread tear it down.
    sim_cleanup();
}

void TDorvalThread::AfterConstruction() {
    if (!FSimulationBuilt) {
        FSimulationBuilt = true;
        InitSimulation();
    }
    TThread::AfterConstruction();
}

void TDorvalThread::EndThread() {
    Terminate();
    Resume();
    WaitFor();
}

void TDorvalThread::InitSimulation() {}

void TDorvalThread::AfterStep() {}

void TDorvalThread::CopySnapshot(void *) {}

void TDorvalThread::PaceSleep(uint32_t ms) { sleep_ms(ms); }

void TDorvalThread::PollSleep() { sleep_ms(1); }

void TDorvalThread::StartRunning() { SetSuspendRequest(false); }

void TDorvalThread::StopAndWait() {
    SetSuspendRequest(true);
    WaitUntilSuspended();
}

void TDorvalThread::SinglePass(bool wait) {
    SetSuspendRequest(true);
    Resume();
    if (wait)
        WaitUntilSuspended();
}

void TDorvalThread::SetSuspendRequest(bool request) {
    FSuspendRequest.store(request);
    if (!request)
        Resume();
}

bool TDorvalThread::SuspendRequested() const { return FSuspendRequest.load(); }

double TDorvalThread::SimTime() const { return sim_time(); }

void TDorvalThread::WaitUntilSuspended() {
    while (!Suspended())
        PollSleep();
}

void TDorvalThread::Execute() {
    std::unique_lock<TStepLock> model(FLock, std::defer_lock);
    while (!Terminated()) {
        RunPass(model);
        // The request is looked at once more, with the suspension, under the
        // thread's own lock, so a StartRunning in between cannot be lost; the
        // plain look first spares that lock at the passes that go on.
        if (Terminated() || SuspendRequested()) {
            if (model.owns_lock())
                model.unlock();
            SuspendIf([this] { return !Terminated() && SuspendRequested(); });
        } else if (model.owns_lock() && FLock.Wanted()) {
            model.unlock();
            FLock.YieldToWaiters();
        }
    }
}

void TDorvalThread::RunPass(std::unique_lock<TStepLock> &model) {
    // Without pacing (no step length, nothing owed) there is nothing to sum.
    const double length = FStepLength.load(std::memory_order_relaxed);
    if (length != 0.0 || FAccumulator != 0.0) FAccumulator += length;
    const double ms = FAccumulator != 0.0 ? std::trunc(FAccumulator) : 0.0;
    if (ms != 0.0) {
        FAccumulator -= ms;
        // Only a positive whole part can be slept; the bound keeps the
        // conversion defined whatever the window stored.
        if (ms > 0.0) {
            if (model.owns_lock())
                model.unlock();
            PaceSleep(ms < 4294967295.0 ? static_cast<uint32_t>(ms) : UINT32_MAX);
        }
    }

    if (!model.owns_lock())
        model.lock();
    double t0 = sim_time();
    for (int step = 0; step < MAX_STEPS_PER_PASS; ++step) {
        if (!sim_step()) {
            KernelError error{};
            take_error(&error);
            // The box may wait for the owner's thread: never with the lock.
            model.unlock();
            show_error_box("Dorval Error", kernel_error_text(error.code));
            return;
        }
        AfterStep();
        const double now = sim_time();
        if (CountEqualTimeStep(now)) {
            ReportStall(now, model);
            return;
        }
        if (Terminated())
            return;
        if (now != t0) {
            // The pass is over. Where Execute would start the next one at
            // once (no suspend request, nobody waiting for the lock, no
            // pacing: nothing to pay, the lock kept), it starts here.
            if (SuspendRequested() || FLock.Wanted() || FStepLength.load(std::memory_order_relaxed) != 0.0 ||
                FAccumulator != 0.0)
                return;
            t0 = now;
            step = -1;
        }
    }
}

bool TDorvalThread::CountEqualTimeStep(double now) {
    if (now == FEqualTime) {
        ++FEqualTimeSteps;
    } else {
        FEqualTime = now;
        FEqualTimeSteps = 1;
    }
    if (FEqualTimeSteps > FLongestEqualTimeRun)
        FLongestEqualTimeRun = FEqualTimeSteps;
    return FEqualTimeSteps >= FStallStepLimit;
}

void TDorvalThread::ReportStall(double now, std::unique_lock<TStepLock> &model) {
    const Process *last = current_process();
    const char *name = last != nullptr && last->name != nullptr ? last->name : "(unnamed)";
    char text[512];
    std::snprintf(text, sizeof text,
                  "Simulated time stood still at %.6f s (%.17g us) for %" PRIu64
                  " steps in a row; the last step activated process \"%s\".\n"
                  "The simulation has been stopped.",
                  now / 1e6, now, FEqualTimeSteps, name);
    FEqualTimeSteps = 0;
    FSuspendRequest.store(true);
    // The box may wait for the owner's thread: never with the lock.
    model.unlock();
    show_error_box(STALL_CAPTION, text);
}
