// Debian's real yt-dlp and ffmpeg against media made at test time and served on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>

#include "core/base/text.h"
#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/manager/manager.h"
#include "core/tools/run_log.h"
#include "core/video/info_json_cache.h"
#include "core/video/link_rules.h"
#include "core/video/ytdlp_probe.h"
#include "core/video/ytdlp_runner.h"
#include "platform/process.h"
#include "tests/support/fixture_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Percent-encodes each byte, even plain letters, so no character of a title can be taken as URL
// syntax. "a:" becomes "%61%3A", and "视", three bytes in UTF-8, becomes "%E8%A7%86". An empty
// string stays empty.
std::string escaped(std::string const& s) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xE8 would be
    // negative, and c >> 4 would index before the start of hex.
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Shared setup for tests that run the whole chain: fixture media served by `server`, a manager
// that starts yt-dlp on it, and `sink`, which records the updates the manager sends. A test
// prepares its media first, then calls start_manager(), then add(); calling add() earlier would
// dereference an empty manager.
class RealYtdlp : public test::SandboxTest {
protected:
    void SetUp() override {
        test::install_debian_tools(sandbox.data_dir());
        media = sandbox.make_dir("media");
    }
    // The rate limiter is global to the process, so a rate set by one test would slow the tests
    // after it. It is put back to 0 once the manager has been let go.
    void TearDown() override {
        manager.reset();
        engine::global_rate_limiter().set_rate(0);
    }
    // The runner and the sink are both in place before a test can add a task, so the sink sees a
    // task's updates from its first one. Tests that need a shorter stall limit pass their own
    // options.
    void start_manager(VideoRunOptions options = {}) {
        manager = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        manager->set_ytdlp_runner(ytdlp_runner(sandbox.data_dir(), options));
        manager->set_app(sink);
    }
    // Without a name the task is named from what yt-dlp reports or from the link. The returned id
    // is the key for status(), child_pid() and the manager's calls.
    std::uint64_t add(std::string url, std::optional<std::string> name = std::nullopt) {
        manager::AddYtdlpOptions o;
        o.url = std::move(url);
        o.dir = out().string();
        o.filename = std::move(name);
        o.format_selector = std::string(kDefaultFormatSelector);
        return manager->add_ytdlp(o);
    }
    // Dereferences the snapshot unchecked, so the id must belong to a task that still exists;
    // after remove_task() the snapshot is empty.
    std::string status(std::uint64_t id) { return (*manager->snapshot(id))["status"].get<std::string>(); }
    // Also stops waiting at "error", so a failed task ends the wait at once instead of using up
    // the whole time limit. The second comparison then tells the two apart: true is returned only
    // if the wanted status was reached.
    bool wait_status(std::uint64_t id, std::string const& s, std::chrono::milliseconds t = 20s) {
        return test::wait_until([&] { return status(id) == s || status(id) == "error"; }, t) && status(id) == s;
    }
    // The lock is needed because the running task sets and clears `process` on another thread. 0
    // means that no child exists at this moment. Callers wait for a nonzero value before they use
    // it, because kill(0, 0) asks about the test's own process group and would succeed.
    int child_pid(std::uint64_t id) {
        auto t = manager->ytdlp_task(id);
        std::lock_guard lock(t->process_m);
        return t->process ? t->process->pid() : 0;
    }
    fs::path out() const { return sandbox.root() / "videos"; }

    fs::path media;
    test::FixtureServer server;
    std::shared_ptr<test::UpdateRecorder> sink = std::make_shared<test::UpdateRecorder>();
    // Empty until start_manager(). It is declared last, so even without TearDown() it would be
    // destroyed before the sink and the server that its tasks use.
    std::shared_ptr<manager::Manager> manager;
};

