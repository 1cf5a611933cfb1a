#pragma once
#include <chrono>
#include <cstdint>

namespace vld {

// Milliseconds since 1970-01-01 UTC from the system clock; 0 before 1970.
std::uint64_t now_unix_ms();

// Time source that tests can set.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t unix_ms() const = 0;
    virtual std::chrono::steady_clock::time_point steady() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t unix_ms() const override { return now_unix_ms(); }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace vld
