/*
 * Runs Execute on a std::thread that is started, put to sleep and woken through flags kept under
 * FMutex. Resume starts the thread the first time and later wakes it through FResumed; Run and
 * SuspendLocked signal FSuspendedOrFinished, on which WaitSuspended sleeps. Waiters test the flags
 * under that mutex, so no signal slips in between a look and the sleep.
 */
#include "platform/tthread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended), FSuspended(CreateSuspended) {}

TThread::~TThread() {
    Terminate();
    Resume();
    WaitFor();
}

void TThread::AfterConstruction() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FConstructed)
            return;
        FConstructed = true;
    }
    if (!FCreateSuspended)
        Resume();
}

void TThread::Terminate() { FTerminated.store(true); }

bool TThread::Terminated() const { return FTerminated.load(); }

void TThread::Resume() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FStarted) {
        if (FSuspended) {
            FSuspended = false;
            FResumed.notify_all();
        }
        return;
    }
    // Checked before FConstructed, so a terminated object that never started passes through here
    // without aborting.
    if (FTerminated.load())
        return;
    if (!FConstructed) {
        // Starting now would run overrides of a half-built object.
        std::fputs("TThread: Resume before AfterConstruction\n", stderr);
        std::abort();
    }
    FStarted = true;
    FSuspended = false;
    FThread = std::thread(&TThread::Run, this);
}

bool TThread::Suspended() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FSuspended;
}

bool TThread::Finished() const { return FFinished.load(); }

void TThread::WaitFor() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (!FStarted)
            return;
    }
    // FMutex is released by now: Run needs it to finish, so joining while holding it would
    // deadlock. A second caller queues here and then finds nothing left to join.
    std::lock_guard<std::mutex> join(FJoinMutex);
    if (FThread.joinable())
        FThread.join();
}

void TThread::SetPriority(TThreadPriority priority) { FPriority.store(priority); }

TThreadPriority TThread::Priority() const { return FPriority.load(); }

void TThread::Suspend() {
    std::unique_lock<std::mutex> lock(FMutex);
    SuspendLocked(lock);
}

void TThread::SuspendLocked(std::unique_lock<std::mutex> &lock) {
    FSuspended = true;
    FSuspendedOrFinished.notify_all();
    // The wait releases FMutex while asleep, which lets Resume in; the predicate sends a spurious
    // wakeup back to sleep.
    FResumed.wait(lock, [this] { return !FSuspended; });
}

void TThread::Run() {
    Execute();
    std::lock_guard<std::mutex> lock(FMutex);
    FFinished.store(true);
    FSuspendedOrFinished.notify_all();
}

bool TThread::WaitSuspended(double seconds) {
    std::unique_lock<std::mutex> lock(FMutex);
    const auto done = [this] { return FSuspended || FFinished.load(); };
    // Bounded (NaN too) so that the deadline fits the clock; the caller loops.
    if (!(seconds < 1e9)) seconds = 1e9;
    FSuspendedOrFinished.wait_for(lock, std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.0), done);
    // False after a timeout and also when the thread has finished.
    return FSuspended;
}
