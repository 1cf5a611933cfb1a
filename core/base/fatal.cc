/*
 * Reports the message, flushing explicitly because _Exit runs no destructors or exit handlers.
 */
#include "core/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vld {
void fatal(std::string_view message) {
    std::fprintf(stderr, "[fatal] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}
}  // namespace vld
