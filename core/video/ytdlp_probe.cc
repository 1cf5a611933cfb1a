#include "core/video/ytdlp_probe.h"

#include <array>

#include "core/base/codec.h"
#include "core/base/text.h"
#include "core/tools/tool_paths.h"
#include "core/tools/ytdlp_use.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace vld::video {
namespace {

bool contains_any(std::string_view e, std::initializer_list<std::string_view> phrases) {
    std::string lower = text::to_lower_ascii(e);
    for (auto p : phrases)
        if (text::contains(lower, p)) return true;
    return false;
}

bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

json copied_member(json const& obj, char const* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

std::int64_t int_member(json const& obj, char const* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return 0;
}

}  // namespace

std::vector<std::string> deno_runtime_args(fs::path const& data_dir) {
    auto deno = tools::deno_exe_path(data_dir);
    if (!path_exists(deno)) return {};
    return {"--js-runtimes", "deno:" + text::lossy_utf8(deno.string())};
}

std::vector<std::string> youtube_extractor_args(std::string_view url) {
    if (!is_youtube_url(url)) return {};
    return {"--extractor-args", "youtube:player_client=default,-tv_downgraded;webpage_client=web_safari"};
}

std::vector<std::string> youtube_retry_args() {
    return {"--force-ipv4", "--extractor-args",
            "youtube:player_client=tv_samsung,web_safari,web_embedded,mweb;webpage_client=web"};
}

bool is_bot_check_error(std::string_view e) {
    return contains_any(e, {"not a bot", "sign in to confirm", "--cookies-from-browser or --cookies",
                            "or --cookies for the authentication"});
}
bool is_reload_error(std::string_view e) {
    return contains_any(e, {"page needs to be reloaded", "playability status: unplayable"});
}
bool is_stale_kernel_error(std::string_view e) {
    return contains_any(e, {"cannot access local variable", "not associated with a value", "unboundlocalerror",
                            "referenced before assignment"});
}
bool is_retryable_youtube_error(std::string_view e) {
    return is_bot_check_error(e) || is_reload_error(e) || is_stale_kernel_error(e);
}

// The advice texts stay whole, one line each, so they can be found as the user sees them.
// clang-format off
std::string const& bot_check_advice() {
    static std::string const text = join_lines({
        "YouTube 拦截了当前网络（提示「请登录以确认你不是机器人」）。这是 YouTube 对代理/VPN 节点 IP 的风控，不是软件故障。",
        "解决方法：",
        "1. 换一个代理节点再试（优先美国、日本、新加坡等人少的节点，避开大量人共用的节点），代理软件建议开「全局」或「TUN」模式；",
        "2. 带上 YouTube 登录状态（最有效）：在 Chrome / Edge 里登录 YouTube 账号，打开任意视频页面，用 VLD 浏览器插件下载一次，软件会自动记住登录状态，之后粘贴链接下载也能用；或在「设置 → 视频 Cookies」里导入 cookies.txt；",
        "3. 菜单「帮助 → 更新解析内核」，升级到最新版解析内核后再试。",
    });
    return text;
}

std::string const& reload_advice() {
    static std::string const text = join_lines({
        "YouTube 拒绝了这次解析（The page needs to be reloaded）。通常是解析内核版本太旧，YouTube 改了规则。",
        "解决方法：",
        "1. 菜单「帮助 → 更新解析内核」，升级到最新版后再试（软件每天也会自动检查更新）；",
        "2. 仍不行请换一个代理节点再试。",
    });
    return text;
}
// clang-format on

std::string probe_error_message(std::string_view e) {
    std::string tail = "\n\n（原始错误：" + std::string(text::trim_unicode(e)) + "）";
    if (is_bot_check_error(e)) return bot_check_advice() + tail;
    if (is_reload_error(e)) return reload_advice() + tail;
    return std::string(e);
}

std::vector<std::pair<std::string, std::string>> ytdlp_env() {
    return {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
}

VideoFormat video_format_from(json const& f) {
    VideoFormat v;
    v.format_id = json_text(f, "format_id").value_or("");
    v.ext = json_text(f, "ext").value_or("");
    v.height = int_member(f, "height");
    std::int64_t width = int_member(f, "width");
    if (auto r = json_text(f, "resolution"))
        v.resolution = *r;
    else if (v.height < 1)
        v.resolution = "audio";
    else if (width < 1)
        v.resolution = std::to_string(v.height) + "p";
    else
        v.resolution = std::to_string(width) + "x" + std::to_string(v.height);
    v.fps = copied_member(f, "fps");
    v.vcodec = json_text(f, "vcodec").value_or("none");
    v.acodec = json_text(f, "acodec").value_or("none");
    if (f.is_object() && f.contains("filesize"))
        v.filesize = f["filesize"];
    else
        v.filesize = copied_member(f, "filesize_approx");
    v.tbr = copied_member(f, "tbr");
    v.note = json_text(f, "format_note").value_or("");
    v.has_video = v.vcodec != "none";
    v.has_audio = v.acodec != "none";
    return v;
}

VideoInfo video_info_from(json const& answer, std::string const& canonical_url) {
    VideoInfo v;
    v.title = json_text(answer, "title").value_or("video");
    v.ext = json_text(answer, "ext").value_or("mp4");
    v.thumbnail = copied_member(answer, "thumbnail");
    v.duration = copied_member(answer, "duration");
    v.uploader = copied_member(answer, "uploader");
    v.webpage_url = json_text(answer, "webpage_url").value_or(canonical_url);
    if (answer.is_object() && answer.contains("formats") && answer["formats"].is_array())
        for (auto const& f : answer["formats"]) v.formats.push_back(video_format_from(f));
    if (answer.is_object() && answer.contains("is_live") && answer["is_live"].is_boolean())
        v.is_live = answer["is_live"].get<bool>();
    return v;
}

json to_json(VideoFormat const& f) {
    json j = json::object();
    j["format_id"] = f.format_id;
    j["ext"] = f.ext;
    j["resolution"] = f.resolution;
    j["height"] = f.height;
    j["fps"] = f.fps;
    j["vcodec"] = f.vcodec;
    j["acodec"] = f.acodec;
    j["filesize"] = f.filesize;
    j["tbr"] = f.tbr;
    j["note"] = f.note;
    j["hasVideo"] = f.has_video;
    j["hasAudio"] = f.has_audio;
    return j;
}

json to_json(VideoInfo const& v) {
    json j = json::object();
    j["title"] = v.title;
    j["ext"] = v.ext;
    j["thumbnail"] = v.thumbnail;
    j["duration"] = v.duration;
    j["uploader"] = v.uploader;
    j["webpage_url"] = v.webpage_url;
    j["formats"] = json::array();
    for (auto const& f : v.formats) j["formats"].push_back(to_json(f));
    j["isLive"] = v.is_live;
    return j;
}

YtdlpCommand build_probe_args(std::string const& canonical_url, std::optional<std::string> const& proxy,
                              std::optional<std::string> const& cookie_file, net::HeaderList const& headers, int mode,
                              fs::path const& data_dir) {
    YtdlpCommand c;
    c.add_all({"-J", "--no-warnings", "--no-playlist"});
    c.add_all(deno_runtime_args(data_dir));
    c.add_all(youtube_extractor_args(canonical_url));
    if (mode == 1 || mode == 2) c.add_all(youtube_retry_args());
    if (proxy) c.add_proxy(*proxy);
    if (mode == 0 || mode == 1) {
        if (cookie_file) {
            if (path_exists(*cookie_file)) {
                c.add("--cookies");
                c.add(*cookie_file);
            }
        } else {
            if (auto browser = cookie_browser_for_url(canonical_url)) {
                c.add("--cookies-from-browser");
                c.add(*browser);
            }
            for (auto const& [name, value] : headers) {
                if (!text::iequals_ascii(name, "cookie")) continue;
                if (header_passable(name, value)) c.add_header("Cookie", value);
                break;
            }
        }
    }
    c.add("--");
    c.add(canonical_url);
    return c;
}

Result<std::string> ytdlp_capture_job(fs::path const& data_dir, YtdlpCommand const& command) {
    auto prepared = prepare_command(command);
    if (!prepared) return make_error("无法启动 yt-dlp：" + prepared.error());
    platform::SpawnOptions opts{tools::ytdlp_exe_path(data_dir), prepared->argv, ytdlp_env()};
    auto run = [&] {
        // The tools folder is not swapped while this child runs.
        tools::YtdlpUseGuard in_use;
        return platform::run_and_collect(opts);
    }();
    if (!run) return make_error("无法启动 yt-dlp：" + run.error());
    if (run->exit_code == 0) return text::lossy_utf8(run->out);
    std::string err = text::lossy_utf8(run->err);
    std::optional<std::string> reported;
    std::size_t start = 0;
    while (start < err.size()) {
        auto lf = err.find('\n', start);
        std::string_view line =
            std::string_view(err).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::contains(line, "ERROR")) reported = std::string(text::first_code_points(line, 600));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    std::string shown = reported ? *reported : std::string(text::last_code_points(err, 400));
    return make_error("解析失败（" + std::to_string(run->exit_code) + "）：" + std::string(text::trim_unicode(shown)));
}

Result<VideoInfo> probe_video(ProbeInput const& input, fs::path const& data_dir) {
    if (!tools::kernel_ready_check(data_dir)) return make_error("需要先升级解析内核（yt-dlp / ffmpeg）");
    std::string canonical = normalize_video_url(input.url);
    std::optional<std::string> cookie =
        input.cookie_file ? input.cookie_file : cookies_file_for_url(canonical, data_dir);
    bool cookie_header = false;
    for (auto const& h : input.headers) cookie_header = cookie_header || text::iequals_ascii(h.first, "cookie");
    bool login_source = cookie.has_value() || cookie_browser_for_url(canonical).has_value() || cookie_header;

    auto run = [&](int mode) {
        return ytdlp_capture_job(data_dir,
                                 build_probe_args(canonical, input.proxy, cookie, input.headers, mode, data_dir));
    };
    auto out = run(0);
    if (!out) {
        if (!(is_youtube_url(canonical) && is_retryable_youtube_error(out.error()))) return make_error(out.error());
        out = run(1);
        if (!out) {
            std::string e1 = out.error();
            if (login_source && (is_reload_error(e1) || is_stale_kernel_error(e1))) {
                out = run(2);
                if (!out) return make_error(probe_error_message(out.error()));
            } else {
                return make_error(probe_error_message(e1));
            }
        }
    }
    save_info_json(canonical, *out);
    auto doc = read_json(*out);
    if (!doc) return make_error("解析输出失败：" + doc.error());
    return video_info_from(doc->value, canonical);
}

std::string info_json_file_name(std::string const& canonical_url) {
    return codec::sha256_hex(canonical_url).substr(0, 24) + ".info.json";
}

void InfoJsonCache::put(std::string const& canonical, std::string path, Clock::time_point now) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [&](auto const& e) { return now - e.second.created > kInfoUsableFor; });
    entries_[canonical] = Entry{std::move(path), now};
}

