#pragma once
// Video link rules and format selectors.
#include <string>
#include <string_view>

namespace vld::video {

// The canonical form of a video link: the key of every per-link table.
std::string normalize_video_url(std::string_view url);

inline constexpr std::string_view kDefaultFormatSelector = "bestvideo+bestaudio/best";

}  // namespace vld::video
