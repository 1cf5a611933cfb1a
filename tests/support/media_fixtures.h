#pragma once
// Media for the video tests, made with Debian's ffmpeg at test time (tiny and short), the installed
// tools as the tool paths expect them, a scripted stand-in for yt-dlp, and a recorder of
// "task:update" events.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"

namespace vld::test {

namespace fs = std::filesystem;

// Links /usr/bin/yt-dlp, /usr/bin/ffmpeg and /usr/bin/ffprobe into data_dir/bin
// (bin/yt-dlp/yt-dlp_linux, bin/ffmpeg, bin/ffprobe).
void install_debian_tools(fs::path const& data_dir);

// A 160x120 mp4 with sound.
void make_mp4(fs::path const& file, int seconds = 2);
// master.m3u8 over two renditions (160x120 and 96x72), one-second segments.
void make_hls_ladder(fs::path const& dir, int seconds = 3);
// manifest.mpd with one video and one audio representation, one-second segments.
void make_dash(fs::path const& dir, int seconds = 3);
// The duration ffprobe reads, 0 when it cannot.
double media_duration(fs::path const& file);

// A shell script in place of yt-dlp (with a stand-in ffmpeg beside it). Call n runs replies[n-1]
// (the last reply for every later call) as shell code; it sees the arguments in "$@" and these
// variables: $D (the script's folder), $n, $out (the "-o" template), $printed (the
// "--print-to-file" file), $link (the last argument). Each call's arguments are kept, and the text
// of the config file it was given.
class FakeYtdlp {
public:
    FakeYtdlp(fs::path const& data_dir, std::vector<std::string> replies);
    std::vector<std::vector<std::string>> calls() const;
    // The config file of call n (1-based), "" when it had none.
    std::string config_of(int n) const;
    fs::path const& dir() const { return dir_; }

private:
    fs::path dir_;
};

class UpdateRecorder : public EventSink {
public:
    void emit(std::string_view event, json const& payload) override;
    std::vector<json> updates() const;
    // The statuses of the task's updates in order, repeats folded.
    std::vector<std::string> statuses(std::uint64_t id) const;
    std::size_t count() const;
    std::vector<std::pair<std::string, json>> events() const;

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, json>> events_;
};

}  // namespace vld::test
