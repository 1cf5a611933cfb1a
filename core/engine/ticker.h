#pragma once
// Periodic jobs of many runs on one thread: a run adds its job and stops it before it ends, so a
// task costs no thread of its own for its sampling.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vld::engine {

class Ticker {
public:
    // The name of its thread, for a debugger and top -H (at most 15 characters).
    explicit Ticker(std::string name);
    // Every job must have been stopped.
    ~Ticker();
    Ticker(Ticker const&) = delete;
    Ticker& operator=(Ticker const&) = delete;

    // A job's handle; stopping it (also by destruction) waits for a call in progress, so nothing the
    // job touches may go away before that.
    class Job {
    public:
        Job() = default;
        Job(Job&& other) noexcept;
        Job& operator=(Job&& other) noexcept;
        ~Job() { stop(); }
        void stop();

    private:
        friend class Ticker;
        Job(Ticker* ticker, std::uint64_t id) : ticker_(ticker), id_(id) {}
        Ticker* ticker_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Calls fn an interval from now and then an interval after each call returned. A job that no
    // thread could be had for never runs (its handle is empty).
    [[nodiscard]] Job add(std::chrono::milliseconds interval, std::function<void()> fn);

private:
    struct Entry {
        std::chrono::steady_clock::time_point next;
        std::chrono::milliseconds interval;
        std::function<void()> fn;
    };
    void loop();
    void remove(std::uint64_t id);

    std::string const name_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> jobs_;  // under m_
    std::uint64_t last_id_ = 0;            // under m_
    std::uint64_t running_ = 0;            // the job being called, 0 for none; under m_
    bool stop_ = false;                    // under m_
    std::thread thread_;
};

}  // namespace vld::engine
