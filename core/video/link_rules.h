#pragma once
// Video link rules and format selectors: which links go to yt-dlp, the canonical form of a video
// link, and the selector for a quality choice. Pure text rules; none of them fails.
#include <optional>
#include <string>
#include <string_view>

namespace vld::video {

// The canonical form of a video link: the key of every per-link table.
std::string normalize_video_url(std::string_view url);

inline constexpr std::string_view kDefaultFormatSelector = "bestvideo+bestaudio/best";

inline constexpr std::string_view kYoutubeMainDomain = "youtube.com";
inline constexpr std::string_view kYoutubeShortDomain = "youtu.be";
inline constexpr std::string_view kDouyinMainDomain = "douyin.com";
inline constexpr std::string_view kDouyinShareDomain = "iesdouyin.com";

// The host of a link parsed the way browsers parse links, lower-cased; "" for a link without a
// host; none when the text is not a link at all.
std::optional<std::string> url_host(std::string_view url);
// The host is the domain itself or a subdomain of it.
bool host_matches(std::string_view host, std::string_view domain);

bool is_video_site(std::string_view url);
// Parses the text as given: a link without a scheme is not a YouTube link.
bool is_youtube_url(std::string_view url);
// "hls"/"dash" by kind, or a path ending in ".m3u8"/".mpd".
bool is_stream_url(std::string_view url, std::string_view kind);
// The answer of is_ytdlp: a video site or a stream manifest.
bool is_ytdlp_link(std::string_view url);

// The selector to use for a request's "formatSelector": the default when missing or blank.
std::string default_format_selector(std::optional<std::string_view> given);
// The selector for a quality choice of the video-quality window.
std::string ytdlp_build_selector(std::string_view choice);

}  // namespace vld::video
