/*
 * Asks yt-dlp to describe a video link and turns its JSON output into a VideoInfo, blocking the
 * caller throughout. ytdlp_probe prefers the answer of a probe started in advance for the
 * normalized link and otherwise calls probe_video. That one picks the cookies, runs
 * ytdlp_capture_job in up to three attempt modes, saves the raw answer and parses it.
 */
#include "core/video/ytdlp_probe.h"

#include "core/base/text.h"
#include "core/tools/tool_paths.h"
#include "core/tools/ytdlp_use.h"
#include "core/video/cookie_files.h"
#include "core/video/info_json_cache.h"
#include "core/video/link_rules.h"
#include "core/video/probe_prefetch.h"
#include "core/video/ytdlp_errors.h"
#include "platform/process.h"

namespace vld::video {

Result<std::string> ytdlp_capture_job(fs::path const& data_dir, YtdlpCommand const& command) {
    auto prepared = prepare_command(command);
    if (!prepared) return make_error("无法启动 yt-dlp：" + prepared.error());
    platform::SpawnOptions opts{tools::ytdlp_exe_path(data_dir), prepared->argv, ytdlp_env()};
    // The lambda ends the guard's scope as soon as the child's output is collected, before any
    // decoding.
    auto run = [&] {
        // The tools folder is not swapped while this child runs.
        tools::YtdlpUseGuard in_use;
        return platform::run_and_collect(opts);
    }();
    if (!run) return make_error("无法启动 yt-dlp：" + run.error());
    // The exit code alone decides success; error output beside a zero exit is dropped.
    if (run->exit_code == 0) return text::lossy_utf8(run->out);
    std::string err = text::lossy_utf8(run->err);
    auto reported = last_error_line(err);
    // A recognised error line keeps its first 600 code points; without one, the last 400 of the
    // error output are shown. probe_video chooses its retries from this text, so yt-dlp's wording
    // must stay in it.
    if (reported) reported = std::string(text::first_code_points(*reported, 600));
    std::string shown = reported ? *reported : std::string(text::last_code_points(err, 400));
    return make_error("解析失败（" + std::to_string(run->exit_code) + "）：" + std::string(text::trim_unicode(shown)));
}

Result<VideoInfo> probe_video(ProbeInput const& input, fs::path const& data_dir) {
    if (!tools::kernel_ready_check(data_dir)) return make_error("需要先升级解析内核（yt-dlp / ffmpeg）");
    std::string canonical = normalize_video_url(input.url);
    // A cookie file given by the caller wins over the one looked up for the link.
    std::optional<std::string> cookie =
        input.cookie_file ? input.cookie_file : cookies_file_for_url(canonical, data_dir);
    bool cookie_header = false;
    for (auto const& h : input.headers) cookie_header = cookie_header || text::iequals_ascii(h.first, "cookie");
    // Any of the three login sources makes the attempt without login worth trying.
    bool login_source = cookie.has_value() || cookie_browser_for_url(canonical).has_value() || cookie_header;

    auto run = [&](AttemptMode mode) {
        return ytdlp_capture_job(data_dir,
                                 build_probe_args(canonical, input.proxy, cookie, input.headers, mode, data_dir));
    };
    auto out = run(AttemptMode::Normal);
    if (!out) {
        // Other sites and other errors end here after one run, with the error text unchanged.
        if (!(is_youtube_url(canonical) && is_retryable_youtube_error(out.error()))) return make_error(out.error());
        out = run(AttemptMode::OtherClients);
        if (!out) {
            std::string e1 = out.error();
            // Here e1 comes from the second run, not the first.
            if (login_source && (is_reload_error(e1) || is_stale_kernel_error(e1))) {
                out = run(AttemptMode::OtherClientsNoLogin);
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

Result<VideoInfo> ytdlp_probe(std::string const& url, json const& headers, std::optional<std::string> const& proxy,
                              fs::path const& data_dir) {
    // Only string values of a JSON object become headers: {"Referer": "x", "n": 5} gives one
    // entry, null or an array none.
    net::HeaderList list;
    if (headers.is_object())
        for (auto const& [name, value] : headers.items())
            if (value.is_string()) list.emplace_back(name, value.get<std::string>());
    auto canonical = normalize_video_url(url);
    if (auto entry = prefetched_probes().take(canonical);
        entry && PrefetchedProbes::Clock::now() - entry->created < PrefetchedProbes::kUsableFor) {
        // A wait that yields no value falls through to a fresh probe.
        if (auto value = entry->channel->wait()) return *value;
    }
    return probe_video(ProbeInput{url, std::move(list), std::nullopt, proxy}, data_dir);
}

}  // namespace vld::video
