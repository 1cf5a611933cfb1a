#include "core/manager/run_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace vld::engine {

namespace {

// The pool whose job on this thread has said it is ending, and where its next job goes.
thread_local RunThreads* ending_pool = nullptr;
thread_local std::function<void()>* ending_next = nullptr;
thread_local bool ending_said = false;

}  // namespace

void RunThreads::ending() { ending_said = ending_pool != nullptr; }

RunThreads::~RunThreads() {
    std::unique_lock lock(m_);
    stop_ = true;
    work_cv_.notify_all();
    gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

void RunThreads::run(std::function<void()> job) {
    if (ending_said && ending_pool == this && !*ending_next) {
        *ending_next = std::move(job);
        return;
    }
    {
        std::lock_guard lock(m_);
        // Each handed job has an idle thread of its own waiting for it.
        if (idle_ > handed_.size()) {
            handed_.push_back(std::move(job));
            work_cv_.notify_one();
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
    std::function<void()> next;
    ending_pool = this;
    ending_next = &next;
    for (;;) {
        ending_said = false;
        job();
        ending_said = false;
        // What the job holds (the task, the sink) is let go before the thread waits for more.
        job = nullptr;
        if (next) {
            job = std::move(next);
            next = nullptr;
            continue;
        }
        std::unique_lock lock(m_);
        ++idle_;
        work_cv_.wait_for(lock, keep_, [&] { return !handed_.empty() || stop_; });
        --idle_;
        if (handed_.empty()) {
            --threads_;
            gone_cv_.notify_all();
            return;
        }
        job = std::move(handed_.front());
        handed_.pop_front();
    }
}

}  // namespace vld::engine
