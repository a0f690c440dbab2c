/*
 * A mutex-guarded queue feeds one worker loop, and Run builds a blocking call on top of Post.
 */
#include "link/core/owner_thread.h"

#include <utility>

// m_thread is declared last, so the mutex, queue and flag exist before Loop touches them.
OwnerThread::OwnerThread() : m_thread(&OwnerThread::Loop, this) {}

OwnerThread::~OwnerThread() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void OwnerThread::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_cv.notify_one();
}

void OwnerThread::Run(const std::function<void()>& task) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    Post([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        // Notified under the lock, so Run cannot return and destroy doneCv during this call.
        doneCv.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void OwnerThread::Loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bQuit || !m_tasks.empty(); });
        if (m_bQuit) {
            return;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Unlocked so that the task can itself call Post without deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}
