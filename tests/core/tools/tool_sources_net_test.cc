// Choosing a tool's source against a fake GitHub, mirror hosts on loopback and an offline package.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/tools/run_log.h"
#include "core/tools/tool_sources.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using namespace std::chrono_literals;
using test::Member;

// The body is the one thing that varies, so the text of the installed file tells which source won.
// Equal bodies have to give equal bytes, since some tests build the same archive again just to
// compute its digest.
std::string tool_zip(std::string body) { return test::make_zip({Member::f("yt-dlp_linux", std::move(body), 0755)}); }

// Each call of env() gives a new ToolEnv that a test can change for one job, while the sandbox,
// its run log and the sink stay the same for the whole test. Messages and log lines therefore add
// up across jobs.
class ToolSources : public test::SandboxTest {
protected:
    void SetUp() override { fs::create_directories(bin()); }
    fs::path bin() const { return bin_dir(sandbox.data_dir()); }
    ToolEnv env() const { return test::test_env(sandbox.data_dir(), sink); }
    // Gives the log lines of mirror downloads in the order they were written. Latency probes do
    // not show up here, so the tests can check the order of real attempts apart from the probing.
    std::vector<std::string> tried() const { return test::log_lines_with(sandbox.data_dir(), "尝试加速节点："); }

    net::ClientHandle client = net::build_http_client(std::nullopt);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

TEST_F(ToolSources, GithubReleaseOfEachTool) {
    test::FakeGithub gh;
    // The ffmpeg archive carries two programs below a top folder, and they are installed straight
    // into bin without that folder. yt-dlp instead gets a directory of its own, as the reads at
    // the end of the test show.
    std::string y = tool_zip("Y"),
                f = test::make_tar_xz({Member::f("t/bin/ffmpeg", "F", 0755), Member::f("t/bin/ffprobe", "P", 0755)});
    std::string d = test::make_zip({Member::f("deno", "D", 0755)});
    gh.publish_ytdlp(y);
    gh.publish_ffmpeg(f);
    gh.publish_deno(d);
    auto e = env();
    e.github_base = gh.base();
    KernelJob job(e, client);
    // All three tools go through one job, so the second and third update start with the
    // GithubState that the one before left behind.
    for (auto const* tool : {&kYtdlp, &kFfmpeg, &kDeno}) {
        SCOPED_TRACE(tool->key);
        auto r = update_component(job, *tool);
        ASSERT_TRUE(r.ok()) << r.error();
        // An install from GitHub reports this fixed word as its version, while an install from a
        // mirror reports the version written in the manifest.
        EXPECT_EQ(*r, "github-latest");
        EXPECT_EQ(job.github_state, GithubState::reachable);
        EXPECT_EQ(gh.downloads(*tool), 1u) << "fetched through the redirect to the tag path";
        EXPECT_TRUE(sink->saw_message("正在连接 GitHub 官方源（" + std::string(tool->display_name) + "）…"));
    }
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "Y");
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), "F");
    EXPECT_EQ(sandbox.read(bin() / "deno"), "D");
    // The job fetches the manifest when a tool first needs a mirror, so the field is still unset
    // after three installs from GitHub.
    EXPECT_FALSE(job.mirror_manifest) << "the mirrors were never needed";
}

