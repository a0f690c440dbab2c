#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A thread that runs posted tasks one at a time, in order, the way a UI thread runs its events.
// Tests and benchmarks use it as the owner's thread of a CComLink: LinkWake posts Dispatch here,
// and Open and Close are run here with Run.
class OwnerThread {
public:
    OwnerThread();
    // Tasks still queued are dropped, not run.
    ~OwnerThread();
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Any thread; does not wait for the task.
    void Post(std::function<void()> task);
    // Runs task on this thread and waits until it has run. Not for use on this thread.
    void Run(const std::function<void()>& task);

private:
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks; // guarded by m_mutex
    bool m_bQuit = false;                      // guarded by m_mutex
    std::thread m_thread;
};
