/*
 * Decides from a link's text whether it goes to yt-dlp, gives it a canonical form and builds
 * format selectors. The site tests take the parsed host and compare it with fixed domain lists.
 * is_video_site normalizes the link first and so accepts one without a scheme, while
 * is_youtube_url takes the text as given. No state is kept between calls.
 */
#include "core/video/link_rules.h"

#include <array>

#include "core/base/text.h"
#include "core/net/link_normalize.h"

namespace vld::video {
namespace {

constexpr std::array<std::string_view, 22> kVideoSites = {
    "youtube.com",     "youtu.be",
    "twitter.com",     "x.com",
    "reddit.com",      "redd.it",
    "tiktok.com",      "vimeo.com",
    "bilibili.com",    "b23.tv",
    "facebook.com",    "fb.watch",
    "instagram.com",   "twitch.tv",
    "dailymotion.com", "nicovideo.jp",
    "weibo.com",       "douyin.com",
    "iesdouyin.com",   "xiaohongshu.com",
    "xhslink.com",     "youtube-nocookie.com",
};
constexpr std::array<std::string_view, 3> kYoutubeDomains = {"youtube.com", "youtu.be", "youtube-nocookie.com"};

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string plus;
    // Plus signs turn into spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
    // gives "a b+c".
    for (char c : s) plus += c == '+' ? ' ' : c;
    return text::lossy_utf8(text::percent_decode_bytes(plus));
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) { return net::link_host(url); }

bool host_matches(std::string_view host, std::string_view domain) { return net::host_is_or_under(host, domain); }

std::string normalize_video_url(std::string_view url) {
    std::string_view trimmed = text::trim_unicode(url);
    if (trimmed.empty() || trimmed.starts_with("magnet:")) return std::string(trimmed);
    std::string with_scheme(trimmed);
    if (with_scheme.find("://") == std::string::npos) with_scheme = "https://" + with_scheme;
    auto u = net::parse_link(with_scheme);
    if (!u) return with_scheme;
    if (u->host.ends_with(kDouyinMainDomain) && u->query) {
        std::string_view q = *u->query;
        std::size_t start = 0;
        while (start <= q.size()) {
            auto amp = q.find('&', start);
            auto pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            // After the last pair the start moves past the size, which ends the loop; its
            // condition still admits a start equal to the size.
            start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
            if (pair.empty()) continue;
            auto eq = pair.find('=');
            // Without "=" eq is npos, and the whole pair becomes the name.
            auto name = form_decode(pair.substr(0, eq));
            if (name != "modal_id") continue;
            auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            // Only the first modal_id counts; if its value is empty or not all digits, the link is
            // returned with its query intact.
            if (all_ascii_digits(value)) return "https://www." + std::string(kDouyinMainDomain) + "/video/" + value;
            break;
        }
    }
    return with_scheme;
}

bool is_video_site(std::string_view url) {
    auto host = url_host(normalize_video_url(url));
    if (!host) return false;
    for (auto domain : kVideoSites)
        if (host_matches(*host, domain)) return true;
    return false;
}

bool is_youtube_url(std::string_view url) {
    auto host = url_host(url);
    if (!host || host->empty()) return false;
    for (auto domain : kYoutubeDomains)
        if (host_matches(*host, domain)) return true;
    return false;
}

bool is_stream_url(std::string_view url, std::string_view kind) {
    if (kind == "hls" || kind == "dash") return true;
    // The query and fragment are cut off first, so "/a.M3U8?x=1" still matches; with neither
    // present, cut is npos and the whole text is kept.
    auto cut = url.find_first_of("?#");
    auto path = text::to_lower_ascii(url.substr(0, cut));
    return path.ends_with(".m3u8") || path.ends_with(".mpd");
}

bool is_ytdlp_link(std::string_view url) { return is_video_site(url) || is_stream_url(url, ""); }

std::string default_format_selector(std::optional<std::string_view> given) {
    if (!given || text::trim_unicode(*given).empty()) return std::string(kDefaultFormatSelector);
    // A selector that is not blank is passed on as given, without trimming.
    return std::string(*given);
}

std::string ytdlp_build_selector(std::string_view choice) {
    std::string_view c = text::trim_unicode(choice);
    if (c.empty() || c == "best") return std::string(kDefaultFormatSelector);
    if (c == "audio") return "bestaudio/best";
    // "720p" gives "bestvideo[height<=720]+bestaudio/best[height<=720]/best"; the last part still
    // finds a format when none is that low. A lone "p" or "hdp" is no height and falls through.
    if (c.size() >= 2 && c.back() == 'p' && all_ascii_digits(c.substr(0, c.size() - 1))) {
        std::string n(c.substr(0, c.size() - 1));
        return "bestvideo[height<=" + n + "]+bestaudio/best[height<=" + n + "]/best";
    }
    // Other text is taken to be a yt-dlp selector already.
    return std::string(c);
}

}  // namespace vld::video
