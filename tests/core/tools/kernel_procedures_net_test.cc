// The install and update procedures against a fake GitHub on loopback, with small stand-in tools.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/tools/kernel_procedures.h"
#include "core/tools/kernel_state.h"
#include "core/tools/tool_install.h"
#include "core/tools/ytdlp_use.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using namespace std::chrono_literals;
using test::Member;
using Events = std::vector<std::pair<double, std::string>>;

// A test places the tools that count as installed, publishes what the fake GitHub offers and runs
// an install or update. It then checks the files, kernel.json, the recorded progress and the
// server's request log. With nothing published, a download fails with the message about
// unreachable nodes.
class KernelProcedures : public test::SandboxTest {
protected:
    fs::path bin() const { return bin_dir(sandbox.data_dir()); }
    // Every call builds a new environment, but they share one sink, so the progress of all runs in
    // a test lands in the same list.
    ToolEnv env() const {
        auto e = test::test_env(sandbox.data_dir(), sink);
        e.github_base = gh.base();
        return e;
    }
    void publish_all() {
        gh.publish_ytdlp(ytdlp_zip);
        gh.publish_ffmpeg(ffmpeg_tar);
        gh.publish_deno(deno_zip);
    }
    // The default body is enough for a tool to count as present, which lets a test later see
    // whether the file was replaced.
    void place(fs::path const& p, std::string const& body = "present") const { sandbox.write(p, body); }
    std::string kernel_json() const { return sandbox.read(bin() / "kernel.json"); }

    test::FakeGithub gh;
    net::ClientHandle client = net::build_http_client(std::nullopt);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    // Not runnable: a "--version" read of it fails to start.
    std::string ytdlp_zip = test::make_zip({Member::f("yt-dlp_linux", "not a program", 0755)});
    // Stand-ins that start and exit 0, as a freshly installed ffmpeg must.
    std::string const ff = "#!/bin/sh\n# ffmpeg\nexit 0\n";
    // The comment line makes this script differ from ff, so swapped files would be noticed.
    std::string const fp = "#!/bin/sh\n# ffprobe\nexit 0\n";
    std::string ffmpeg_tar =
        test::make_tar_xz({Member::f("t/bin/ffmpeg", ff, 0755), Member::f("t/bin/ffprobe", fp, 0755)});
    std::string deno_zip = test::make_zip({Member::f("deno", "D", 0755)});
};

TEST_F(KernelProcedures, InstallWithEverythingPresentOnlyFrames) {
    place(bin() / "yt-dlp" / "yt-dlp_linux");
    place(bin() / "ffmpeg");
    place(bin() / "ffprobe");
    place(bin() / "deno");
    // Spacing, key order and the unknown key "zeta" are deliberate: the file is written anew in
    // sorted, compact form, and must lose neither that key nor the recorded version.
    place(bin() / "kernel.json", R"({ "zeta": 1, "yt-dlp": "x" })");
    publish_all();
    auto st = kernel_install(env(), client);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sink->progress(), (Events{{1, "正在准备下载…"}, {100, "内核已就绪"}}));
    EXPECT_EQ(kernel_json(), R"({"yt-dlp":"x","zeta":1})");
    // Everything was on offer, so an empty request log means that the procedure chose not to ask.
    EXPECT_TRUE(gh.server.requests().empty());
}

