#include "core/manager/run_threads.h"

#include <thread>
#include <utility>

namespace vld::manager {

namespace {

// The pool this thread serves, and whether its job has said it is ending.
thread_local RunThreads* serving = nullptr;
thread_local bool said_ending = false;

}  // namespace

RunThreads::~RunThreads() {
    std::unique_lock lock(m_);
    stop_ = true;
    work_cv_.notify_all();
    gone_cv_.wait(lock, [&] { return threads_ == 0; });
    // The last thread to leave joins the one before it, so this one join waits for them all.
    auto last = std::move(last_left_);
    lock.unlock();
    if (last.joinable()) last.join();
}

void RunThreads::ending() {
    if (serving != this || said_ending) return;
    std::lock_guard lock(m_);
    said_ending = true;
    ++ending_;
}

void RunThreads::run(std::function<void()> job) {
    std::lock_guard lock(m_);
    // Each handed job has a thread of its own waiting for it, or about to be free: a thread whose
    // job is ending takes it over, and no sleeping thread is woken for what it will do.
    if (idle_ + ending_ > handed_.size()) {
        handed_.push_back(std::move(job));
        if (handed_.size() > ending_) work_cv_.notify_one();
        return;
    }
    // Made under the lock, so that its handle is kept before it can leave.
    std::thread thread([this, job = std::move(job)]() mutable { serve(std::move(job)); });
    live_.emplace(thread.get_id(), std::move(thread));
    ++threads_;
}

void RunThreads::serve(std::function<void()> job) {
    serving = this;
    for (;;) {
        job();
        // What the job holds (the task, the sink) is let go before the thread waits for more.
        job = nullptr;
        std::unique_lock lock(m_);
        if (said_ending) {
            said_ending = false;
            --ending_;
        }
        if (handed_.empty()) {
            ++idle_;
            work_cv_.wait_for(lock, keep_, [&] { return !handed_.empty() || stop_; });
            --idle_;
        }
        if (handed_.empty()) {
            // A thread that has returned still lets go of what it keeps for itself (a library's
            // per-thread state) before it ends: it is joined, by the next thread to leave or by the
            // pool's end, rather than left to end while the process tears its libraries down.
            auto previous = std::move(last_left_);
            last_left_ = std::move(live_.extract(std::this_thread::get_id()).mapped());
            --threads_;
            gone_cv_.notify_all();
            lock.unlock();
            if (previous.joinable()) previous.join();
            return;
        }
        job = std::move(handed_.front());
        handed_.pop_front();
    }
}

}  // namespace vld::manager
