#pragma once
// Fixtures of the tool installer's tests: archives made at test time, Debian's real yt-dlp and
// ffmpeg packed the way the upstream releases ship them, a recording event sink, a fake GitHub
// release site and mirror hosts on loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/tools/tool_env.h"
#include "core/tools/tool_paths.h"
#include "tests/support/fixture_server.h"

namespace vld::test {

namespace fs = std::filesystem;

struct Member {
    enum Kind { file, dir, symlink, hardlink };
    std::string name;
    std::string data;
    Kind kind = file;
    unsigned mode = 0644;
    std::string link_target;

    static Member f(std::string name, std::string data, unsigned mode = 0644) {
        Member m;
        m.name = std::move(name);
        m.data = std::move(data);
        m.mode = mode;
        return m;
    }
    static Member d(std::string name) {
        Member m;
        m.name = std::move(name);
        m.kind = dir;
        return m;
    }
    static Member link(std::string name, std::string target, bool hard = false) {
        Member m;
        m.name = std::move(name);
        m.kind = hard ? hardlink : symlink;
        m.link_target = std::move(target);
        return m;
    }
};

std::string make_zip(std::vector<Member> const& members);
std::string make_tar_xz(std::vector<Member> const& members);
std::string sha256_of(std::string_view bytes);

// Debian's /usr/bin/yt-dlp as the launcher "yt-dlp_linux" of a folder build with a companion file.
std::string debian_ytdlp_folder_zip();
// Debian's /usr/bin/ffmpeg and /usr/bin/ffprobe under "ffmpeg-master-latest-linux64-gpl/bin/", with
// a licence file and a man page beside them.
std::string debian_ffmpeg_tar_xz();
// A stand-in deno (a shell script) in a zip, as the deno release ships.
std::string fake_deno_zip();
inline constexpr char kDebianYtdlpVersion[] = "2023.03.04";

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, json const& payload) override;
    std::vector<std::pair<std::string, json>> events() const;
    // The "kernel:progress" events as (pct, message).
    std::vector<std::pair<double, std::string>> progress() const;
    bool saw_message(std::string_view part) const;

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, json>> events_;
};

// A ToolEnv for tests: the data folder given, no program folder, no GitHub, no mirrors, timings
// short enough for a test.
tools::ToolEnv test_env(fs::path data_dir, std::shared_ptr<EventSink> events = nullptr);

// A loopback port nothing listens on: connections are refused.
std::uint16_t dead_port();
std::string dead_url(std::string_view path = "/");

// The run log's lines.
std::vector<std::string> run_log_lines(fs::path const& data_dir);
// Lines of the log that contain part, in order.
std::vector<std::string> log_lines_with(fs::path const& data_dir, std::string_view part);

// GitHub's release paths for the three tools: "latest/download" redirects to a tag path where the
// file lies, checksum files in each tool's own format, and yt-dlp's latest-release page.
class FakeGithub {
public:
    FakeGithub();
    FixtureServer server;
    std::string base() const { return server.url(); }

    void publish_ytdlp(std::string zip, std::string tag = kDebianYtdlpVersion);
    void publish_ffmpeg(std::string tar_xz);
    void publish_deno(std::string zip);
    // Where each tool's file is finally served (after the redirect).
    std::string asset_path(tools::KernelComponent const& tool) const;
    std::size_t downloads(tools::KernelComponent const& tool) const { return server.count(asset_path(tool)); }

private:
    std::string ytdlp_tag_ = kDebianYtdlpVersion;
};

// A mirror host: "/manifest.json" and files under "/files/", each answer after a delay.
class FakeMirror {
public:
    explicit FakeMirror(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    FixtureServer server;
    std::string manifest_url() const { return server.url("/manifest.json"); }
    // Serves body at /files/name; returns its URL.
    std::string put(std::string const& name, std::string body);
    void set_manifest(std::string text);
    void set_delay(std::chrono::milliseconds d);
    std::chrono::milliseconds delay() const;

private:
    void serve(std::string path, std::string body, std::string type);
    mutable std::mutex m_;
    std::chrono::milliseconds delay_;
};

// A manifest entry {"version", "sources": [{"url", "sha256"}...]}.
json manifest_entry(std::string version, std::vector<std::pair<std::string, std::string>> const& sources);

}  // namespace vld::test
