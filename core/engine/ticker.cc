/*
 * Runs a set of timed jobs one after another on a single thread. Adding a job stores its entry
 * with a first deadline, and the loop sleeps until the earliest deadline, calls that job without
 * the lock, then sets its next one. A handle removes its entry when stopped. One mutex guards the
 * entries and flags, and one condition variable serves both the loop and removals that wait for a
 * running call.
 */
#include "core/engine/ticker.h"

#include <system_error>
#include <utility>

#include "core/base/thread_name.h"

namespace vld::engine {

Ticker::Ticker(std::string name) : name_(std::move(name)) {}

Ticker::~Ticker() {
    {
        // Setting the flag under the lock keeps the loop from checking it and then sleeping
        // through the notification.
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Ticker::Job::Job(Job&& other) noexcept
    : ticker_(std::exchange(other.ticker_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Ticker::Job& Ticker::Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        stop();
        ticker_ = std::exchange(other.ticker_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Ticker::Job::stop() {
    if (ticker_) ticker_->remove(id_);
    ticker_ = nullptr;
    id_ = 0;
}

Ticker::Job Ticker::add(std::chrono::milliseconds interval, std::function<void()> fn) {
    std::lock_guard lock(m_);
    // The first add starts the thread. It blocks on m_ until this add has stored its entry.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (std::system_error const&) {
            return Job();
        }
    }
    // Ids start at 1, which leaves 0 free to mean that no job is running.
    auto id = ++last_id_;
    auto next = std::chrono::steady_clock::now() + interval;
    // The thread sleeps until the earliest deadline; only a new earliest one needs to wake it.
    bool earliest = true;
    for (auto const& [other, e] : jobs_) earliest = earliest && next < e.next;
    jobs_.emplace(id, Entry{next, interval, std::move(fn)});
    if (earliest) cv_.notify_all();
    return Job(this, id);
}

void Ticker::remove(std::uint64_t id) {
    std::unique_lock lock(m_);
    // A job must not stop its own handle from inside fn: it would wait here for itself.
    cv_.wait(lock, [&] { return running_ != id; });
    jobs_.erase(id);
}

void Ticker::loop() {
    set_thread_name(name_);
    std::unique_lock lock(m_);
    for (;;) {
        if (stop_) return;
        if (jobs_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto due = jobs_.begin();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (it->second.next < due->second.next) due = it;
        // A copy: the entry may be removed during the wait.
        auto next = due->second.next;
        if (std::chrono::steady_clock::now() < next) {
            cv_.wait_until(lock, next);
            continue;
        }
        auto id = due->first;
        running_ = id;
        // The entry stays while it runs: a removal waits for running_ to move on.
        auto& fn = due->second.fn;
        // Unlocked, so fn may add jobs; inserting into a map leaves references to other entries
        // valid.
        lock.unlock();
        fn();
        lock.lock();
        running_ = 0;
        // Counted from the return: with a 100 ms interval, a call from 0 to 30 ms runs again at
        // 130 ms.
        if (auto it = jobs_.find(id); it != jobs_.end())
            it->second.next = std::chrono::steady_clock::now() + it->second.interval;
        cv_.notify_all();
    }
}

}  // namespace vld::engine