// GitHub is down; three manifest endpoints (dead, slow, fast) and three file hosts (slow and good,
// dead, fast with a bad digest).
TEST_F(ToolSources, MirrorsWinInLatencyOrderAfterGithubFails) {
    // The manifest gives the digest of this archive for all three hosts, including the one that
    // serves other bytes. That makes the content check the reason the fast host is turned down.
    std::string y = tool_zip("from mirror");
    // The good file host is the slow one, so a successful install proves that the job went on past
    // the faster bad host. The gaps, 300 ms against 0 and 600 ms against 50, keep the measured
    // order stable.
    test::FakeMirror slow_files(300ms), fast_files(0ms), slow_manifest(600ms), fast_manifest(50ms);
    auto slow_url = slow_files.put("yt-dlp_linux.zip", y);
    auto fast_url = fast_files.put("yt-dlp_linux.zip", tool_zip("tampered"));
    auto dead = test::dead_url("/files/yt-dlp_linux.zip");
    // The sources are listed slow, dead, fast, but have to be tried fast, slow. The dead one gets
    // no attempt because the slow host succeeds first. The ffmpeg address was never put on its
    // server and gives a 404, and the null deno entry stands for a tool the mirrors do not offer.
    json manifest = {
        {"yt-dlp", test::manifest_entry(
                       "2023.03.04",
                       {{slow_url, test::sha256_of(y)}, {dead, test::sha256_of(y)}, {fast_url, test::sha256_of(y)}})},
        {"ffmpeg", test::manifest_entry("7.1", {{slow_files.server.url("/files/none.tar.xz"), std::string(64, 'a')}})},
        {"deno", nullptr},
    };
    slow_manifest.set_manifest(manifest.dump());
    fast_manifest.set_manifest(manifest.dump());
    auto e = env();
    // The endpoint that answers soonest is listed last, so its manifest can only be chosen by
    // speed and not by position.
    e.mirror_endpoints = {test::dead_url("/manifest.json"), slow_manifest.manifest_url(), fast_manifest.manifest_url()};
    KernelJob job(e, client);

    auto r = update_component(job, kYtdlp);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "2023.03.04");
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "from mirror");
    EXPECT_EQ(job.github_state, GithubState::failed);
    // The whole list is compared, so an extra attempt, such as one at the dead host, fails the
    // test just as a wrong order does.
    EXPECT_EQ(tried(), (std::vector<std::string>{"[内核] 解析组件 yt-dlp 尝试加速节点：" + fast_url,
                                                 "[内核] 解析组件 yt-dlp 尝试加速节点：" + slow_url}));
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "使用自建节点清单：").at(0),
              "[内核] 使用自建节点清单：" + fast_manifest.manifest_url());
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "GitHub 失败：").size(), 1u);
    EXPECT_TRUE(test::log_lines_with(sandbox.data_dir(), "节点 127.0.0.1 失败：文件校验不通过").size() == 1);
    EXPECT_TRUE(sink->saw_message("已切换到 VLD 加速节点（解析组件 yt-dlp）…"));
    EXPECT_TRUE(sink->saw_message("正在选择最快的加速节点（解析组件 yt-dlp）…"));
    EXPECT_TRUE(sink->saw_message("127.0.0.1 不可用，正在换下一个节点…"));

    // The next tools of the job skip GitHub and reuse the manifest.
    auto events_before = sink->progress().size();
    auto f = update_component(job, kFfmpeg);
    // The failed ffmpeg download leaves the manifest in the job, and the deno step below still
    // gets its answer from it.
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().starts_with("媒体组件 ffmpeg 所有加速节点都失败了：127.0.0.1：HTTP 404")) << f.error();
    auto d = update_component(job, kDeno);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "加速节点暂未提供 Deno");
    auto events = sink->progress();
    for (std::size_t i = events_before; i < events.size(); ++i)
        EXPECT_EQ(events[i].second.find("正在连接 GitHub"), std::string::npos) << events[i].second;
    // Three tools were handled with one fetch from the chosen endpoint. The slower endpoint may or
    // may not have been reached by the time the fast one answered, hence the looser bound for it.
    EXPECT_EQ(fast_manifest.server.count("/manifest.json"), 1u);
    EXPECT_LE(slow_manifest.server.count("/manifest.json"), 1u);
}