// Counts requests for the manifest to show that the probe's answer is reused: one after the probe,
// and still one after the whole download. It then follows the same task through merging to its
// final size and name.
TEST_F(RealYtdlp, ProbeThenDownloadUsesTheCachedAnswerAndMerges) {
    test::make_dash(media / "dash", 3);
    server.serve_dir("/dash/", media / "dash");
    std::string link = server.url("/dash/manifest.mpd");

    auto info = probe_video(ProbeInput{link, {}, std::nullopt, std::nullopt}, sandbox.data_dir());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->title, "manifest");
    EXPECT_EQ(info->ext, "mp4");
    EXPECT_EQ(info->webpage_url, link);
    EXPECT_FALSE(info->is_live);
    ASSERT_EQ(info->formats.size(), 2u);
    // The fixture offers picture and sound as separate formats, one of each. That is what forces a
    // merge later in the test.
    auto video = std::find_if(info->formats.begin(), info->formats.end(), [](auto const& f) { return f.has_video; });
    auto audio = std::find_if(info->formats.begin(), info->formats.end(), [](auto const& f) { return f.has_audio; });
    ASSERT_NE(video, info->formats.end());
    ASSERT_NE(audio, info->formats.end());
    EXPECT_EQ(video->height, 120);
    EXPECT_EQ(video->resolution, "160x120");
    EXPECT_FALSE(video->has_audio);
    EXPECT_EQ(audio->resolution, "audio only");
    EXPECT_EQ(audio->ext, "m4a");
    EXPECT_EQ(server.count("/dash/manifest.mpd"), 1u);

    start_manager();
    auto id = add(link);
    ASSERT_TRUE(wait_status(id, "done")) << manager->snapshot(id)->dump();
    EXPECT_EQ(server.count("/dash/manifest.mpd"), 1u) << "the download loaded the probe's answer";
    // The log holds arguments in quotes, so searching with the quotes matches the whole argument
    // and not a part of a longer one.
    EXPECT_NE(sandbox.read(tools::run_log_path(sandbox.data_dir())).find("\"--load-info-json\""), std::string::npos);

    auto snap = *manager->snapshot(id);
    EXPECT_EQ(snap["filename"], "manifest.mp4");
    EXPECT_EQ(snap["progress"], 1.0);
    // The merged file's size, not the last stream's bytes.
    auto size = fs::file_size(out() / "manifest.mp4");
    EXPECT_EQ(snap["total"], size);
    EXPECT_EQ(snap["downloaded"], size);
    auto statuses = sink->statuses(id);
    // Gives the position of a status's first appearance, or the list's length if it never
    // appeared. A missing "downloading" or "merging" therefore fails a comparison below. A missing
    // "done" would pass them, which is why the last status is checked on its own.
    auto at = [&](std::string const& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
    EXPECT_LT(at("downloading"), at("merging"));
    EXPECT_LT(at("merging"), at("done"));
    EXPECT_EQ(statuses.back(), "done");
    EXPECT_NEAR(test::media_duration(out() / "manifest.mp4"), 3.0, 0.6);
    // The name of the separate picture stream before merging; it must not be left beside the
    // finished file.
    EXPECT_FALSE(fs::exists(out() / "manifest.f0.mp4"));
}

// Asks yt-dlp itself whether it can parse and satisfy each selector, since a string comparison
// could not show that.
TEST_F(RealYtdlp, SelectorsAreAcceptedByYtdlp) {
    test::make_dash(media / "dash", 2);
    server.serve_dir("/dash/", media / "dash");
    std::string link = server.url("/dash/manifest.mpd");
    std::vector<std::string> selectors;
    // The choices cover presets, a height the 120-line fixture has, one far above it, one with a
    // leading zero, and an expression already in yt-dlp's own syntax.
    for (auto choice : {"best", "audio", "120p", "1080p", "0240p", "bv*+ba/b"})
        selectors.push_back(ytdlp_build_selector(choice));
    selectors.push_back(default_format_selector(std::nullopt));
    std::vector<std::future<Result<platform::RunOutput>>> runs;
    // `sel` is copied because the loop variable may be gone when the thread runs. `link` is used
    // by reference: the futures in `runs` are destroyed before it, and a future from std::async
    // waits for its thread, even if an ASSERT leaves the test early.
    for (auto const& sel : selectors)
        runs.push_back(std::async(std::launch::async, [&, sel] {
            // With --simulate yt-dlp picks formats without downloading, and exits with an error if
            // the selector is malformed or matches nothing. The "--" ends the options, so the link
            // cannot be read as one.
            return platform::run_and_collect(
                {"/usr/bin/yt-dlp", {"--simulate", "--no-warnings", "-f", sel, "--", link}, ytdlp_env()});
        }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(selectors[i]);
        auto r = runs[i].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 0) << r->err;
    }
}

