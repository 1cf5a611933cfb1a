/*
 * Turns a page's JSON options and the saved settings into a plan for either the yt-dlp path or the
 * HTTP path. plan_task_add refuses a missing url or a foreign scheme first, then reads the options
 * both paths share, picks the path and fills only that half of the plan. The scheme check works on
 * a cleaned copy of the link. On the HTTP path the two Hugging Face tests decide together whether
 * the saved token goes along or the connection cap applies.
 */
#include "core/manager/task_plan.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/net/link_normalize.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"

namespace vld::manager {

namespace {

constexpr std::string_view kNoUrl = "请输入下载地址";
constexpr std::string_view kNotWeb = "只支持 http 和 https 链接";

// The service's main download host and its short host, then two words of its storage back ends.
constexpr std::string_view kHfMainHost = "huggingface.co";
constexpr std::string_view kHfShortHost = "hf.co";
constexpr std::string_view kHfWords[] = {kHfMainHost, kHfShortHost, "xethub", "cdn-lfs"};

std::string default_dir_of(settings::AppSettings const& st) {
    if (!st.default_dir.empty()) return st.default_dir;
    return settings::system_download_dir();
}

// String members only, in the object's own (ascending byte) order; values untrimmed.
net::HeaderList header_list(json const& opts) {
    net::HeaderList out;
    if (!opts.is_object()) return out;
    auto it = opts.find("headers");
    // Headers that are missing or not an object give an empty list, not an error.
    if (it == opts.end() || !it->is_object()) return out;
    for (auto const& [name, value] : it->items())
        if (value.is_string()) out.emplace_back(name, value.get<std::string>());
    return out;
}

// Names are compared without regard to case, so a caller's "AUTHORIZATION" also keeps the saved
// token from being added beside it.
bool has_authorization(net::HeaderList const& headers) {
    return std::any_of(headers.begin(), headers.end(),
                       [](auto const& h) { return text::iequals_ascii(h.first, "authorization"); });
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The link as its transfer reads it: controls and spaces trimmed off both ends, tabs and line
// breaks taken out everywhere.
std::string cleaned_link(std::string_view url) {
    // The two loops take control bytes such as 0x01, which are not white space. The unsigned cast
    // matters: where char is signed, a byte from 0x80 up would be negative and pass for a control.
    auto raw = text::trim_unicode(url);
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string out;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

// Works on the cleaned text, so "java", a line break and "script:x" are judged as the one scheme
// they join into. No error means only that no foreign scheme was found, not that the link is
// valid: an empty text passes too.
std::optional<std::string> link_scheme_error(std::string_view url) {
    std::string const cleaned = cleaned_link(url);
    std::string_view t = cleaned;
    auto colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto scheme = t.substr(0, colon);
    bool letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    if (!letter || !std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
    if (text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "https")) return std::nullopt;
    // "host:port/path" is a link without a scheme, which the https rule takes.
    auto rest = t.substr(colon + 1);
    // "localhost:8080/x" leaves "8080/x": four digits, then a slash, so it is a host with a port.
    // "magnet:?xt" has no digit after the colon and is refused.
    auto digits = std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; }) - rest.begin();
    // The size comparison must come before rest[digits], which would otherwise read past the end
    // when digits fill the rest.
    if (!rest.starts_with("//") && digits > 0 &&
        (static_cast<std::size_t>(digits) == rest.size() ||
         std::string_view("/?#").find(rest[digits]) != std::string_view::npos))
        return std::nullopt;
    return std::string(kNotWeb);
}

std::string task_dir(std::string_view dir, settings::AppSettings const& st) {
    if (!dir.empty() && std::filesystem::path(dir).is_absolute()) return std::string(dir);
    std::string base = default_dir_of(st);
    if (dir.empty()) return base;
    // With no default folder known, the relative name is returned as it came.
    if (base.empty()) return std::string(dir);
    return (std::filesystem::path(base) / std::filesystem::path(dir)).string();
}

// The words match anywhere, in a path or query too, so this is only good enough for the connection
// cap. Whether the token may be sent is decided by is_hugging_face_host.
bool is_hugging_face_link(std::string_view url) {
    auto lower = text::to_lower_ascii(url);
    return std::any_of(std::begin(kHfWords), std::end(kHfWords),
                       [&](std::string_view w) { return text::contains(lower, w); });
}

bool is_hugging_face_host(std::string_view url) {
    // The host of the very form the transfer is given, so no other reading of the link can
    // connect elsewhere.
    auto normal = net::normalize_link(url);
    // A link that cannot be normalized or has no host counts as foreign, so the token stays out.
    if (!normal) return false;
    auto host = net::link_host(*normal);
    if (!host || host->empty()) return false;
    return net::host_is_or_under(*host, kHfMainHost) || net::host_is_or_under(*host, kHfShortHost);
}

Result<TaskAddPlan> plan_task_add(json const& opts, settings::AppSettings const& st,
                                  std::filesystem::path const& data_dir) {
    auto given_url = opt_str(opts, "url");
    if (!given_url) return make_error(std::string(kNoUrl));
    if (auto refused = link_scheme_error(*given_url)) return make_error(std::move(*refused));
    std::string url = video::normalize_video_url(*given_url);

    std::string dir = task_dir(opt_str(opts, "dir").value_or(""), st);
    auto filename = opt_str(opts, "filename");
    auto headers = header_list(opts);
    bool start_paused = json_bool(opts, "startPaused").value_or(false);
    auto kind = opt_str(opts, "kind");

    bool stream = video::is_stream_url(url, kind.value_or(""));
    bool video = (kind && *kind == "ytdlp") || video::is_video_site(url);

    TaskAddPlan plan;
    if (video || stream) {
        plan.video = true;
        auto& y = plan.ytdlp;
        auto selector = opt_str(opts, "formatSelector");
        y.format_selector = selector ? *selector : std::string(video::kDefaultFormatSelector);
        // Only streams get a forced name: "clip" becomes "clip.mp4", "clip.MP4" stays, and none
        // becomes "video.mp4". For other videos an absent name stays absent.
        if (stream) {
            std::string name = filename.value_or("video.mp4");
            filename = text::iends_with_ascii(name, ".mp4") ? name : name + ".mp4";
        }
        y.url = url;
        y.dir = std::move(dir);
        y.filename = std::move(filename);
        y.headers = std::move(headers);
        auto cookie = opt_str(opts, "cookieFile");
        // A cookie file named by the page wins; the data folder is consulted only without one.
        y.cookie_file = cookie ? cookie : video::take_cookies_file_for_url(url, data_dir);
        y.title = opt_str(opts, "title");
        y.start_paused = start_paused;
        return plan;
    }

    auto& h = plan.http;
    url = net::normalize_link(url).value_or(url);
    auto asked = opt_u64(opts, "connections");
    std::uint32_t connections = asked ? static_cast<std::uint32_t>(*asked) : st.default_connections;
    if (is_hugging_face_link(url) && !has_authorization(headers)) {
        auto token = text::trim_unicode(st.hf_token);
        // A link with a matching word but another host falls to the cap even when a token is
        // saved. The cap also lowers a number the page asked for: with a cap of 4, 16 becomes 4
        // and 2 stays 2. A cap of 0 or less changes nothing, and a request that carries the token
        // is not capped.
        if (!token.empty() && is_hugging_face_host(url)) {
            headers.emplace_back("Authorization", "Bearer " + std::string(token));
        } else if (st.hf_connection_cap > 0 && static_cast<std::uint32_t>(st.hf_connection_cap) < connections) {
            connections = static_cast<std::uint32_t>(st.hf_connection_cap);
        }
    }
    h.url = std::move(url);
    h.dir = std::move(dir);
    h.headers = std::move(headers);
    h.filename = std::move(filename);
    h.connections = connections;
    h.max_rate = opt_u64(opts, "maxRate").value_or(0);
    h.start_paused = start_paused;
    return plan;
}

}  // namespace vld::manager
