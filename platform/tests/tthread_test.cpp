#include "platform/tthread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/critical_section.h"
#include "platform/services.h"

namespace {

// Waits (without any time limit of its own; ctest's timeout applies) until
// `done` holds, looking every millisecond.
template <class Done> void poll_until(Done done) {
    while (!done())
        sleep_ms(1);
}

// Counts its passes; suspends itself after every pass while `hold_each_pass`
// is set, and ends when terminated.
class TPassCounter : public TThread {
public:
    explicit TPassCounter(bool create_suspended, bool hold_each_pass = true)
        : TThread(create_suspended), FHoldEachPass(hold_each_pass) {
        AfterConstruction();
    }
    ~TPassCounter() override {
        Terminate();
        Resume();
        WaitFor();
    }
    std::atomic<int> FPasses{0};
    std::atomic<bool> FHoldEachPass;

protected:
    void Execute() override {
        while (!Terminated()) {
            FPasses.fetch_add(1);
            SuspendIf([this] { return !Terminated() && FHoldEachPass.load(); });
        }
    }
};

TEST(TThread, CreatedSuspendedRunsNothingUntilResumed) {
    TPassCounter thread(true);
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(thread.Finished());
    EXPECT_EQ(thread.FPasses.load(), 0);

    thread.Resume();
    poll_until([&] { return thread.Suspended(); });
    EXPECT_EQ(thread.FPasses.load(), 1);
}

TEST(TThread, EachResumeOfASuspendedThreadRunsOnePass) {
    TPassCounter thread(true);
    for (int pass = 1; pass <= 5; ++pass) {
        thread.Resume();
        // Resume clears the flag before it returns, so this waits for the
        // thread's next suspension, not the previous one: a stale look would
        // show up as a missing pass.
        poll_until([&] { return thread.Suspended(); });
        EXPECT_EQ(thread.FPasses.load(), pass);
    }
}

TEST(TThread, ResumeOnARunningThreadIsNotCounted) {
    TPassCounter thread(true, false);
    thread.Resume();
    thread.Resume();
    poll_until([&] { return thread.FPasses.load() > 10; });
    thread.FHoldEachPass.store(true);
    poll_until([&] { return thread.Suspended(); });
    const int passes = thread.FPasses.load();
    thread.Resume();
    poll_until([&] { return thread.FPasses.load() == passes + 1 && thread.Suspended(); });
}

// WaitSuspended is woken by the suspension itself: each of many passes is
// waited for without a time limit that could end the wait first; a running
// thread lets a short wait time out; a finished one ends the wait too.
TEST(TThread, WaitSuspendedWakesAtTheSuspension) {
    TPassCounter thread(true);
    for (int pass = 1; pass <= 200; ++pass) {
        thread.Resume();
        ASSERT_TRUE(thread.WaitSuspended(1e12)) << pass;
        ASSERT_EQ(thread.FPasses.load(), pass);
    }
    thread.FHoldEachPass.store(false);
    thread.Resume();
    EXPECT_FALSE(thread.WaitSuspended(0.01));
    thread.Terminate();
    thread.WaitSuspended(1e12);
    EXPECT_TRUE(thread.Finished());
}

TEST(TThread, CreatedRunningStartsAtAfterConstruction) {
    TPassCounter thread(false);
    poll_until([&] { return thread.Suspended(); });
    EXPECT_EQ(thread.FPasses.load(), 1);
}

TEST(TThread, TerminateAndResumeEndAThreadSuspendedInside) {
    TPassCounter thread(true);
    thread.Resume();
    poll_until([&] { return thread.Suspended(); });
    thread.Terminate();
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.FPasses.load(), 1);
    thread.WaitFor(); // a second wait returns at once
}

TEST(TThread, ThreadTerminatedBeforeItStartedNeverRuns) {
    TPassCounter thread(true);
    thread.Terminate();
    thread.Resume();
    thread.WaitFor();
    EXPECT_EQ(thread.FPasses.load(), 0);
    EXPECT_FALSE(thread.Finished());
}

TEST(TThread, PriorityIsRecorded) {
    TPassCounter thread(true);
    EXPECT_EQ(thread.Priority(), TThreadPriority::tpNormal);
    thread.SetPriority(TThreadPriority::tpLower);
    EXPECT_EQ(thread.Priority(), TThreadPriority::tpLower);
}

class TNeverConstructed : public TThread {
public:
    TNeverConstructed() : TThread(true) {}

protected:
    void Execute() override {}
};

TEST(TThreadDeathTest, ResumeBeforeAfterConstructionAborts) {
    EXPECT_DEATH(
        {
            TNeverConstructed thread;
            thread.Resume();
        },
        "TThread: Resume before AfterConstruction");
}

// Two threads add to one plain counter under the critical section; a lost
// update (or a ThreadSanitizer report) would show a broken lock.
class TAdder : public TThread {
public:
    TAdder(TCriticalSection &lock, long &counter) : TThread(true), FLock(lock), FCounter(counter) {
        AfterConstruction();
    }
    ~TAdder() override {
        Terminate();
        Resume();
        WaitFor();
    }

protected:
    void Execute() override {
        for (int i = 0; i < 20000; ++i) {
            FLock.Enter();
            ++FCounter;
            FLock.Leave();
        }
    }

private:
    TCriticalSection &FLock;
    long &FCounter;
};

TEST(TCriticalSection, SerialisesTwoThreads) {
    TCriticalSection lock;
    long counter = 0;
    {
        TAdder first(lock, counter);
        TAdder second(lock, counter);
        first.Resume();
        second.Resume();
        first.WaitFor();
        second.WaitFor();
    }
    EXPECT_EQ(counter, 40000);
}

} // namespace