TEST_F(RealYtdlp, PauseUnderARateLimitThenResumeCompletes) {
    test::make_hls_ladder(media / "hls", 4);
    server.serve_dir("/hls/", media / "hls");
    // Set before the task starts, because the rate is handed to yt-dlp on its command line, as the
    // log check at the end shows. It keeps the short clip running long enough to be paused.
    engine::global_rate_limiter().set_rate(20000);
    start_manager();
    auto id = add(server.url("/hls/master.m3u8"), "paused clip.mp4");
    auto task = manager->ytdlp_task(id);
    ASSERT_TRUE(test::wait_until([&] { return task->total_known.load() && child_pid(id) != 0; }, 20s));
    // Taken before the pause, while the task still has a child to ask. Afterwards the number is
    // the only way to look for the ended process.
    int pid = child_pid(id);
    manager->pause_task(id);
    ASSERT_TRUE(manager->wait_idle(5s));
    // Signal 0 sends nothing and only asks whether the pid exists. A child that had exited but was
    // not yet waited for would still answer 0, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "yt-dlp was ended";
    EXPECT_EQ(status(id), "paused");
    // Counted only after wait_idle(), so updates sent while the run was ending do not count
    // against the paused task.
    auto updates = sink->count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->count(), updates) << "a paused run reports nothing";
    EXPECT_FALSE(fs::exists(out() / "paused clip.mp4"));

    manager->resume_task(id);
    ASSERT_TRUE(wait_status(id, "done")) << manager->snapshot(id)->dump();
    EXPECT_EQ(task->get_filename(), "paused clip.mp4");
    EXPECT_NEAR(test::media_duration(out() / "paused clip.mp4"), 4.0, 0.6);
    auto log = sandbox.read(tools::run_log_path(sandbox.data_dir()));
    EXPECT_NE(log.find("\"--limit-rate\" \"20000\""), std::string::npos);
}