TEST_F(KernelProcedures, InstallOfDenoAloneKeepsTheVersions) {
    place(bin() / "yt-dlp" / "yt-dlp_linux");
    place(bin() / "ffmpeg");
    place(bin() / "ffprobe");
    place(bin() / "kernel.json", R"({"ffmpeg":"f","yt-dlp":"y"})");
    publish_all();
    auto st = install_kernel(env(), client);
    ASSERT_TRUE(st.ok()) << st.error();
    auto ev = sink->progress();
    // The two framing events and at least one from Deno between them.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), (std::pair<double, std::string>{1, "正在准备下载…"}));
    EXPECT_EQ(ev.back(), (std::pair<double, std::string>{100, "内核已就绪"}));
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
        // With the other tools present, the bar goes straight to Deno's part, which starts at 87.
        EXPECT_GE(ev[i].first, 87) << ev[i].second;
        EXPECT_NE(ev[i].second.find("运行组件 Deno"), std::string::npos) << ev[i].second;
    }
    EXPECT_EQ(sandbox.read(bin() / "deno"), "D");
    // Deno's version is not recorded: the file holds the same two entries as before.
    EXPECT_EQ(kernel_json(), R"({"ffmpeg":"f","yt-dlp":"y"})");
    EXPECT_EQ(gh.downloads(kYtdlp) + gh.downloads(kFfmpeg), 0u);
}

TEST_F(KernelProcedures, InstallStopsAtTheFirstRequiredFailure) {
    // Nothing is published, so yt-dlp, the first tool, already fails.
    auto st = install_kernel(env(), client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法连接 VLD 加速节点，请检查网络或代理设置后重试");
    auto ev = sink->progress();
    for (auto const& [pct, msg] : ev) {
        EXPECT_NE(pct, 100) << msg;
        EXPECT_EQ(msg.find("媒体组件 ffmpeg"), std::string::npos) << "ffmpeg is never attempted: " << msg;
    }
    // The checksum would be asked for in an ffmpeg download, so a count of zero backs up what the
    // messages show.
    EXPECT_EQ(gh.server.count(std::string(kFfmpeg.github_checksum_path)), 0u);
    EXPECT_FALSE(fs::exists(bin() / "kernel.json"));
}

TEST_F(KernelProcedures, DenoFailureIsOnlyLogged) {
    // Deno is the one tool left out. Its failure must neither turn the status into an error nor
    // keep the last event from reaching 100.
    gh.publish_ytdlp(ytdlp_zip);
    gh.publish_ffmpeg(ffmpeg_tar);
    auto st = install_kernel(env(), client);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(kernel_json(), R"({"ffmpeg":"github-latest","yt-dlp":"github-latest"})");
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "Deno 安装失败"),
              std::vector<std::string>{
                  "[内核] Deno 安装失败（不影响使用）：无法连接 VLD 加速节点，请检查网络或代理设置后重试"});
    EXPECT_EQ(sink->progress().back(), (std::pair<double, std::string>{100, "内核已就绪"}));
    // Both ways of asking for readiness must do without Deno.
    EXPECT_TRUE(kernel_ready_check(sandbox.data_dir()));
    EXPECT_TRUE(kernel_ready(env()));
}

TEST_F(KernelProcedures, TwoInstallsAtOnceDownloadEachToolOnce) {
    publish_all();
    auto e = env();
    // Each thread writes its own status, and the values are read after the joins.
    Status a = ok_status(), b = ok_status();
    std::thread t1([&] { a = install_kernel(e, client); });
    std::thread t2([&] { b = install_kernel(e, client); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // One download per tool means that the later install found the work of the earlier one in
    // place and did not repeat it.
    for (auto const* t : {&kYtdlp, &kFfmpeg, &kDeno}) EXPECT_EQ(gh.downloads(*t), 1u) << t->key;
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), fp);
    auto ready = sink->progress();
    // Both callers report to the same sink, and the one that had nothing left to fetch must also
    // say it is ready.
    EXPECT_EQ(std::count(ready.begin(), ready.end(), std::pair<double, std::string>{100, "内核已就绪"}), 2);
}