TEST_F(ToolSources, EveryCandidateFailingNamesThemInOrder) {
    test::FakeMirror a(200ms), b(0ms), m;
    auto a_url = a.put("y.zip", tool_zip("A"));
    auto b_url = b.put("y.zip", tool_zip("B"));
    auto dead = test::dead_url("/y.zip");
    // This has the length and digits of a real SHA-256, so the entry is accepted and the failure
    // comes from comparing it with the downloaded bytes.
    std::string wrong(64, 'c');
    m.set_manifest(json{{"yt-dlp", test::manifest_entry("1", {{dead, wrong}, {a_url, wrong}, {b_url, wrong}})},
                        {"ffmpeg", test::manifest_entry("", {})}}
                       .dump());
    auto e = env();
    e.mirror_endpoints = {m.manifest_url()};
    KernelJob job(e, client);
    // Setting the state by hand makes the job skip the GitHub step, so the error text holds mirror
    // failures and nothing else.
    job.github_state = GithubState::failed;
    auto r = update_component(job, kYtdlp);
    ASSERT_FALSE(r.ok());
    // Listed as dead, a, b but tried as b (0 ms), a (200 ms), dead. A candidate whose probe fails
    // moves to the end and still gets its attempt.
    EXPECT_EQ(tried(), (std::vector<std::string>{"[内核] 解析组件 yt-dlp 尝试加速节点：" + b_url,
                                                 "[内核] 解析组件 yt-dlp 尝试加速节点：" + a_url,
                                                 "[内核] 解析组件 yt-dlp 尝试加速节点：" + dead}));
    std::string const prefix = "解析组件 yt-dlp 所有加速节点都失败了：127.0.0.1：文件校验不通过（期望 " + wrong +
                               " 实际 " + test::sha256_of(tool_zip("B")) + "）；127.0.0.1：文件校验不通过";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    // The full-width colon takes three bytes in UTF-8, so adding 3 lands just after it, at the
    // first reason.
    auto parts = r.error().substr(r.error().find("：") + 3);
    std::size_t separators = 0;
    // Three reasons are joined by two separators. Going on from at + 1 lands inside the three-byte
    // separator, which is harmless because its later bytes cannot start another match.
    for (auto at = parts.find("；"); at != std::string::npos; at = parts.find("；", at + 1)) ++separators;
    EXPECT_EQ(separators, 2u) << r.error();
    EXPECT_FALSE(sink->saw_message("正在连接 GitHub")) << "GitHub marked failed beforehand";
    // The archives that failed the check must leave nothing behind, not even the directory an
    // install would have created.
    EXPECT_FALSE(fs::exists(bin() / "yt-dlp"));
}

TEST_F(ToolSources, ManyCandidatesShareAFewProbeThreads) {
    std::string const y = tool_zip("Y");
    test::FixtureServer files;
    // Each probe lingers, so probes that run together overlap at the server. They are counted until
    // their answer goes: a probe that has its answer may start the next before the server's own count
    // of the first has ended.
    std::atomic<std::size_t> lingering{0}, peak{0};
    files.handle("/y.zip", [&](test::Request const& rq, test::Response& res) {
        // A request with a Range header is a probe. The real download has none, so it skips the
        // counting and the delay and gets the archive at once.
        if (rq.range) {
            auto now = ++lingering;
            // Raises peak to now without losing a higher value from another handler. When the
            // exchange fails, p is loaded again: with now 3 and p 2, a handler that stores 4 in
            // between makes p 4, and the loop ends.
            for (auto p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
            }
            // The count goes down before the result is looked at, so a sleep that was cut short
            // does not leave lingering one too high for the probes that follow.
            bool slept = res.sleep_for(50ms);
            --lingering;
            if (!slept) return;
        }
        res.send(y);
    });
    std::vector<std::pair<std::string, std::string>> sources;
    // The query makes 40 different addresses out of one path, so a single handler sees them all
    // while the job has 40 separate candidates to probe.
    for (int i = 0; i < 40; ++i) sources.push_back({files.url("/y.zip?n=" + std::to_string(i)), test::sha256_of(y)});
    test::FakeMirror m;
    m.set_manifest(
        json{{"yt-dlp", test::manifest_entry("1", sources)}, {"ffmpeg", test::manifest_entry("", {})}}.dump());
    auto e = env();
    e.mirror_endpoints = {m.manifest_url()};
    // With 40 probes of 50 ms on 4 threads, the probing takes about ten rounds, or half a second.
    // The check on peak is an upper bound because the real overlap depends on scheduling.
    e.timings.max_probe_threads = 4;
    KernelJob job(e, client);
    job.github_state = GithubState::failed;
    auto r = update_component(job, kYtdlp);
    ASSERT_TRUE(r.ok()) << r.error();
    std::size_t probes = 0;
    for (auto const& rq : files.requests()) probes += rq.range ? 1 : 0;
    EXPECT_EQ(probes, 40u) << "every candidate is still probed";
    EXPECT_LE(peak.load(), 4u);
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "Y");
}

