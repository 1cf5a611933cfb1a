/*
 * Builds small audio and video files by running ffmpeg on generated test input, and stands in for
 * the downloader with a shell script that answers from prepared files. The media builders share
 * one input argument list, add their own encoding and output options, and run it to completion, so
 * a failure surfaces as an exception. The scripted downloader keeps its state on disk: the
 * constructor writes replies, the script numbers each run and logs it, and the readers load those
 * logs afterwards. The event recorder is separate and keeps its copies in memory under a mutex.
 */
#include "tests/support/media_fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/files.h"
#include "core/tools/tool_paths.h"
#include "platform/process.h"

namespace vld::test {
namespace {

// The -y matters because no one is there to answer ffmpeg's overwrite question. The exception
// carries ffmpeg's stderr if it ran and exited non-zero, or the launch error if there is no
// result.
void run_ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = platform::run_and_collect({"/usr/bin/ffmpeg", all, {}});
    if (!r || r->exit_code != 0) throw std::runtime_error("ffmpeg failed: " + (r ? r->err : r.error()));
}

// Input 0 is the picture and input 1 the tone, which the -map arguments of callers rely on. Since
// -t follows both inputs, it limits the output that the caller appends, so the list must stay at
// the front.
std::vector<std::string> sources(int seconds) {
    return {"-f", "lavfi",
            "-i", "testsrc=size=160x120:rate=10",
            "-f", "lavfi",
            "-i", "sine=frequency=440:sample_rate=22050",
            "-t", std::to_string(seconds)};
}

// A file that cannot be opened gives "", the same as an empty one.
std::string slurp(fs::path const& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(fs::path const& p, std::string const& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes and a script is not still open for writing when it is run.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms, fs::perm_options::replace);
}

// Single quotes stop the shell from expanding anything; a quote inside closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(std::string const& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// create_symlink throws when the name already exists, so this works once per data_dir.
void install_debian_tools(fs::path const& data_dir) {
    auto bin = tools::bin_dir(data_dir);
    fs::create_directories(bin / "yt-dlp");
    fs::create_symlink("/usr/bin/yt-dlp", bin / "yt-dlp" / "yt-dlp_linux");
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
}

void make_mp4(fs::path const& file, int seconds) {
    fs::create_directories(file.parent_path());
    auto args = sources(seconds);
    // testsrc yields RGB, and without yuv420p libx264 would pick a chroma format that many players
    // cannot decode.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             "32k", "-shortest", file.string()});
    run_ffmpeg(args);
}

void make_hls_ladder(fs::path const& dir, int seconds) {
    fs::create_directories(dir);
    auto args = sources(seconds);
    // The tone is mapped twice because each variant in -var_stream_map needs an audio stream of
    // its own. At 10 frames per second, -g 10 puts a keyframe at least every second, where
    // segments can be cut. %v becomes the variant number, giving v0.m3u8 and v1.m3u8.
    args.insert(args.end(), {"-filter_complex",
                             "[0:v]split=2[v1][v2];[v2]scale=96:72[v2o]",
                             "-map",
                             "[v1]",
                             "-map",
                             "[v2o]",
                             "-map",
                             "1:a",
                             "-map",
                             "1:a",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             "-g",
                             "10",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "32k",
                             "-f",
                             "hls",
                             "-hls_time",
                             "1",
                             "-hls_playlist_type",
                             "vod",
                             "-master_pl_name",
                             "master.m3u8",
                             "-var_stream_map",
                             "v:0,a:0 v:1,a:1",
                             "-hls_segment_filename",
                             (dir / "v%v_%03d.ts").string(),
                             (dir / "v%v.m3u8").string()});
    run_ffmpeg(args);
}

void make_dash(fs::path const& dir, int seconds) {
    fs::create_directories(dir);
    auto args = sources(seconds);
    args.insert(args.end(), {"-map",
                             "0:v",
                             "-map",
                             "1:a",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             "-g",
                             "10",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "32k",
                             "-f",
                             "dash",
                             "-seg_duration",
                             "1",
                             "-use_template",
                             "1",
                             "-use_timeline",
                             "0",
                             (dir / "manifest.mpd").string()});
    run_ffmpeg(args);
}

double media_duration(fs::path const& file) {
    auto r = platform::run_and_collect({"/usr/bin/ffprobe",
                                        {"-v", "error", "-show_entries", "format=duration", "-of",
                                         "default=noprint_wrappers=1:nokey=1", file.string()},
                                        {}});
    // A zero therefore means failure as well as a zero length; stod throws on text such as "N/A",
    // which also ends up as 0.
    if (!r || r->exit_code != 0) return 0;
    try {
        return std::stod(r->out);
    } catch (...) {
        return 0;
    }
}

FakeYtdlp::FakeYtdlp(fs::path const& data_dir, std::vector<std::string> replies) {
    auto bin = tools::bin_dir(data_dir);
    dir_ = bin / "yt-dlp";
    fs::create_directories(dir_);
    write_text(bin / "ffmpeg", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    // With two replies this writes reply.1 and reply.2, and reply.last repeats the second; a third
    // call finds no reply.3 and falls back to it.
    for (std::size_t i = 0; i < replies.size(); ++i) write_text(dir_ / ("reply." + std::to_string(i + 1)), replies[i]);
    write_text(dir_ / "reply.last", replies.empty() ? "exit 0\n" : replies.back());
    // The count file is read and then rewritten without a lock, so calls must come one after
    // another. The args file is created before the loop, so a call without arguments is still
    // logged. Each option's value is caught by remembering the previous argument: "-o T U" sets
    // out to T and link to U. The reply is sourced rather than run, so it sees these variables and
    // its exit sets the script's status.
    std::string script = "#!/bin/sh\nD=" + shell_quote(dir_.string()) + R"(
n=$(( $(cat "$D/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$D/count"
: > "$D/call.$n.args"
prev=""; out=""; printed=""; link=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$D/call.$n.args"
  [ "$prev" = "--config-locations" ] && cat "$a" > "$D/call.$n.cfg"
  [ "$prev" = "after_move:filepath" ] && printed="$a"
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"; link="$a"
done
r="$D/reply.$n"; [ -f "$r" ] || r="$D/reply.last"
. "$r"
)";
    write_text(dir_ / "yt-dlp_linux", script, fs::perms::owner_all);
}

// Reads logs from call 1 up to the first missing number. Arguments are stored one per line, so an
// empty one survives but one containing a line break comes back as two.
std::vector<std::vector<std::string>> FakeYtdlp::calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
        auto p = dir_ / ("call." + std::to_string(n) + ".args");
        if (!fs::exists(p)) break;
        std::vector<std::string> args;
        std::istringstream in(slurp(p));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        out.push_back(std::move(args));
    }
    return out;
}

std::string FakeYtdlp::config_of(int n) const {
    auto p = dir_ / ("call." + std::to_string(n) + ".cfg");
    return fs::exists(p) ? slurp(p) : std::string();
}

void UpdateRecorder::emit(std::string_view event, json const& payload) {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event), payload);
}

std::vector<json> UpdateRecorder::updates() const {
    std::lock_guard lock(m_);
    std::vector<json> out;
    for (auto const& [e, p] : events_)
        if (e == "task:update") out.push_back(p);
    return out;
}

// Takes no lock itself: updates() locks m_, and a std::mutex must not be locked twice by one
// thread. Only neighbouring repeats fold, so queued, running, running, queued gives queued,
// running, queued.
std::vector<std::string> UpdateRecorder::statuses(std::uint64_t id) const {
    std::vector<std::string> out;
    for (auto const& u : updates()) {
        if (u.value("id", std::uint64_t{0}) != id) continue;
        auto s = u.value("status", std::string());
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

// Counts only "task:update" events, repeats included, so it can be smaller than events().size().
std::size_t UpdateRecorder::count() const { return updates().size(); }

std::vector<std::pair<std::string, json>> UpdateRecorder::events() const {
    std::lock_guard lock(m_);
    return events_;
}

}  // namespace vld::test
