/*
 * Gives wall-clock milliseconds, clamping a negative count so the unsigned cast cannot wrap.
 */
#include "core/base/clock.h"

namespace vld {
std::uint64_t now_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace vld