// GitHub answers here, but a checksum list without the wanted file counts as a GitHub failure all
// the same. The state becomes failed, and the install is finished from the mirror with the
// manifest's version.
TEST_F(ToolSources, ChecksumListWithoutTheAssetGoesToTheMirrors) {
    test::FakeGithub gh;
    std::string y = tool_zip("Y");
    // Each line is a digest, two spaces and a file name. Both digests are well formed, so the
    // missing name is what ends the GitHub step.
    gh.server.add("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
                  std::string(64, 'a') + "  something-else\n" + std::string(64, 'b') + "  another\n", "text/plain");
    test::FakeMirror m;
    auto url = m.put("y.zip", y);
    m.set_manifest(json{{"yt-dlp", test::manifest_entry("m1", {{url, test::sha256_of(y)}})},
                        {"ffmpeg", test::manifest_entry("", {})}}
                       .dump());
    auto e = env();
    e.github_base = gh.base();
    e.mirror_endpoints = {m.manifest_url()};
    KernelJob job(e, client);
    auto r = update_component(job, kYtdlp);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "m1");
    EXPECT_EQ(
        test::log_lines_with(sandbox.data_dir(), "GitHub 失败"),
        std::vector<std::string>{"[内核] 解析组件 yt-dlp GitHub 失败：GitHub 校验文件里没有对应条目，切换自建节点"});
    EXPECT_EQ(job.github_state, GithubState::failed);
}

TEST_F(ToolSources, MirrorStepFailures) {
    struct Row {
        std::string name;
        std::vector<std::string> endpoints;  // "" stands for the fixture's manifest
        std::string manifest;
        std::string error;
    };
    // The source has an address but no digest. It must be refused for that reason, with an error
    // that differs from the one for an unreachable manifest.
    std::string const no_sha = json{
        {"yt-dlp", {{"version", "1"}, {"sources", {{{"url", "https://m/y.zip"}}}}}},
        {"ffmpeg", test::manifest_entry(
                       "", {})}}.dump();
    Row const rows[] = {
        {"no endpoints", {}, "", "无法连接 VLD 加速节点，请检查网络或代理设置后重试"},
        {"dead endpoint", {test::dead_url("/manifest.json")}, "", "无法连接 VLD 加速节点，请检查网络或代理设置后重试"},
        {"not a manifest", {""}, "{\"yt-dlp\": 1}", "无法连接 VLD 加速节点，请检查网络或代理设置后重试"},
        {"no checksums", {""}, no_sha, "加速节点清单缺少校验值"},
    };
    // A new server and a new job for each row keep the request count and the job's remembered
    // manifest result from leaking into the next row.
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        test::FakeMirror m;
        m.set_manifest(r.manifest);
        auto e = env();
        // The fixture's address is known only once its server exists, so the placeholder in the
        // table is swapped for it here.
        for (auto const& ep : r.endpoints) e.mirror_endpoints.push_back(ep.empty() ? m.manifest_url() : ep);
        KernelJob job(e, client);
        auto y = update_component(job, kYtdlp);
        ASSERT_FALSE(y.ok());
        EXPECT_EQ(y.error(), r.error);
        // A failed fetch is kept for the rest of the procedure.
        (void)update_component(job, kFfmpeg);
        // The bound covers both kinds of row: no request where the fixture is not among the
        // endpoints, and a single one for two tools where it is.
        EXPECT_LE(m.server.count("/manifest.json"), 1u);
    }
    EXPECT_FALSE(test::log_lines_with(sandbox.data_dir(), "自建节点清单都拿不到：").empty());
}

