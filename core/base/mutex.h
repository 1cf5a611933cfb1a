#pragma once
// A std::mutex that Clang's thread-safety analysis knows as a lock, the scoped lock that goes with it,
// and a condition variable that waits on that lock.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.h"

namespace vld {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class CondVar;
    std::mutex m_;
};

// Holds the mutex from construction to destruction; unlock() and lock() let go of it for a stretch
// in between (a callback, a save) and take it back.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) m_.unlock();
    }
    MutexLock(MutexLock const&) = delete;
    MutexLock& operator=(MutexLock const&) = delete;

    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }

private:
    friend class CondVar;
    Mutex& m_;
    bool held_ = true;
};

// std::condition_variable over a MutexLock. A predicate that reads guarded data says so, as in
// `cv.wait(lock, [&]() REQUIRES(m_) { return ready_; })`: the analysis sees a lambda as a function of
// its own and cannot tell that the wait calls it with the lock held.
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    template <class Pred>
    void wait(MutexLock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        Adopted native(lock);
        cv_.wait(native.lock, std::move(pred));
    }

    // False when the time ran out with the predicate still false.
    template <class Rep, class Period, class Pred>
    bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> const& d, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        Adopted native(lock);
        return cv_.wait_for(native.lock, d, std::move(pred));
    }

private:
    // The MutexLock's mutex as std::condition_variable wants it, handed back however the wait ends.
    struct Adopted {
        explicit Adopted(MutexLock& l) : lock(l.m_.m_, std::adopt_lock) {}
        ~Adopted() { lock.release(); }
        std::unique_lock<std::mutex> lock;
    };
    std::condition_variable cv_;
};

}  // namespace vld