// Between the runs at least 1,000,000 bytes are already counted as downloaded. If the resumed run
// took them as newly received, its first speed would be several times the 100,000 bytes a second
// it is limited to.
TEST_F(RealYtdlp, TheSpeedAfterAResumeIsWhatArrivesNotWhatWasKept) {
    // The first run's answer stops after 2.1 MB; the resumed run fetches the rest at 100 KB/s.
    test::Resource clip;
    // Growing numbers make the content differ along the file, so a resumed part joined at the
    // wrong offset fails the byte comparison. The loop ends at the first length of 2,300,000 or
    // more.
    for (int i = 0; clip.body.size() < 2'300'000; ++i) clip.body += std::to_string(i * 7919) + ' ';
    clip.content_type = "video/mp4";
    clip.stall_after = 2'100'000;  // every answer that gets that far; a resumed one starts past it
    server.add("/files/clip.mp4", clip);
    start_manager();
    auto id = add(server.url("/files/clip.mp4"), "clip.mp4");
    auto task = manager->ytdlp_task(id);
    // yt-dlp writes in blocks that double in size: at least 1 MB of it is on disk.
    ASSERT_TRUE(test::wait_until([&] { return task->downloaded.load() >= 1'000'000 && child_pid(id) != 0; }, 20s))
        << manager->snapshot(id)->dump();
    manager->pause_task(id);
    ASSERT_TRUE(manager->wait_idle(5s));
    // Marks where the resumed run's updates begin. The manager is idle here, so no update of the
    // first run can arrive after the mark.
    auto before = sink->count();
    // The first run had no limit, so the early part arrived quickly. From here about 1.3 MB at
    // most is left, some 13 seconds at this rate, hence the longer wait below.
    engine::global_rate_limiter().set_rate(100'000);
    manager->resume_task(id);
    ASSERT_TRUE(wait_status(id, "done", 30s)) << manager->snapshot(id)->dump();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of over 2 MB.
    EXPECT_TRUE(sandbox.read(out() / "clip.mp4") == clip.body);
    auto all = sink->updates();
    std::uint64_t top_speed = 0;
    // Skips the `before` updates recorded earlier and looks only at this task while it downloads.
    for (auto u = all.begin() + static_cast<std::ptrdiff_t>(before); u != all.end(); ++u)
        if ((*u)["id"] == id && (*u)["status"] == "downloading")
            top_speed = std::max(top_speed, (*u)["speed"].get<std::uint64_t>());
    EXPECT_GT(top_speed, 0u);
    // Twice the limit leaves room for bursts between two measurements, yet stays far below what
    // counting the kept megabyte would give.
    EXPECT_LE(top_speed, 2 * 100'000) << "the bytes kept on disk counted as received";
}

TEST_F(RealYtdlp, RemovalMidRunKillsTheChildAndSendsNothingMore) {
    test::make_hls_ladder(media / "hls", 4);
    server.serve_dir("/hls/", media / "hls");
    engine::global_rate_limiter().set_rate(10000);
    start_manager();
    auto id = add(server.url("/hls/master.m3u8"));
    // This handle is held across the removal. The manager no longer finds the id afterwards, but
    // the task's last error can still be read through it.
    auto task = manager->ytdlp_task(id);
    ASSERT_TRUE(test::wait_until([&] { return task->total_known.load() && child_pid(id) != 0; }, 20s));
    int pid = child_pid(id);
    manager->remove_task(id, true);
    // Counted as soon as remove_task() returns and before wait_idle(), so even the run's own
    // ending must not send an update for a task that is gone.
    auto updates = sink->count();
    ASSERT_TRUE(manager->wait_idle(5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->count(), updates);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(manager->snapshot(id));
    EXPECT_EQ(task->get_error(), "cancelled");
}

// Two tasks ask for the same name at the same time. Each must end with a playable file under the
// name its snapshot states.
TEST_F(RealYtdlp, TwoUnnamedStreamsInOneFolderKeepTwoFiles) {
    test::make_hls_ladder(media / "hls", 2);
    server.serve_dir("/hls/", media / "hls");
    start_manager();
    // An unnamed stream reaches the manager as "video.mp4" from the new-download window.
    auto a = add(server.url("/hls/master.m3u8"), "video.mp4");
    auto b = add(server.url("/hls/master.m3u8"), "video.mp4");
    ASSERT_TRUE(wait_status(a, "done")) << manager->snapshot(a)->dump();
    ASSERT_TRUE(wait_status(b, "done")) << manager->snapshot(b)->dump();
    auto na = (*manager->snapshot(a))["filename"].get<std::string>();
    auto nb = (*manager->snapshot(b))["filename"].get<std::string>();
    // Compared as a set because the tasks run side by side and either may get the plain name.
    EXPECT_EQ((std::set<std::string>{na, nb}), (std::set<std::string>{"video.mp4", "video (1).mp4"}));
    EXPECT_GT(test::media_duration(out() / na), 1.5);
    EXPECT_GT(test::media_duration(out() / nb), 1.5);

    // Later ones take the next free names, never the finished files; without any name the link names it.
    auto c = add(server.url("/hls/master.m3u8"), "video.mp4");
    // Runs beside the task above without competing for a name: this one's stem comes from
    // master.m3u8, not from "video".
    auto d = add(server.url("/hls/master.m3u8"));
    ASSERT_TRUE(wait_status(c, "done"));
    ASSERT_TRUE(wait_status(d, "done"));
    EXPECT_EQ((*manager->snapshot(c))["filename"], "video (2).mp4");
    EXPECT_EQ((*manager->snapshot(d))["filename"], "master.mp4");
}

// The requested name "视频" has no extension and is not kept. The file is called clip.mp4, after the
// title yt-dlp gives the link.
TEST_F(RealYtdlp, PlainMp4Link) {
    test::make_mp4(media / "files" / "clip.mp4", 2);
    server.serve_dir("/files/", media / "files");
    start_manager();
    auto id = add(server.url("/files/clip.mp4"), "视频");
    ASSERT_TRUE(wait_status(id, "done")) << manager->snapshot(id)->dump();
    EXPECT_EQ((*manager->snapshot(id))["filename"], "clip.mp4") << "automatic naming after the video's title";
    EXPECT_NEAR(test::media_duration(out() / "clip.mp4"), 2.0, 0.5);
}

TEST_F(RealYtdlp, TasksOfOneTitleEachEndWithTheirOwnFile) {
    // Two different videos that yt-dlp names alike ("clip"), at once and then one after the other.
    test::make_mp4(media / "a" / "clip.mp4", 2);
    test::make_mp4(media / "b" / "clip.mp4", 3);
    server.serve_dir("/a/", media / "a");
    server.serve_dir("/b/", media / "b");
    auto const bytes_a = sandbox.read(media / "a" / "clip.mp4");
    auto const bytes_b = sandbox.read(media / "b" / "clip.mp4");
    // The clips have different lengths so that their bytes differ. If they were equal, the checks
    // below could not notice two tasks that had swapped files.
    ASSERT_NE(bytes_a, bytes_b);
    start_manager();
    auto a = add(server.url("/a/clip.mp4"));
    auto b = add(server.url("/b/clip.mp4"));
    ASSERT_TRUE(wait_status(a, "done")) << manager->snapshot(a)->dump();
    ASSERT_TRUE(wait_status(b, "done")) << manager->snapshot(b)->dump();
    // Reads the name afresh on each call, so it works only while the task exists; it must not be
    // called for `b` once that task is removed.
    auto name = [&](std::uint64_t id) { return (*manager->snapshot(id))["filename"].get<std::string>(); };
    EXPECT_EQ((std::set<std::string>{name(a), name(b)}), (std::set<std::string>{"clip.mp4", "clip (1).mp4"}));
    EXPECT_TRUE(sandbox.read(out() / name(a)) == bytes_a) << "the bytes of its own video";
    EXPECT_TRUE(sandbox.read(out() / name(b)) == bytes_b) << "the bytes of its own video";

    // Later: the same video again gets a file of its own, never "already downloaded" from another's.
    auto c = add(server.url("/a/clip.mp4"), "clip.mp4");
    ASSERT_TRUE(wait_status(c, "done")) << manager->snapshot(c)->dump();
    EXPECT_EQ(name(c), "clip (2).mp4");
    EXPECT_TRUE(sandbox.read(out() / "clip (2).mp4") == bytes_a) << "the bytes of its own video";
    EXPECT_TRUE(sandbox.read(out() / name(b)) == bytes_b) << "the bytes of its own video";

    // Removing one with its files leaves the others' downloads.
    auto kept_a = name(a);
    manager->remove_task(b, true);
    EXPECT_TRUE(sandbox.read(out() / kept_a) == bytes_a) << "the bytes of its own video";
    EXPECT_TRUE(sandbox.read(out() / "clip (2).mp4") == bytes_a) << "the bytes of its own video";
    std::set<std::string> left;
    // The listing includes folders as well as files, so a work folder left in the output folder
    // would show up in the set.
    for (auto const& e : fs::directory_iterator(out())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{kept_a, "clip (2).mp4"})) << "no work folder or part stays behind";
}

// Covers names that are changed on the way to disk. The name in the snapshot must be the changed
// one, or opening and removing the file would look for a path that does not exist.
TEST_F(RealYtdlp, NamesTheSafeNameRuleChangesAreTheFilesOnDisk) {
    test::make_mp4(media / "clip.mp4", 1);
    auto const bytes = sandbox.read(media / "clip.mp4");
    // With ".mp4" this makes 249 bytes, still a legal file name on its own. The cut to
    // kStemBytesForYtdlp therefore comes from the naming rule and not from a refusal by the file
    // system.
    std::string const long_title(245, 'a');
    server.add("/long/" + long_title + ".mp4", bytes, "video/mp4");
    server.add("/c1/a%C2%85b.mp4", bytes, "video/mp4");
    start_manager();
    struct Row {
        std::string path;
        std::string want;
    };
    Row const rows[] = {
        {"/long/" + long_title + ".mp4", std::string(kStemBytesForYtdlp, 'a') + ".mp4"},
        {"/c1/a%C2%85b.mp4", "a_b.mp4"},  // yt-dlp keeps the C1 control in its name
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.path);
        auto id = add(server.url(r.path));
        ASSERT_TRUE(wait_status(id, "done")) << manager->snapshot(id)->dump();
        auto snap = *manager->snapshot(id);
        auto filename = snap["filename"].get<std::string>();
        EXPECT_EQ(filename, r.want);
        // The stored name must come through the rule unchanged; otherwise applying it again later
        // would point to another file.
        EXPECT_EQ(engine::safe_file_name(filename), filename);
        EXPECT_TRUE(sandbox.read(snap["filepath"].get<std::string>()) == bytes) << "the bytes of its own video";
        // Removes the files too. `snap` was taken beforehand because the path cannot be asked for
        // once the task is gone.
        manager->remove_task(id, true);
        EXPECT_FALSE(fs::exists(snap["filepath"].get<std::string>())) << "removal finds the file";
    }
}

TEST_F(RealYtdlp, AMissingSegmentFailsTheTaskAndAResumeCompletesIt) {
    test::make_dash(media / "dash", 6);
    auto const held = media / "dash" / "chunk-stream0-00003.m4s";
    // The piece is kept in memory before it is deleted, so the same bytes can be put back for the
    // resume.
    auto const bytes = sandbox.read(held);
    fs::remove(held);
    server.serve_dir("/dash/", media / "dash");
    start_manager();
    auto id = add(server.url("/dash/manifest.mpd"));
    auto task = manager->ytdlp_task(id);
    // Waits for either ending, so a task that wrongly reports "done" is caught by the next check
    // at once and not after a minute.
    ASSERT_TRUE(test::wait_until([&] { return status(id) == "done" || status(id) == "error"; }, 60s));
    EXPECT_EQ(status(id), "error") << "seconds of picture are missing";
    EXPECT_FALSE(fs::exists(out() / "manifest.mp4"));
    EXPECT_TRUE(fs::exists(task->work_dir())) << "a failed task keeps its pieces for a resume";

    // A merged file in the work folder, as a failed run could leave it, is no finished download.
    test::make_mp4(task->work_dir() / "manifest.mp4", 1);
    sandbox.write(held, bytes);
    manager->resume_task(id);
    ASSERT_TRUE(wait_status(id, "done", 60s)) << manager->snapshot(id)->dump();
    // The file planted in the work folder lasts 1 second and the real video 6, so the duration
    // shows which of them became the result.
    EXPECT_NEAR(test::media_duration(out() / "manifest.mp4"), 6.0, 0.6);
}

// Each title is too long once the extension, yt-dlp's own additions or its replacement characters
// are counted. The final name must still fit and match the file on disk.
TEST_F(RealYtdlp, LongTitlesFitWithEverythingYtdlpAdds) {
    test::make_dash(media / "dash", 2);
    std::string cjk;
    // 80 characters of 3 bytes make 240 bytes. With ".mpd" that is 244, so the fixture itself can
    // still be stored under this name.
    for (int i = 0; i < 80; ++i) cjk += "视";
    fs::copy_file(media / "dash" / "manifest.mpd", media / "dash" / (cjk + ".mpd"));
    server.serve_dir("/dash/", media / "dash");
    std::string link = server.url("/dash/" + escaped(cjk) + ".mpd");
    // A plain file is named after yt-dlp's title, which widens each of these to 3 bytes.
    std::string symbols = "12:34 ";
    // Each round adds 17 bytes, nine of them symbols that grow to 3 bytes, so 35 after widening.
    // Twelve rounds and the 6 leading bytes go from 210 to 426, well over the limit, although the
    // original title fits.
    for (int i = 0; i < 12; ++i) symbols += "a*b:c<d>e?f|g\"h\\/";
    test::make_mp4(media / "clip.mp4", 2);
    server.add("/files/" + escaped(symbols) + ".mp4", sandbox.read(media / "clip.mp4"), "video/mp4");
    std::string hundred;
    // 300 bytes before the extension, so 100 characters are already too many when counted in
    // bytes.
    for (int i = 0; i < 100; ++i) hundred += "频";
    start_manager();
    struct Row {
        std::string name;
        std::string link;
        std::optional<std::string> requested;
        std::string prefix;
    };
    Row const rows[] = {
        {"after the title", link, std::nullopt, "视视视"},
        {"a requested name of 100 characters", link, hundred + ".mp4", "频频频"},
        {"after a title that yt-dlp widens", server.url("/files/" + escaped(symbols) + ".mp4"), std::nullopt,
         "12_34 a＊b：c＜d＞e？f｜g＂h⧹⧸a"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto id = add(r.link, r.requested);
        ASSERT_TRUE(wait_status(id, "done", 60s)) << manager->snapshot(id)->dump();
        auto name = (*manager->snapshot(id))["filename"].get<std::string>();
        EXPECT_TRUE(name.starts_with(r.prefix)) << name;
        EXPECT_TRUE(name.ends_with(".mp4")) << name;
        // size() counts bytes, as does the usual 255 limit of Linux file systems.
        EXPECT_LE(name.size(), 255u);
        // A cut through the middle of a character would leave invalid UTF-8, which the conversion
        // replaces, and the two strings would differ.
        EXPECT_EQ(text::lossy_utf8(name), name) << "cut at a code point";
        EXPECT_NEAR(test::media_duration(out() / name), 2.0, 0.6) << "the stored name is the file's";
    }
}

// Picture and sound download as separate streams. Progress kept for each alone would reach the end
// of the first and fall back at the start of the second.
TEST_F(RealYtdlp, ProgressOverBothStreamsNeverStepsBackAndSpeedIsTheBytesOverTime) {
    test::make_dash(media / "dash", 6);
    test::Resource slow;
    slow.rate = 12000;  // per answer; yt-dlp fetches four fragments at once
    server.serve_dir("/dash/", media / "dash", slow);
    start_manager();
    auto id = add(server.url("/dash/manifest.mpd"));
    ASSERT_TRUE(wait_status(id, "done", 60s)) << manager->snapshot(id)->dump();
    double last = 0;
    int back = 0;
    std::uint64_t top_speed = 0;
    for (auto const& u : sink->updates()) {
        if (u["id"] != id) continue;
        auto p = u["progress"].get<double>();
        if (p < last) ++back;
        // Keeps the highest value so far, so an update counts as a step back if it lies below any
        // earlier one, not just below its neighbour.
        last = std::max(last, p);
        top_speed = std::max(top_speed, u["speed"].get<std::uint64_t>());
    }
    EXPECT_EQ(back, 0) << "the progress stepped back";
    EXPECT_EQ(last, 1.0);
    EXPECT_GT(top_speed, 0u);
    // Four answers at 12,000 bytes a second give 48,000. The bound is twice that, 96,000, to allow
    // for uneven measuring.
    EXPECT_LE(top_speed, 4 * 12000 * 2) << "at most four answers at a time arrive";
}

TEST_F(RealYtdlp, AServerThatStopsEndsTheTaskWithTheReasonInBoundedTime) {
    test::make_dash(media / "dash", 20);
    test::Resource slow;
    slow.rate = 6000;
    server.serve_dir("/dash/", media / "dash", slow);
    VideoRunOptions options;
    // Shortened so that the whole ending fits the test's 40 seconds. At 6,000 bytes a second the
    // 20-second video is still downloading when the server stops.
    options.stall_limit = 5s;
    start_manager(options);
    auto id = add(server.url("/dash/manifest.mpd"));
    auto task = manager->ytdlp_task(id);
    // Waits until bytes are really arriving; otherwise the later check for zero speed would pass
    // without showing anything.
    ASSERT_TRUE(test::wait_until([&] { return task->speed.load() > 0; }, 30s));
    server.stop();
    auto stopped = std::chrono::steady_clock::now();
    // Leaving "downloading" is accepted as well, since the task may fail before a speed of zero is
    // seen.
    EXPECT_TRUE(test::wait_until([&] { return task->speed.load() == 0 || status(id) != "downloading"; }, 5s))
        << "nothing arrives: no speed";
    ASSERT_TRUE(test::wait_until([&] { return status(id) == "error"; }, 40s)) << manager->snapshot(id)->dump();
    // The wait above may begin up to 5 seconds after the stop. Measuring from `stopped` holds the
    // total to 40 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 40s);
    // A missing error becomes an empty text, so the search below fails normally instead of reading
    // an empty optional.
    auto error = task->get_error().value_or("");
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}

// The flag to delete files is false here, yet the pieces of an unfinished download are no file the
// user could keep, so the work folder must go in both cases.
TEST_F(RealYtdlp, RemovingAnUnfinishedTaskWithoutItsFilesTakesItsWorkFolder) {
    test::make_hls_ladder(media / "hls", 4);
    server.serve_dir("/hls/", media / "hls");
    engine::global_rate_limiter().set_rate(10000);
    start_manager();
    struct Row {
        std::string name;
        bool pause_first;
    };
    for (auto const& r : {Row{"while it runs", false}, Row{"when paused", true}}) {
        SCOPED_TRACE(r.name);
        auto id = add(server.url("/hls/master.m3u8"));
        auto task = manager->ytdlp_task(id);
        ASSERT_TRUE(test::wait_until([&] { return task->total_known.load() && child_pid(id) != 0; }, 20s));
        // The folder must be there first, or its absence at the end would prove nothing.
        ASSERT_TRUE(fs::exists(task->work_dir()));
        if (r.pause_first) {
            manager->pause_task(id);
            ASSERT_TRUE(manager->wait_idle(5s));
            ASSERT_TRUE(fs::exists(task->work_dir())) << "a paused task keeps its pieces";
        }
        manager->remove_task(id, false);
        // The folder is looked for only once the manager is idle, because a child that is still
        // ending may hold or write pieces in it.
        ASSERT_TRUE(manager->wait_idle(5s));
        EXPECT_FALSE(fs::exists(task->work_dir()));
    }
}

}  // namespace
}  // namespace vld::video
