/*
 * Builds the inputs of the tool installer's tests and records the events sent to a sink.
 * write_archive packs Member lists into zip or tar.xz bytes in memory; FakeGithub's publish
 * methods hash such bytes and serve them with a checksum file under release paths, while
 * FakeMirror serves files and a manifest after a delay that can be changed. test_env points GitHub
 * at a port that refuses connections, so a test that wants the fake site sets github_base itself.
 * RecordingSink guards its events with a mutex, and its readers work on copies.
 */
#include "tests/support/tools_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/codec.h"
#include "core/tools/run_log.h"

namespace vld::test {

namespace {

// The write callback of libarchive: user is the string given to archive_write_open, and returning
// n reports the whole block as taken.
la_ssize_t append_out(struct archive*, void* user, void const* buf, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<char const*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

std::string write_archive(std::vector<Member> const& members, bool zip) {
    std::string out;
    struct archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
    }
    // Without this, libarchive pads the last block when it writes through a callback, and extra
    // bytes would follow the real end of the archive.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append_out, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (auto const& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        // A fixed time keeps the clock out of the bytes, so the hash of an archive does not depend
        // on when it was built.
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.kind) {
            case Member::file:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, m.mode);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
                break;
            case Member::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                archive_entry_set_size(e, 0);
                break;
            case Member::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, m.link_target.c_str());
                archive_entry_set_size(e, 0);
                break;
            case Member::hardlink:
                // In an archive a hard link is a regular-file entry with a link target and size 0:
                // it has no data of its own and names another entry.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0755);
                archive_entry_set_hardlink(e, m.link_target.c_str());
                archive_entry_set_size(e, 0);
                break;
        }
        // The codes of libarchive fall as things get worse (OK 0, WARN -20, FAILED -25, FATAL
        // -30), so a warning passes while FAILED and FATAL throw.
        if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        if (m.kind == Member::file && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // Closing pushes what the format and the xz filter still hold through append_out; out is
    // complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Throws when the file cannot be opened, so a machine without the Debian package fails with the
// path named instead of packing an empty program.
std::string read_whole(fs::path const& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

std::string make_zip(std::vector<Member> const& members) { return write_archive(members, true); }
std::string make_tar_xz(std::vector<Member> const& members) { return write_archive(members, false); }
std::string sha256_of(std::string_view bytes) { return codec::sha256_hex(bytes); }

std::string debian_ytdlp_folder_zip() {
    return make_zip({
        Member::f("yt-dlp_linux", read_whole("/usr/bin/yt-dlp"), 0755),
        Member::d("_internal/"),
        Member::f("_internal/README.txt", "companion files of the folder build\n"),
    });
}

std::string debian_ffmpeg_tar_xz() {
    std::string top = "ffmpeg-master-latest-linux64-gpl/";
    return make_tar_xz({
        Member::d(top),
        Member::f(top + "LICENSE.txt", "GPL\n"),
        Member::d(top + "bin/"),
        Member::f(top + "bin/ffmpeg", read_whole("/usr/bin/ffmpeg"), 0755),
        Member::f(top + "bin/ffprobe", read_whole("/usr/bin/ffprobe"), 0755),
        Member::f(top + "man/man1/ffmpeg.1", "man page\n"),
    });
}

// The script prints the same version line whatever its arguments are.
std::string fake_deno_zip() { return make_zip({Member::f("deno", "#!/bin/sh\necho 'deno 2.0.0'\n", 0755)}); }

void RecordingSink::emit(std::string_view event, json const& payload) {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event), payload);
}

// Returns a copy made under the lock, so a test can walk the list while other threads go on
// emitting.
std::vector<std::pair<std::string, json>> RecordingSink::events() const {
    std::lock_guard lock(m_);
    return events_;
}

// Must not lock m_ itself: events() does, and std::mutex is not recursive. A progress event that
// lacks pct or message makes at() throw.
std::vector<std::pair<double, std::string>> RecordingSink::progress() const {
    std::vector<std::pair<double, std::string>> out;
    for (auto const& [name, payload] : events())
        if (name == "kernel:progress")
            out.emplace_back(payload.at("pct").get<double>(), payload.at("message").get<std::string>());
    return out;
}

bool RecordingSink::saw_message(std::string_view part) const {
    for (auto const& [pct, msg] : progress())
        if (msg.find(part) != std::string::npos) return true;
    return false;
}

tools::ToolEnv test_env(fs::path data_dir, std::shared_ptr<EventSink> events) {
    using namespace std::chrono_literals;
    tools::ToolEnv env;
    env.data_dir = std::move(data_dir);
    // The empty path leaves no slash at the end, so a path that starts with "/" can be appended.
    env.github_base = dead_url("");
    env.timings.stall_limit = 3s;
    env.timings.checksum_fetch_limit = 3s;
    env.timings.manifest_fetch_limit = 3s;
    env.timings.probe_limit = 2s;
    env.timings.release_page_limit = 3s;
    env.timings.auto_check_delay = 0ms;
    env.events = std::move(events);
    return env;
}

// Port 0 lets the kernel choose, and getsockname has to run before the close to learn the number.
// The socket is never put into listening state, hence the refusals.
std::uint16_t dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string dead_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(dead_port()) + std::string(path);
}

