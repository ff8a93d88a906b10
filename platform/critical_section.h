// TCriticalSection: the lock with enter/leave of the desktop platform.
// Not recursive: a thread that enters twice without leaving deadlocks.
// Meets BasicLockable, so std::lock_guard<TCriticalSection> works.
#pragma once

#include <mutex>

class TCriticalSection {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::mutex FMutex;
};
