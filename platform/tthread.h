// TThread: a worker thread object on std::thread, after the desktop class
// library's thread class that the stepping thread derives from.
//
// Construction is two-phase, because a base constructor cannot reach a
// derived `Execute` (nor any other override): the most-derived constructor
// calls `AfterConstruction()` as its last statement. A thread created
// suspended then waits for its first `Resume`; one created running starts in
// `AfterConstruction`. `Resume` before `AfterConstruction` is a programming
// error: it writes a message to stderr and aborts.
//
// Suspension is cooperative: only the thread itself suspends, from inside
// `Execute` (`Suspend`, `SuspendIf`); any thread may `Resume` it. `Resume`
// clears the suspended flag before it returns, so a caller that polls
// `Suspended` afterwards cannot mistake the old suspension for a new one.
// `Resume` on a thread that is not suspended does nothing (no counting).
//
// Termination is a flag (`Terminate`) that `Execute` polls; the thread ends
// when `Execute` returns. A thread terminated before it ever started never
// starts: `Resume` then does nothing and `WaitFor` returns at once.
//
// Destruction: `Execute` usually reads members of the derived object, so the
// derived destructor must end the thread first (Terminate, Resume, WaitFor).
// The base destructor does the same, idempotently, only as a last resort.
//
// Priority is recorded and reported but not applied to the OS thread.
//
// Thread safety: every public operation may be called from any thread;
// `WaitFor` from the thread itself would wait forever. The flags that cross
// threads are atomics or live under the object's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    explicit TThread(bool CreateSuspended);
    virtual ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    void Terminate();         // sets the termination flag; never clears
    void Resume();            // starts or wakes the thread; see above
    bool Suspended() const;   // created suspended and not yet resumed, or suspended itself
    bool Finished() const;    // `Execute` has returned
    void WaitFor();           // blocks until `Execute` has returned; at once if never started
    // Blocks until the thread is suspended or `Execute` has returned, at most
    // `seconds` (woken by the thread itself, not by polling); true if it is.
    bool WaitSuspended(double seconds);
    void SetPriority(TThreadPriority priority);
    TThreadPriority Priority() const;

protected:
    virtual void Execute() = 0;             // runs once, on the new thread
    virtual void AfterConstruction();       // see above; a second call does nothing
    bool Terminated() const;

    // From inside `Execute` only: suspend until another thread resumes.
    void Suspend();
    // From inside `Execute` only: suspend if `wanted()` holds. `wanted` is
    // evaluated under the lock that `Resume` takes, so a request withdrawn
    // and followed by `Resume` is never lost between the look and the sleep.
    template <class Wanted> void SuspendIf(Wanted wanted);

private:
    void SuspendLocked(std::unique_lock<std::mutex> &lock);
    void Run();

    mutable std::mutex FMutex;          // guards the plain flags below and the start of FThread
    std::condition_variable FResumed;
    std::condition_variable FSuspendedOrFinished; // signalled as the thread suspends or ends
    bool FCreateSuspended;
    bool FConstructed = false;
    bool FStarted = false;
    bool FSuspended;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
    std::mutex FJoinMutex;              // serialises joins of FThread
    std::thread FThread;                // assigned once, under FMutex, when started
};

template <class Wanted> void TThread::SuspendIf(Wanted wanted) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (wanted())
        SuspendLocked(lock);
}