// A log that does not exist yet gives an empty list, not an error.
std::vector<std::string> run_log_lines(fs::path const& data_dir) {
    std::vector<std::string> out;
    std::ifstream f(tools::run_log_path(data_dir));
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

std::vector<std::string> log_lines_with(fs::path const& data_dir, std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : run_log_lines(data_dir))
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// Sets up the latest-release page for the default tag before anything is published, so a version
// lookup works at once; the archive and its sums come with publish_ytdlp.
FakeGithub::FakeGithub() {
    server.add("/yt-dlp/yt-dlp/releases/tag/" + ytdlp_tag_, "<html>release</html>", "text/html");
    server.redirect("/yt-dlp/yt-dlp/releases/latest", "/yt-dlp/yt-dlp/releases/tag/" + ytdlp_tag_);
}

// downloads() counts requests for this path, so it must match where the publish methods put the
// file. For yt-dlp it follows ytdlp_tag_: after publishing another tag, downloads() counts the new
// path. ffmpeg has no tag folder and is served at github_zip_path itself.
std::string FakeGithub::asset_path(tools::KernelComponent const& tool) const {
    switch (tool.id) {
        case tools::ToolId::ytdlp:
            return "/yt-dlp/yt-dlp/releases/download/" + ytdlp_tag_ + "/" + std::string(tool.asset_name);
        case tools::ToolId::ffmpeg:
            return std::string(tool.github_zip_path);
        case tools::ToolId::deno:
            return "/denoland/deno/releases/download/v2.0.0/" + std::string(tool.asset_name);
    }
    return {};
}

// The tag is set first because the paths below are built from it, and zip is hashed before it is
// moved away. The names in the sums are close on purpose of the format: "yt-dlp" begins
// "yt-dlp_linux.zip", which begins "yt-dlp_linux.zip.sig", so only a match of the whole name finds
// the right hash.
void FakeGithub::publish_ytdlp(std::string zip, std::string tag) {
    ytdlp_tag_ = std::move(tag);
    auto const& t = tools::kYtdlp;
    std::string dir = "/yt-dlp/yt-dlp/releases/download/" + ytdlp_tag_ + "/";
    // The list of every asset of a release, two spaces between hash and name.
    std::string sums = sha256_of("other") + "  yt-dlp\n" + sha256_of(zip) + "  yt-dlp_linux.zip\n" + sha256_of("x") +
                       "  yt-dlp_linux.zip.sig\n" + sha256_of("win") + "  yt-dlp_win.zip\n";
    server.add(dir + std::string(t.asset_name), std::move(zip));
    server.add(dir + "SHA2-256SUMS", sums, "text/plain");
    server.redirect(std::string(t.github_zip_path), dir + std::string(t.asset_name));
    server.redirect(std::string(t.github_checksum_path), dir + "SHA2-256SUMS");
    server.add("/yt-dlp/yt-dlp/releases/tag/" + ytdlp_tag_, "<html>release</html>", "text/html");
    server.redirect("/yt-dlp/yt-dlp/releases/latest", "/yt-dlp/yt-dlp/releases/tag/" + ytdlp_tag_);
}

// Adds no redirect: the archive and its sums lie directly at the paths the component names. The
// right hash stands between those of two other builds, so taking the first or last line gives a
// wrong one.
void FakeGithub::publish_ffmpeg(std::string tar_xz) {
    auto const& t = tools::kFfmpeg;
    // Binary-mode lines, an asterisk before the name.
    std::string sums = sha256_of("a") + " *ffmpeg-master-latest-win64-gpl.zip\n" + sha256_of(tar_xz) + " *" +
                       std::string(t.asset_name) + "\n" + sha256_of("b") +
                       " *ffmpeg-master-latest-linux64-lgpl.tar.xz\n";
    server.add(std::string(t.github_zip_path), std::move(tar_xz));
    server.add(std::string(t.github_checksum_path), sums, "text/plain");
}

// Takes the path from asset_path so that downloads() counts the same one. The checksum lies beside
// the file, at that path plus ".sha256sum", and both "latest" paths redirect there.
void FakeGithub::publish_deno(std::string zip) {
    auto const& t = tools::kDeno;
    std::string file = asset_path(t);
    // One hash for one file, as deno publishes it.
    std::string sum = sha256_of(zip) + "  " + std::string(t.asset_name) + "\n";
    server.add(file, std::move(zip));
    server.add(file + ".sha256sum", sum, "text/plain");
    server.redirect(std::string(t.github_zip_path), file);
    server.redirect(std::string(t.github_checksum_path), file + ".sha256sum");
}

FakeMirror::FakeMirror(std::chrono::milliseconds delay) : delay_(delay) {}

void FakeMirror::set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(m_);
    delay_ = d;
}

std::chrono::milliseconds FakeMirror::delay() const {
    std::lock_guard lock(m_);
    return delay_;
}

// The handler calls delay() for each request, so set_delay also affects paths registered earlier.
// It keeps its own body and type for repeated requests, and sends no answer when sleep_for returns
// false.
void FakeMirror::serve(std::string path, std::string body, std::string type) {
    server.handle(std::move(path),
                  [this, body = std::move(body), type = std::move(type)](Request const&, Response& res) {
                      if (!res.sleep_for(delay())) return;
                      res.status(200);
                      res.header("Content-Type", type);
                      res.send(body);
                  });
}

// The returned URL can go straight into the sources of manifest_entry, paired with sha256_of the
// same body; take that hash before moving the body in here.
std::string FakeMirror::put(std::string const& name, std::string body) {
    serve("/files/" + name, std::move(body), "application/octet-stream");
    return server.url("/files/" + name);
}

void FakeMirror::set_manifest(std::string text) { serve("/manifest.json", std::move(text), "application/json"); }

// Each source is a pair of URL and SHA-256, kept in the order given. Starting from json::array()
// makes an empty list come out as [] and not as null.
json manifest_entry(std::string version, std::vector<std::pair<std::string, std::string>> const& sources) {
    json list = json::array();
    for (auto const& [url, sha] : sources) list.push_back({{"url", url}, {"sha256", sha}});
    return json{{"version", std::move(version)}, {"sources", std::move(list)}};
}

}  // namespace vld::test
