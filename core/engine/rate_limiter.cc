#include "core/engine/rate_limiter.h"

#include <algorithm>

namespace vld::engine {

RateLimiter::RateLimiter(std::uint64_t rate) : rate_(rate), last_(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds RateLimiter::take(std::uint64_t n) {
    auto rate = rate_.load();
    if (rate == 0) return std::chrono::nanoseconds(0);
    double tokens;
    {
        std::lock_guard lock(m_);
        auto now = std::chrono::steady_clock::now();
        double secs = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(tokens_ + secs * static_cast<double>(rate), 0.25 * static_cast<double>(rate)) -
                  static_cast<double>(n);
        last_ = now;
        tokens = tokens_;
    }
    if (tokens >= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens / static_cast<double>(rate) * 1e9));
}

RateLimiter& global_rate_limiter() {
    static RateLimiter limiter(0);
    return limiter;
}

}  // namespace vld::engine
