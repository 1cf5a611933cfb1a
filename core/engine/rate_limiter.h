#pragma once
// Token bucket in bytes per second with a burst of a quarter second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vld::engine {

class RateLimiter {
public:
    explicit RateLimiter(std::uint64_t rate = 0);
    void set_rate(std::uint64_t rate) { rate_.store(rate); }
    std::uint64_t rate() const { return rate_.load(); }
    // Takes n bytes and returns how long the caller must wait before they may pass (0 when none).
    std::chrono::nanoseconds take(std::uint64_t n);

private:
    std::atomic<std::uint64_t> rate_;
    std::mutex m_;
    std::chrono::steady_clock::time_point last_;
    double tokens_ = 0.0;
};

// The process-wide limiter behind the setting maxRateKB.
RateLimiter& global_rate_limiter();

}  // namespace vld::engine