TEST_F(KernelProcedures, InstallFromTheOfflinePackage) {
    // The same archives are online too, so the empty request log at the end shows a preference for
    // the package and not a lack of choice.
    publish_all();
    auto prog = sandbox.make_dir("prog");
    sandbox.write(prog / "kernel" / "y.zip", ytdlp_zip);
    sandbox.write(prog / "kernel" / "f.tar.xz", ffmpeg_tar);
    sandbox.write(prog / "kernel" / "deno.zip", deno_zip);
    // Different versions are given on purpose: the one of yt-dlp is recorded as it stands, the
    // empty one of ffmpeg becomes "offline", and Deno's "2" does not appear in kernel.json.
    json manifest = {
        {"yt-dlp", test::manifest_entry("2023.03.04", {{"y.zip", test::sha256_of(ytdlp_zip)}})},
        {"ffmpeg", test::manifest_entry("", {{"f.tar.xz", test::sha256_of(ffmpeg_tar)}})},
        {"deno", test::manifest_entry("2", {{"deno.zip", test::sha256_of(deno_zip)}})},
    };
    sandbox.write(prog / "kernel" / "manifest.json", manifest.dump());
    auto e = env();
    e.program_dir = prog;
    auto st = install_kernel(e, client);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sink->progress().front(), (std::pair<double, std::string>{1, "正在从离线包安装…"}));
    EXPECT_EQ(kernel_json(), R"({"ffmpeg":"offline","yt-dlp":"2023.03.04"})");
    EXPECT_TRUE(gh.server.requests().empty());
    EXPECT_EQ(sandbox.read(bin() / "deno"), "D");
}

TEST_F(KernelProcedures, UpdateLeavesAnInstalledFfmpegAlone) {
    place(bin() / "yt-dlp" / "yt-dlp_linux", "old");
    place(bin() / "ffmpeg");
    place(bin() / "ffprobe");
    place(bin() / "deno");
    place(bin() / "kernel.json", R"({"ffmpeg":"f1","yt-dlp":"y1"})");
    publish_all();
    auto r = kernel_update(env(), client);
    ASSERT_TRUE(r.ok()) << r.error();
    // A new yt-dlp that cannot tell its version does not fail the update; the returned version is
    // then the empty string.
    EXPECT_EQ(*r, "") << "the new yt-dlp cannot be started";
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "not a program");
    EXPECT_EQ(gh.downloads(kYtdlp), 1u);
    EXPECT_EQ(gh.downloads(kFfmpeg), 0u);
    // Not even the checksum of ffmpeg is requested when the tool is installed.
    EXPECT_EQ(gh.server.count(std::string(kFfmpeg.github_checksum_path)), 0u);
    EXPECT_EQ(kernel_json(), R"({"ffmpeg":"f1","yt-dlp":"github-latest"})");
    auto ev = sink->progress();
    EXPECT_EQ(ev.front(), (std::pair<double, std::string>{1, "正在连接更新源…"}));
    EXPECT_EQ(ev.back(), (std::pair<double, std::string>{100, "解析内核已更新到最新版"}));
}

TEST_F(KernelProcedures, UpdateFetchesAMissingFfmpegOnlineOnly) {
    publish_all();
    auto prog = sandbox.make_dir("prog");
    // Its content differs from the published ffmpeg, so the installed file tells which source was
    // used.
    std::string other = test::make_tar_xz({Member::f("ffmpeg", "OFFLINE", 0755)});
    sandbox.write(prog / "kernel" / "f.tar.xz", other);
    // The checksum matches the archive, so the package would be usable if the update turned to it.
    sandbox.write(prog / "kernel" / "manifest.json",
                  json{{"yt-dlp", test::manifest_entry("", {})},
                       {"ffmpeg", test::manifest_entry("", {{"f.tar.xz", test::sha256_of(other)}})}}
                      .dump());
    auto e = env();
    e.program_dir = prog;
    auto r = kernel_update(e, client);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), ff);
    EXPECT_EQ(gh.downloads(kFfmpeg), 1u);
    EXPECT_TRUE(test::log_lines_with(sandbox.data_dir(), "离线包").empty());
}

TEST_F(KernelProcedures, UpdateFailureKeepsTheOldYtdlp) {
    place(bin() / "yt-dlp" / "yt-dlp_linux", "old");
    auto r = kernel_update(env(), client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法连接 VLD 加速节点，请检查网络或代理设置后重试");
    // The old program has to survive a failed update, so that videos can still be downloaded.
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "old");
    EXPECT_NE(sink->progress().back().first, 100);
}

