// TDorvalThread: the paced stepping thread that drives the Dorval kernel.
//
// The thread body runs passes until it is terminated. A pass first pays the
// wall clock: `FStepLength` ms are added to `FAccumulator` and its whole
// part is slept (the fraction is kept for later passes). It then runs kernel
// steps, at most MAX_STEPS_PER_PASS of them, until one moves the simulated
// time away from the time at which the pass started (exact comparison) or
// the thread is terminated. After every successful step `AfterStep` runs;
// a failed step (empty calendar, kernel error) is shown in an
// error box captioned "Dorval Error" with the kernel's message for the code,
// ends the pass without `AfterStep`, and the thread goes on with the next
// pass. At the end of a pass the thread suspends itself if
// `FSuspendRequest` is set.
//
// Stalled time. A run whose simulated time stays the same for
// `StallStepLimit()` successful steps in a row (STALL_STEP_LIMIT unless
// changed; far more than any sound model spends at one time) cannot get
// anywhere: after that step the thread shows a box captioned
// STALL_CAPTION whose text names the time, the step count and the process
// the last step activated, sets the suspend request and ends the pass (the
// step has had its AfterStep). The count starts again from 0, so a resumed
// run that still stands gets its box after as many steps again.
//
// The lock. `FLock` is held by the stepping thread over whole passes, the
// kernel steps and their `AfterStep` calls alike, and from one pass to the
// next while nobody else asks for it: it is let go before the thread sleeps,
// suspends itself or shows an error box, and at the end of any pass at which
// another thread waits for it (TStepLock counts the waiters). So a thread
// that holds `FLock` sees the kernel and the model between two steps, never
// inside one, and one lock and unlock serve many steps.
//
// Derived classes (construction and destruction are two-phase, because C++
// does not dispatch virtual calls from base constructors and destructors):
//   - construct with TDorvalThread(create_suspended) and make
//     `AfterConstruction()` the last statement of the most-derived
//     constructor; it calls `InitSimulation` (which builds the kernel: this
//     class does not call sim_init) and then starts the thread if it was
//     created running. Resuming before that aborts (see TThread).
//   - make `EndThread()` the first statement of the most-derived
//     destructor, so that the stepping thread has ended before any derived
//     member that `AfterStep` reads goes away. The base destructor calls it
//     again (it does nothing the second time) and then runs `sim_cleanup`.
//
// Threads: the owner's thread constructs, calls the public operations
// (StartRunning, StopAndWait, SinglePass, CopySnapshot), writes
// `FStepLength` and destroys; the stepping thread runs `Execute`, every
// kernel step and `AfterStep`. Kernel state may be read from the owner's
// thread while it holds `FLock`, while the stepping thread is suspended
// (after `StopAndWait` or `SinglePass(true)` returns) or before it has
// started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/critical_section.h"
#include "platform/tthread.h"

// The stepping thread's lock: a critical section that knows whether another
// thread is waiting for it. Every lock() counts as a waiter until it has
// entered, so the holder can tell (Wanted) that it should let go.
class TStepLock {
public:
    void lock() {
        FWaiting.fetch_add(1);
        FSection.Enter();
        FWaiting.fetch_sub(1);
    }
    void unlock() { FSection.Leave(); }
    void Enter() { lock(); }
    void Leave() { unlock(); }
    // Someone is waiting to enter. A hint read by the holder, who lets go
    // and waits for YieldToWaiters before it enters again.
    bool Wanted() const { return FWaiting.load(std::memory_order_relaxed) != 0; }
    // Called without the lock: returns once every thread that was waiting
    // has entered (or gone), so the caller's next lock() queues behind them.
    void YieldToWaiters() const;

private:
    TCriticalSection FSection;
    std::atomic<uint32_t> FWaiting{0};
};

class TDorvalThread : public TThread {
public:
    // Bounds the time between two looks at the termination and suspend flags
    // when many events share one simulated time.
    static constexpr int MAX_STEPS_PER_PASS = 1000;
    // Successful steps at one simulated time after which the run counts as
    // stalled (see above).
    static constexpr uint64_t STALL_STEP_LIMIT = 100000;
    static constexpr const char *STALL_CAPTION = "Simulated time stands still";

    explicit TDorvalThread(bool CreateSuspended);
    ~TDorvalThread() override;

    // Clears the suspend request and resumes: runs passes until stopped.
    void StartRunning();
    // Requests suspension and returns once the thread is suspended (the
    // current pass is completed first); at once when it already is.
    void StopAndWait();
    // Requests suspension and resumes: exactly one pass runs on a suspended
    // thread (a running one completes its current pass). With `wait`, returns
    // once the thread is suspended again.
    void SinglePass(bool wait);
    // Stores the request; storing false also resumes the thread.
    void SetSuspendRequest(bool request);
    bool SuspendRequested() const;
    // sim_time(); see the thread rule above.
    double SimTime() const;
    // The stall bound; set it before the run starts (tests use small ones).
    void SetStallStepLimit(uint64_t steps) { FStallStepLimit = steps; }
    uint64_t StallStepLimit() const { return FStallStepLimit; }
    // The longest run of successful steps at one simulated time so far
    // (the first step of a run counts as 1); stepping thread, or the
    // owner's while the thread is suspended.
    uint64_t LongestEqualTimeRun() const { return FLongestEqualTimeRun; }

    // Copies the derived class's snapshot into `destination`; an override
    // holds `FLock` around the copy. Empty here.
    virtual void CopySnapshot(void *destination);

    // Wall-clock milliseconds per pass, 0.0 after construction (no waiting).
    // Written by the owner's thread at any time; read once per pass.
    std::atomic<double> FStepLength{0.0};

protected:
    void Execute() override;
    void AfterConstruction() override;

    // Builds the kernel and the model; runs once, on the constructing thread,
    // from `AfterConstruction`, before the stepping thread first runs.
    // Empty here.
    virtual void InitSimulation();
    // Runs on the stepping thread under `FLock` after every successful step.
    // Empty here.
    virtual void AfterStep();

    // Terminates the thread, resumes it and waits until it has ended.
    // Idempotent; see the destruction rule above.
    void EndThread();

    // Seams for the two waits. PaceSleep(ms) runs on the stepping thread for
    // the whole milliseconds of a pass (ms > 0); PollSleep runs on the
    // owner's thread between two looks at the suspended flag (1 ms). A window
    // may override PollSleep to keep serving its event loop while it waits.
    virtual void PaceSleep(uint32_t ms);
    virtual void PollSleep();

    double FAccumulator = 0.0;                 // ms owed but not slept; stepping thread only
    std::atomic<bool> FSuspendRequest{false};  // suspend at the end of the current pass
    TStepLock FLock;                           // held by the stepping thread over its passes

private:
    // `model` is FLock, held or not on entry; held on return unless the
    // pass ended on a failed step or a stall.
    void RunPass(std::unique_lock<TStepLock> &model);
    // Counts the step just made; true when the run has now stalled.
    bool CountEqualTimeStep(double now);
    // Lets go of `model` before it shows the box.
    void ReportStall(double now, std::unique_lock<TStepLock> &model);
    bool FSimulationBuilt = false; // owner's thread only
    // Stall watch, stepping thread only (FStallStepLimit: set before the run).
    uint64_t FStallStepLimit = STALL_STEP_LIMIT;
    double FEqualTime = -1.0;          // time of the current run of equal-time steps
    uint64_t FEqualTimeSteps = 0;      // its length
    uint64_t FLongestEqualTimeRun = 0;
    void WaitUntilSuspended();
};
