#pragma once
// Threads for the runs of tasks, kept a while after a run ends so that the next run takes one over:
// with many small files, starting a thread for each run cost more than the run's own work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vld::manager {

class RunThreads {
public:
    explicit RunThreads(std::chrono::milliseconds keep) : keep_(keep) {}
    // Ends the idle threads and waits until every thread has left; every job must have returned or
    // be about to.
    ~RunThreads();
    RunThreads(RunThreads const&) = delete;
    RunThreads& operator=(RunThreads const&) = delete;

    // Runs job on an idle thread or one whose job is ending, else on a new one; std::system_error
    // when no thread can be had.
    void run(std::function<void()> job);

    // Said by a job on one of these threads when what is left of it is short and waits on no other
    // job: the thread then counts as free, and a job handed meanwhile waits for it instead of
    // waking or starting another. Nothing on other threads.
    void ending();

private:
    void serve(std::function<void()> job);

    std::chrono::milliseconds const keep_;
    std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable gone_cv_;
    std::deque<std::function<void()>> handed_;     // jobs for idle threads; under m_
    std::size_t idle_ = 0;                         // under m_
    std::size_t ending_ = 0;                       // threads whose job said it is ending; under m_
    std::size_t threads_ = 0;                      // under m_
    std::map<std::thread::id, std::thread> live_;  // the threads serving; under m_
    std::thread last_left_;                        // the last thread to leave, not joined yet; under m_
    bool stop_ = false;                            // under m_
};

}  // namespace vld::manager