TEST_F(KernelProcedures, UpdateWaitsForTheToolLock) {
    publish_all();
    // With the other tools in place, a request seen while the lock is held could come only from
    // the yt-dlp part.
    place(bin() / "ffmpeg");
    place(bin() / "ffprobe");
    place(bin() / "deno");
    // Starts as an error, so a worker that did not set it would fail the check below.
    Result<std::string> r = make_error("not run");
    std::thread worker;
    {
        // Lives until the end of this block. It must be released before the join, or the join
        // would wait for a worker that is itself waiting for the lock.
        auto held = lock_tool(sandbox.data_dir(), kYtdlp);
        worker = std::thread([&] { r = kernel_update(env(), client); });
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(gh.server.requests().empty()) << "nothing of yt-dlp is fetched while another holds it";
    }
    worker.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(gh.downloads(kYtdlp), 1u);
}

// No mirror is configured in these tests: a failure that is not the network's must still say what
// it was, and only the network's says that the mirrors cannot be reached.
TEST_F(KernelProcedures, FailuresSayWhatWentWrong) {
    std::string const linked_ffmpeg =
        test::make_tar_xz({Member::link("t/bin/ffmpeg", "/bin/sh"), Member::f("t/bin/ffprobe", fp, 0755)});
    // Both members are there, but one-letter files cannot be started, so this pair fails at the
    // trial run and not at unpacking.
    std::string const dead_ffmpeg =
        test::make_tar_xz({Member::f("t/bin/ffmpeg", "F", 0755), Member::f("t/bin/ffprobe", "P", 0755)});
    enum Way { install, update };
    struct Row {
        std::string name;
        std::function<void()> arrange;
        Way way;
        std::string error_start;
        // When set, an old yt-dlp is placed first. An install then moves on to ffmpeg, and the
        // file must be unchanged at the end.
        bool ytdlp_present = false;
        // One row lowers the cap to 16 << 10 = 16384 bytes against a member of 64 << 10 = 65536.
        // That member is a single repeated letter and packs very small, so the limit has to count
        // unpacked bytes.
        std::uint64_t unpack_cap = kMaxInstallBytes;
        bool ytdlp_running = false;
    };
    // The order matters: what a row publishes stays on the fake server for the rows after it. The
    // network row therefore comes first, while nothing is on offer.
    Row const rows[] = {
        {"the network", [] {}, install, "无法连接 VLD 加速节点，请检查网络或代理设置后重试"},
        {"a wrong checksum",
         [&] {
             gh.publish_ytdlp(ytdlp_zip);
             // Replaces the archive after publishing, so the checksum on offer still belongs to
             // the real zip.
             gh.server.add(gh.asset_path(kYtdlp), "tampered");
         },
         install, "文件校验不通过（期望 " + test::sha256_of(ytdlp_zip) + " 实际 " + test::sha256_of("tampered") + "）"},
        {"not an archive", [&] { gh.publish_ytdlp("plain bytes"); }, install, "安装包已损坏，无法解压："},
        {"the unpack cap",
         [&] { gh.publish_ytdlp(test::make_zip({Member::f("yt-dlp_linux", std::string(64 << 10, 'y'), 0755)})); },
         install, "解压后的文件超过上限（16.0KB），已停止安装", false, 16 << 10},
        {"a running yt-dlp", [&] { gh.publish_ytdlp(ytdlp_zip); }, update,
         "解析组件正在使用中，请先暂停所有视频下载后再试", true, kMaxInstallBytes, true},
        {"ffmpeg only as a link", [&] { gh.publish_ffmpeg(linked_ffmpeg); }, install, "压缩包里没找到 ffmpeg", true},
        {"an ffmpeg that does not run", [&] { gh.publish_ffmpeg(dead_ffmpeg); }, install,
         "媒体组件 ffmpeg 安装后无法运行（ffmpeg），请重试", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Tools left by one row would change what the next one has to install.
        fs::remove_all(bin());
        if (r.ytdlp_present) place(bin() / "yt-dlp" / "yt-dlp_linux", "old");
        r.arrange();
        // A sink of its own keeps the events of earlier rows out of the check on 100.
        auto row_sink = std::make_shared<test::RecordingSink>();
        auto e = env();
        e.events = row_sink;
        e.timings.max_install_bytes = r.unpack_cap;
        // While the guard exists, yt-dlp counts as in use, as during a video download. It is held
        // just across the call.
        std::optional<YtdlpUseGuard> running;
        if (r.ytdlp_running) running.emplace();
        // Brings both procedures to one type: the version that an update returns is dropped and
        // its error is kept.
        auto run = [&]() -> Status {
            if (r.way == install) return kernel_install(e, client);
            auto v = kernel_update(e, client);
            if (v) return ok_status();
            return Error{v.error()};
        };
        auto st = run();
        running.reset();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with(r.error_start)) << st.error();
        for (auto const& [pct, msg] : row_sink->progress()) EXPECT_NE(pct, 100) << msg;
        EXPECT_FALSE(fs::exists(bin() / "ffmpeg")) << "no ffmpeg without a running pair";
        EXPECT_FALSE(fs::exists(bin() / "ffprobe")) << "no ffprobe without its ffmpeg";
        if (r.ytdlp_present) {
            EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "old");
        }
    }
}

