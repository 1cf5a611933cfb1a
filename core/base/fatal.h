#pragma once
#include <string_view>

namespace vld {
// A broken invariant: one line on standard error, then the process ends at once.
[[noreturn]] void fatal(std::string_view message);
}  // namespace vld
