#pragma once
// The one way out of the per-link tables of answers and probes.
#include <mutex>
#include <optional>
#include <string>

namespace vld::video {

// Takes a link's entry out of a per-link table, whatever its age.
template <class Map>
std::optional<typename Map::mapped_type> take_entry(std::mutex& m, Map& entries, std::string const& key) {
    std::lock_guard lock(m);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    auto e = std::move(it->second);
    entries.erase(it);
    return e;
}

}  // namespace vld::video