// ffmpeg without its probe, as a cut archive used to leave it, counts as missing.
TEST_F(KernelProcedures, FfmpegWithoutItsProbeIsInstalledAgain) {
    publish_all();
    place(bin() / "yt-dlp" / "yt-dlp_linux");
    // The body "half" lets the test see that the existing ffmpeg was replaced together with the
    // missing probe.
    place(bin() / "ffmpeg", "half");
    place(bin() / "deno");
    auto st = kernel_install(env(), client);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), ff);
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), fp);
    EXPECT_EQ(sink->progress().back(), (std::pair<double, std::string>{100, "内核已就绪"}));
}

// A tools folder on a small file system of its own: the disk fills while ffprobe is unpacked.
TEST_F(KernelProcedures, FullDiskIsSaidPlainlyAndInstallsNothing) {
    fs::create_directories(bin());
    // Mounting needs privileges that an ordinary user or container may lack, so the test is
    // skipped there. The folder has to exist beforehand as the mount point.
    if (::mount("tmpfs", bin().c_str(), "tmpfs", 0, "size=320k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Unmounts when the test body ends, also when an ASSERT leaves it early, and so before the
    // sandbox is taken down. MNT_DETACH works even if something still has a file open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{bin()};
    // A fixed seed gives the same noise, and so the same sizes, in each run.
    std::mt19937 gen(7);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        // Keeps the low byte of each random number; xz cannot shrink such data.
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    };
    // Scripts that stop reading before their incompressible tails.
    std::string const big = test::make_tar_xz({Member::f("t/bin/ffmpeg", ff + noise(60 << 10), 0755),
                                               Member::f("t/bin/ffprobe", fp + noise(140 << 10), 0755)});
    // Unpacked, the pair takes 60 + 140 = 200 KiB and would fit into 320 KiB. It is the archive,
    // about as large again, that uses up the rest: 200 + 60 still fits, another 140 does not.
    gh.publish_ffmpeg(big);
    // Placed after the mount, which would hide a file written earlier. With yt-dlp present the
    // install goes on to ffmpeg.
    place(bin() / "yt-dlp" / "yt-dlp_linux");
    auto st = kernel_install(env(), client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "磁盘空间不足，无法写入工具文件，请清理磁盘后再试");
    // ffmpeg had room and ffprobe did not, yet neither may stay: half a pair must not look like an
    // installed tool.
    EXPECT_FALSE(fs::exists(bin() / "ffmpeg"));
    EXPECT_FALSE(fs::exists(bin() / "ffprobe"));
}

}  // namespace
}  // namespace vld::tools
