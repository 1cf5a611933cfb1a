#pragma once
// Names for our threads, so a debugger and `top -H` say what each one is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vld {

// The most bytes a thread name keeps on Linux (the kernel stores 16 with the NUL).
inline constexpr std::size_t kThreadNameMax = 15;

// prefix, id and tail in one name that fits: when they do not, the id loses its leading digits, so
// the prefix and the tail (a segment number, say) always survive and neighbouring ids still differ.
std::string thread_name(std::string_view prefix, std::uint64_t id, std::string_view tail = {});

// Names the calling thread; a longer name is cut to kThreadNameMax bytes. Naming is a debugging aid,
// so a failure changes nothing else.
void set_thread_name(std::string_view name);

}  // namespace vld
