#pragma once
// The cache of yt-dlp's full answers ("velodra-info"): a probe saves its answer, and a download of
// the same link soon after loads it instead of asking the site again.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vld::video {

inline constexpr std::string_view kInfoFolder = "velodra-info";
inline constexpr std::chrono::seconds kInfoUsableFor{599};

std::string info_json_file_name(std::string const& canonical_url);

class InfoJsonCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string path;
        Clock::time_point created;
    };
    // Drops entries older than 599 s, then enters (replacing) the link's file.
    void put(std::string const& canonical, std::string path, Clock::time_point now = Clock::now());
    // Takes the link's entry out, whatever its age.
    std::optional<Entry> take(std::string const& canonical);

private:
    std::mutex m_;
    std::map<std::string, Entry> entries_;
};
InfoJsonCache& info_json_cache();

// Saves yt-dlp's answer for the link; on success the cache points to it.
void save_info_json(std::string const& canonical_url, std::string_view answer);

}  // namespace vld::video
