#pragma once
// The engine's timings. The defaults are the product's; tests shorten them so that a stall or a run
// of retries takes milliseconds instead of half a minute.
#include <chrono>

namespace vld::engine {

struct EngineOptions {
    // A transfer that delivers nothing for this long is a failed attempt.
    std::chrono::milliseconds stall_timeout{30000};
    // Wait after the n-th failure in a row: backoff_unit × 2^min(n, 4) (1, 2, 4, 8, 8, 8 s).
    std::chrono::milliseconds backoff_unit{500};
    // Wait after a failed attempt that still wrote data.
    std::chrono::milliseconds retry_after_progress{500};
    // Wait after a body that ended before its segment did.
    std::chrono::milliseconds early_end_wait{300};
    // Wait after refreshing a refused signed link.
    std::chrono::milliseconds resign_wait{400};
    std::chrono::milliseconds speed_interval{700};
    // How often a running task flushes its file and records each segment's position; a crash
    // fetches at most this much of each segment again.
    std::chrono::milliseconds record_interval{1000};
    std::chrono::milliseconds tick_interval{1000};
};

}  // namespace vld::engine