// Lays out a package in prog/kernel and points program_dir at prog, which is where
// install_component looks for it. A job made from plain env() does not get this directory.
class OfflinePackage : public ToolSources {
protected:
    fs::path pkg() const { return sandbox.root() / "prog" / "kernel"; }
    ToolEnv offline_env() const {
        auto e = env();
        e.program_dir = sandbox.root() / "prog";
        return e;
    }
    void file(std::string const& name, std::string const& bytes) const { sandbox.write(pkg() / name, bytes); }
};

TEST_F(OfflinePackage, InstallsFromTheFirstGoodSource) {
    std::string y = tool_zip("offline yt-dlp");
    std::string f = test::make_tar_xz({Member::f("x/bin/ffmpeg", "F", 0755), Member::f("x/bin/ffprobe", "P", 0755)});
    file("bad-yt-dlp_linux.zip", tool_zip("corrupt"));
    file("..yt-dlp_linux.zip", tool_zip("a name with dots is never taken"));
    file("yt-dlp_linux.zip", y);
    file("ffmpeg.tar.xz", f);
    file("deno", "#!/bin/sh\n");
    // The digest in upper case has to match as well, so the comparison must ignore case.
    std::string upper = test::sha256_of(y);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Sources are taken in listed order, by the last part of the path with the query cut off. The
    // first five are passed over: a name with dots, no name, a missing file, a digest that is too
    // short and a corrupt file. The sixth, yt-dlp_linux.zip?sig=1, leads to yt-dlp_linux.zip and
    // is installed. The ffmpeg entry shows that a bare file name works as an address too.
    json manifest = {
        {"yt-dlp", test::manifest_entry("2023.03.04", {{"https://m/..yt-dlp_linux.zip", test::sha256_of(y)},
                                                       {"https://m/dir/", test::sha256_of(y)},
                                                       {"https://m/not-there.zip", test::sha256_of(y)},
                                                       {"https://m/short.zip", "abc"},
                                                       {"https://m/bad-yt-dlp_linux.zip?x=1", test::sha256_of(y)},
                                                       {"https://m/a/yt-dlp_linux.zip?sig=1", upper}})},
        {"ffmpeg", test::manifest_entry("", {{"ffmpeg.tar.xz", test::sha256_of(f)}})},
        {"deno", test::manifest_entry("2.0", {{"https://m/deno", test::sha256_of("#!/bin/sh\n")}})},
    };
    // A UTF-8 byte order mark goes in front of the JSON, and the manifest must still parse.
    file("manifest.json", "\xEF\xBB\xBF" + manifest.dump());
    KernelJob job(offline_env(), client);
    auto r = install_component(job, kYtdlp);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "2023.03.04");
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "offline yt-dlp");
    // One line in all: the file with dots in its name also has the wrong content, so a second line
    // would show that it had been opened and hashed.
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "校验不通过"),
              std::vector<std::string>{"[内核] 离线包 bad-yt-dlp_linux.zip 校验不通过（文件可能损坏）"});
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "已从离线包安装"),
              std::vector<std::string>{
                  "[内核] 解析组件 yt-dlp 已从离线包安装：yt-dlp_linux.zip（sha256=" + test::sha256_of(y) + "）"});
    EXPECT_TRUE(sink->saw_message("正在从离线包安装 解析组件 yt-dlp…"));
    EXPECT_TRUE(sink->saw_message("正在解压 解析组件 yt-dlp…"));

    auto ff = install_component(job, kFfmpeg);
    ASSERT_TRUE(ff.ok()) << ff.error();
    EXPECT_EQ(*ff, "offline");
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), "P");
    auto d = install_component(job, kDeno);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, "2.0");
    // The deno source is a plain file and not an archive, so it is installed byte for byte.
    EXPECT_EQ(sandbox.read(bin() / "deno"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::exists(pkg() / "deno")) << "the package keeps its files";
    // No file with .offline in its name may stay in bin once the installs are done.
    for (auto const& e : fs::directory_iterator(bin()))
        EXPECT_EQ(e.path().filename().string().find(".offline"), std::string::npos) << e.path();
}

