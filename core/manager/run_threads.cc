#include "core/manager/run_threads.h"

#include <system_error>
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
}

void RunThreads::ending() {
    if (serving != this || said_ending) return;
    std::lock_guard lock(m_);
    said_ending = true;
    ++ending_;
}

void RunThreads::run(std::function<void()> job) {
    {
        std::lock_guard lock(m_);
        // Each handed job has a thread of its own waiting for it, or about to be free: a thread whose
        // job is ending takes it over, and no sleeping thread is woken for what it will do.
        if (idle_ + ending_ > handed_.size()) {
            handed_.push_back(std::move(job));
            if (handed_.size() > ending_) work_cv_.notify_one();
            return;
        }
        ++threads_;
    }
    try {
        std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
    } catch (std::system_error const&) {
        std::lock_guard lock(m_);
        --threads_;
        gone_cv_.notify_all();
        throw;
    }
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
            --threads_;
            gone_cv_.notify_all();
            return;
        }
        job = std::move(handed_.front());
        handed_.pop_front();
    }
}

}  // namespace vld::manager
