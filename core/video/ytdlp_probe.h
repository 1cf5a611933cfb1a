#pragma once
// The yt-dlp probe ("-J") of a video link, its reduced description for the quality window, the
// cache of yt-dlp's full answers that a download loads again, and the probes started in advance
// for captured links. Also the command-line pieces and error tests that probe and runner share.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/settings/http_client.h"
#include "core/video/ytdlp_command.h"

namespace vld::video {

namespace fs = std::filesystem;

// ---- shared pieces of the yt-dlp command line ----

std::vector<std::string> deno_runtime_args(fs::path const& data_dir);
std::vector<std::string> youtube_extractor_args(std::string_view url);
std::vector<std::string> youtube_retry_args();

bool is_bot_check_error(std::string_view e);
bool is_reload_error(std::string_view e);
bool is_stale_kernel_error(std::string_view e);
bool is_retryable_youtube_error(std::string_view e);

std::string const& bot_check_advice();
std::string const& reload_advice();
std::string probe_error_message(std::string_view e);

// The environment every yt-dlp run gets on top of the inherited one.
std::vector<std::pair<std::string, std::string>> ytdlp_env();

// ---- the description ----

struct VideoFormat {
    std::string format_id;
    std::string ext;
    std::string resolution;
    std::int64_t height = 0;
    json fps;
    std::string vcodec = "none";
    std::string acodec = "none";
    json filesize;
    json tbr;
    std::string note;
    bool has_video = false;
    bool has_audio = false;
};

struct VideoInfo {
    std::string title = "video";
    std::string ext = "mp4";
    json thumbnail;
    json duration;
    json uploader;
    std::string webpage_url;
    std::vector<VideoFormat> formats;
    bool is_live = false;
};

VideoFormat video_format_from(json const& f);
VideoInfo video_info_from(json const& answer, std::string const& canonical_url);
json to_json(VideoFormat const& f);
json to_json(VideoInfo const& v);

// ---- the probe ----

struct ProbeInput {
    std::string url;
    net::HeaderList headers;
    std::optional<std::string> cookie_file;
    std::optional<std::string> proxy;
};

// Mode 0 normal, 1 YouTube retry with other clients, 2 the same without login cookies.
YtdlpCommand build_probe_args(std::string const& canonical_url, std::optional<std::string> const& proxy,
                              std::optional<std::string> const& cookie_file, net::HeaderList const& headers, int mode,
                              fs::path const& data_dir);

// Runs yt-dlp to its end: its standard output, or the error text.
Result<std::string> ytdlp_capture_job(fs::path const& data_dir, YtdlpCommand const& command);

// Blocking; run it on a blocking worker.
Result<VideoInfo> probe_video(ProbeInput const& input, fs::path const& data_dir);

// ---- the cache of full answers ("velodra-info") ----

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

// ---- probes started in advance ----

// A one-value channel: empty until the probe ends, then its result; closed without a value when
// the probe ended without leaving one.
class ProbeChannel {
public:
    void publish(Result<VideoInfo> r);
    void close();
    // Blocks until a value arrives or the channel closes; none when it closed empty.
    std::optional<Result<VideoInfo>> wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Result<VideoInfo>> value_;
    bool closed_ = false;
};

class PrefetchedProbes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kUsableFor{120};
    struct Entry {
        std::shared_ptr<ProbeChannel> channel;  // a receiving end
        Clock::time_point created;
    };
    // The capture's side: drops entries 120 s old or older; when the link has no entry left, enters a
    // new one and returns the sending end; none when one is already there.
    std::optional<std::weak_ptr<ProbeChannel>> add_if_absent(std::string const& canonical,
                                                             Clock::time_point now = Clock::now());
    // Takes the link's entry out, whatever its age.
    std::optional<Entry> take(std::string const& canonical);

private:
    std::mutex m_;
    std::map<std::string, Entry> entries_;
};
PrefetchedProbes& prefetched_probes();
inline void init_prefetched_probes() { (void)prefetched_probes(); }

// The prefetch job (blocking): probes and hands the result to whoever still holds a receiving end.
void start_probe_prefetch(std::weak_ptr<ProbeChannel> sender, ProbeInput input, fs::path const& data_dir);

// The body of the command ytdlp_probe (blocking): a prefetch younger than 120 s, else a probe.
Result<VideoInfo> ytdlp_probe(std::string const& url, json const& headers, std::optional<std::string> const& proxy,
                              fs::path const& data_dir);

}  // namespace vld::video
