#include "core/base/thread_name.h"

#include <pthread.h>

namespace vld {

std::string thread_name(std::string_view prefix, std::uint64_t id, std::string_view tail) {
    std::string digits = std::to_string(id);
    std::size_t fixed = prefix.size() + tail.size();
    std::size_t room = fixed < kThreadNameMax ? kThreadNameMax - fixed : 0;
    if (digits.size() > room) digits.erase(0, digits.size() - room);
    std::string name(prefix);
    name += digits;
    name += tail;
    return name;
}

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, kThreadNameMax));
    // Only ERANGE can come back, and the cut above rules it out.
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vld