namespace {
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
}  // namespace

std::optional<InfoJsonCache::Entry> InfoJsonCache::take(std::string const& canonical) {
    return take_entry(m_, entries_, canonical);
}

InfoJsonCache& info_json_cache() {
    static InfoJsonCache cache;
    return cache;
}

void save_info_json(std::string const& canonical_url, std::string_view answer) {
    auto dir = platform::private_dir(kInfoFolder);
    if (!dir) return;
    delete_files_older_than(*dir, std::chrono::seconds(3600));
    auto path = *dir / info_json_file_name(canonical_url);
    if (!platform::replace_private_file(path, answer)) return;
    info_json_cache().put(canonical_url, path.string());
}

void ProbeChannel::publish(Result<VideoInfo> r) {
    {
        std::lock_guard lock(m_);
        if (value_ || closed_) return;
        value_.emplace(std::move(r));
    }
    cv_.notify_all();
}

void ProbeChannel::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<Result<VideoInfo>> ProbeChannel::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    return value_;
}

std::optional<std::weak_ptr<ProbeChannel>> PrefetchedProbes::add_if_absent(std::string const& canonical,
                                                                           Clock::time_point now) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [&](auto const& e) { return now - e.second.created >= kUsableFor; });
    if (entries_.count(canonical)) return std::nullopt;
    auto channel = std::make_shared<ProbeChannel>();
    entries_[canonical] = Entry{channel, now};
    return std::weak_ptr<ProbeChannel>(channel);
}