TEST_F(OfflinePackage, FailuresFallBackToTheNetwork) {
    test::FakeGithub gh;
    std::string y = tool_zip("from github");
    gh.publish_ytdlp(y);
    struct Row {
        std::string manifest;
        std::string logged;
    };
    // The first text stops at the colon because the parser's own message follows it. In the second
    // row one address ends in .. and the other in a slash, so neither names a file in the package.
    Row const rows[] = {
        {"{not json", "解析组件 yt-dlp 离线包安装失败：离线包清单格式不对："},
        {json{{"yt-dlp", test::manifest_entry(
                             "1", {{"https://m/..", std::string(64, 'a')}, {"https://m/x/", std::string(64, 'a')}})},
              {"ffmpeg", test::manifest_entry("", {})}}
             .dump(),
         "解析组件 yt-dlp 离线包安装失败：离线包里没有可用的文件，改为联网下载"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.manifest);
        // Both rows share one sandbox. Without this reset, the tool or the log line of the first
        // row would still be there when the second is checked.
        fs::remove_all(bin());
        fs::create_directories(bin());
        fs::remove(tools::run_log_path(sandbox.data_dir()));
        file("manifest.json", r.manifest);
        auto e = offline_env();
        e.github_base = gh.base();
        KernelJob job(e, client);
        auto got = install_component(job, kYtdlp);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, "github-latest");
        auto lines = test::log_lines_with(sandbox.data_dir(), "离线包安装失败");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[内核] " + r.logged)) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("，改为联网下载")) << lines[0];
    }

    // No deno entry: the offline text goes to the log, the network decides.
    file("manifest.json",
         json{{"yt-dlp", test::manifest_entry("", {})}, {"ffmpeg", test::manifest_entry("", {})}}.dump());
    // No GitHub base or mirror is set for this job, so the network step fails too, and its error
    // is the one returned while the offline reason is only logged.
    KernelJob job(offline_env(), client);
    auto d = install_component(job, kDeno);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "无法连接 VLD 加速节点，请检查网络或代理设置后重试");
    EXPECT_EQ(test::log_lines_with(sandbox.data_dir(), "运行组件 Deno 离线包安装失败：离线包里没有 Deno，改为联网下载")
                  .size(),
              1u);

    // A damaged package file with the network down: the damage is what the user hears of.
    file("yt-dlp_linux.zip", tool_zip("damaged"));
    file("manifest.json",
         json{{"yt-dlp", test::manifest_entry("", {{"yt-dlp_linux.zip", test::sha256_of(tool_zip("good"))}})},
              {"ffmpeg", test::manifest_entry("", {})}}
             .dump());
    // A new job starts without the failed GitHub and mirror state of the deno step. Unlike a
    // missing entry, a file that fails its check takes precedence over the network error in the
    // result.
    KernelJob offline_only(offline_env(), client);
    auto damaged = install_component(offline_only, kYtdlp);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), "离线包 yt-dlp_linux.zip 校验不通过（文件可能损坏）");
}

}  // namespace
}  // namespace vld::tools