std::optional<PrefetchedProbes::Entry> PrefetchedProbes::take(std::string const& canonical) {
    return take_entry(m_, entries_, canonical);
}

PrefetchedProbes& prefetched_probes() {
    static PrefetchedProbes table;
    return table;
}

void start_probe_prefetch(std::weak_ptr<ProbeChannel> sender, ProbeInput input, fs::path const& data_dir) {
    input.cookie_file.reset();
    std::optional<Result<VideoInfo>> result;
    try {
        result.emplace(probe_video(input, data_dir));
    } catch (...) {
        if (auto ch = sender.lock()) ch->close();
        throw;
    }
    if (auto ch = sender.lock()) ch->publish(std::move(*result));
}

Result<VideoInfo> ytdlp_probe(std::string const& url, json const& headers, std::optional<std::string> const& proxy,
                              fs::path const& data_dir) {
    net::HeaderList list;
    if (headers.is_object())
        for (auto const& [name, value] : headers.items())
            if (value.is_string()) list.emplace_back(name, value.get<std::string>());
    auto canonical = normalize_video_url(url);
    if (auto entry = prefetched_probes().take(canonical);
        entry && PrefetchedProbes::Clock::now() - entry->created < PrefetchedProbes::kUsableFor) {
        if (auto value = entry->channel->wait()) return *value;
    }
    return probe_video(ProbeInput{url, std::move(list), std::nullopt, proxy}, data_dir);
}

}  // namespace vld::video
