// Debian's real yt-dlp, ffmpeg and ffprobe, packed the way the releases ship them, installed and
// updated from a fake GitHub and mirrors on loopback; the daily check against the real yt-dlp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/tools/kernel_procedures.h"
#include "core/tools/kernel_state.h"
#include "core/tools/tool_install.h"
#include "platform/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using namespace std::chrono_literals;

// Wall time stands still so that stored timestamps can be compared exactly. The steady clock keeps
// running, since elapsed time measured against a frozen one would never grow. The constructor
// takes seconds, while unix_ms reports milliseconds.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::uint64_t unix_s) : ms_(unix_s * 1000) {}
    std::uint64_t unix_ms() const override { return ms_; }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }

private:
    std::uint64_t ms_;
};

// Unix time in seconds, the unit in which "lastAutoCheck" is stored.
constexpr std::uint64_t kNow = 1800000000;

// A program that cannot be run is recorded as a failure without ending the test, and the caller
// then gets a default RunOutput. Its empty output also fails the version text checks that follow.
platform::RunOutput run(fs::path const& program, std::vector<std::string> args) {
    auto r = platform::run_and_collect({program, std::move(args), {}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : platform::RunOutput{};
}

// The archives are packed once per suite and shared by its tests, which must treat them as
// read-only. DailyCheck inherits the static setup and teardown, so GoogleTest runs them again for
// that suite: the pointers freed after one suite are assigned anew before the next uses them.
class RealTools : public test::SandboxTest {
protected:
    static void SetUpTestSuite() {
        ytdlp_zip = new std::string(test::debian_ytdlp_folder_zip());
        ffmpeg_tar = new std::string(test::debian_ffmpeg_tar_xz());
    }
    static void TearDownTestSuite() {
        delete ytdlp_zip;
        delete ffmpeg_tar;
    }
    static std::string* ytdlp_zip;
    static std::string* ffmpeg_tar;

    net::ClientHandle client = net::build_http_client(std::nullopt);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};
std::string* RealTools::ytdlp_zip = nullptr;
std::string* RealTools::ffmpeg_tar = nullptr;

TEST_F(RealTools, InstallThenUpdateRunTheRealPrograms) {
    test::FakeGithub gh;
    gh.publish_ytdlp(*ytdlp_zip);
    gh.publish_ffmpeg(*ffmpeg_tar);
    gh.publish_deno(test::fake_deno_zip());
    auto env = test::test_env(sandbox.data_dir(), sink);
    env.github_base = gh.base();

    auto st = kernel_install(env, client);
    ASSERT_TRUE(st.ok()) << st.error();
    auto bin = bin_dir(sandbox.data_dir());
    auto ff = run(bin / "ffmpeg", {"-version"});
    EXPECT_EQ(ff.exit_code, 0) << ff.err;
    EXPECT_TRUE(ff.out.starts_with("ffmpeg version")) << ff.out;
    auto fp = run(bin / "ffprobe", {"-version"});
    EXPECT_EQ(fp.exit_code, 0) << fp.err;
    EXPECT_TRUE(fp.out.starts_with("ffprobe version")) << fp.out;
    EXPECT_EQ(ytdlp_exe_path(sandbox.data_dir()), bin / "yt-dlp" / "yt-dlp_linux");
    EXPECT_TRUE(fs::exists(bin / "yt-dlp" / "_internal" / "README.txt"));
    EXPECT_EQ(read_ytdlp_version(sandbox.data_dir()), test::kDebianYtdlpVersion);

    auto updated = kernel_update(env, client);
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(*updated, test::kDebianYtdlpVersion);
    // One download comes from the install and one from the update. ffmpeg stays at one, which
    // shows that kernel_update fetches yt-dlp again but leaves ffmpeg alone.
    EXPECT_EQ(gh.downloads(kYtdlp), 2u);
    EXPECT_EQ(gh.downloads(kFfmpeg), 1u);
    // Files from GitHub are recorded as "github-latest" and not by version number, so the real
    // version has to be asked of the program. The exact comparison also shows that installing deno
    // adds no entry.
    EXPECT_EQ(read_kernel_state(sandbox.data_dir()), (json{{"ffmpeg", "github-latest"}, {"yt-dlp", "github-latest"}}));
}

class DailyCheck : public RealTools {
protected:
    // A data folder of its own with the real yt-dlp (2023.03.04) installed, and deno present.
    fs::path fresh_data_dir(std::string const& name, bool with_deno = true) {
        auto dir = sandbox.make_dir(name);
        auto src = sandbox.root() / (name + ".zip");
        sandbox.write(src, *ytdlp_zip);
        auto st = install_tool_folder(src, bin_dir(dir), "yt-dlp", "yt-dlp_linux", true);
        EXPECT_TRUE(st.ok()) << st.error();
        if (with_deno) sandbox.write(deno_exe_path(dir), "#!/bin/sh\n");
        return dir;
    }
    ToolEnv env_for(fs::path const& dir) const {
        auto e = test::test_env(dir, sink);
        e.clock = std::make_shared<FixedClock>(kNow);
        return e;
    }
    static std::string check_line(fs::path const& dir) {
        auto lines = test::log_lines_with(dir, "自动检查 yt-dlp：");
        return lines.empty() ? "" : lines.back();
    }
};

TEST_F(DailyCheck, VersionCombinations) {
    struct Row {
        std::string name;
        std::optional<std::string> tag;     // none: GitHub down; "latest": a page that names no version
        std::optional<std::string> mirror;  // none: mirrors down
        bool good_digests;
        std::string logged;  // the check line after "本机 2023.03.04，"
        std::size_t github_downloads, mirror_downloads;
        bool keeps_day;  // "lastAutoCheck" stays set
        std::optional<std::string> recorded;
    };
    // "2023.1.1" is older than the installed 2023.03.04 by number but newer as text, so it catches
    // a plain string comparison. In the failing row the mirror is not newer either, yet it is
    // still tried once GitHub's download is rejected. A success records "github-latest" or the
    // mirror's manifest version, depending on the source used.
    Row const rows[] = {
        {"both newer: GitHub first", "2023.10.22", "2023.10.22", true, "GitHub 2023.10.22，加速节点 2023.10.22", 1, 0,
         true, "github-latest"},
        {"only the mirror newer", "2023.03.04", "2023.10.22", true, "GitHub 2023.03.04，加速节点 2023.10.22", 0, 1,
         true, "2023.10.22"},
        {"nothing newer", "2023.03.04", "2023.1.1", true, "GitHub 2023.03.04，加速节点 2023.1.1", 0, 0, true,
         std::nullopt},
        {"nothing reachable", std::nullopt, std::nullopt, true, "GitHub 连不上，加速节点 连不上", 0, 0, true,
         std::nullopt},
        {"tag that is no version", "latest", "2023.10.22", true, "GitHub 连不上，加速节点 2023.10.22", 0, 1, true,
         "2023.10.22"},
        {"update fails", "2023.10.22", "2023.1.1", false, "GitHub 2023.10.22，加速节点 2023.1.1", 1, 1, false,
         std::nullopt},
    };
    int i = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto dir = fresh_data_dir("row" + std::to_string(i++));
        test::FakeGithub gh;
        test::FakeMirror mirror;
        auto e = env_for(dir);
        if (r.tag) {
            // For "latest" the files are published under a real version, but the release page
            // redirects to a tag without numbers. The check cannot compare such a tag, so it
            // reports GitHub as unreachable and turns to the mirror.
            std::string tag = *r.tag == "latest" ? "2023.10.22" : *r.tag;
            gh.publish_ytdlp(*ytdlp_zip, tag);
            if (*r.tag == "latest") {
                gh.server.add("/yt-dlp/yt-dlp/releases/tag/latest", "<html/>", "text/html");
                gh.server.redirect("/yt-dlp/yt-dlp/releases/latest", "/yt-dlp/yt-dlp/releases/tag/latest");
            }
            // The line is well formed and names the right asset, but its digest does not match the
            // zip. The download therefore completes and fails at verification, not because of a
            // missing file.
            if (!r.good_digests)
                gh.server.add("/yt-dlp/yt-dlp/releases/download/" + tag + "/SHA2-256SUMS",
                              std::string(64, 'e') + "  yt-dlp_linux.zip\n", "text/plain");
            e.github_base = gh.base();
        }
        std::string file_url = mirror.put("yt-dlp_linux.zip", *ytdlp_zip);
        if (r.mirror) {
            std::string sha = r.good_digests ? test::sha256_of(*ytdlp_zip) : std::string(64, 'f');
            // The manifest parser requires an "ffmpeg" field, so an entry without sources is
            // included. Without it the whole manifest would be rejected and the mirror would count
            // as unreachable.
            mirror.set_manifest(json{{"yt-dlp", test::manifest_entry(*r.mirror, {{file_url, sha}})},
                                     {"ffmpeg", test::manifest_entry("", {})}}
                                    .dump());
            e.mirror_endpoints = {mirror.manifest_url()};
        } else {
            e.mirror_endpoints = {test::dead_url("/manifest.json")};
        }

        auto_update_ytdlp(e, client);

        EXPECT_EQ(check_line(dir), "[内核] 自动检查 yt-dlp：本机 2023.03.04，" + r.logged);
        EXPECT_EQ(gh.downloads(kYtdlp), r.github_downloads);
        // The probe and the download request the same URL, so the raw count can exceed one. It is
        // reduced to 0 or 1 to match the table.
        EXPECT_EQ(mirror.server.count("/files/yt-dlp_linux.zip") > 0 ? 1u : 0u, r.mirror_downloads)
            << "a probe and a download, or nothing";
        if (r.tag && r.github_downloads == 0) {
            EXPECT_EQ(gh.server.count("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS"), 0u)
                << "GitHub's files are skipped when its tag is not newer";
        }
        auto state = read_kernel_state(dir);
        if (r.keeps_day) {
            EXPECT_EQ(json_u64(state, "lastAutoCheck"), kNow);
        } else {
            // A failed update removes the day's mark, so the next start tries again instead of
            // waiting a day. Finding nothing reachable keeps the mark, as the fourth row shows.
            EXPECT_FALSE(state.contains("lastAutoCheck"));
        }
        if (r.recorded) {
            EXPECT_EQ(json_text(state, "yt-dlp"), r.recorded);
        } else {
            EXPECT_FALSE(state.contains("yt-dlp"));
        }
        if (!r.good_digests) {
            // Both sources fail in this row, but the failure is logged once for the whole update.
            EXPECT_EQ(test::log_lines_with(dir, "自动更新 yt-dlp 失败：").size(), 1u);
        }
        // Every source serves the same zip, so the program reports 2023.03.04 even after an update
        // to a higher tag. In the failing row this shows that the rejected downloads left the old
        // install intact.
        EXPECT_EQ(read_ytdlp_version(dir), test::kDebianYtdlpVersion) << "yt-dlp still works";
    }
}

TEST_F(DailyCheck, OnceADay) {
    struct Row {
        std::string name;
        std::optional<json> last;
        bool checks;
    };
    // An age of exactly 86400 seconds is already due. A time in the future is not due; with
    // unsigned seconds, a plain subtraction would wrap to a huge age and trigger a check. A value
    // that is not a number counts as never checked.
    Row const rows[] = {
        {"never checked", std::nullopt, true},     {"a day ago", json(kNow - 86400), true},
        {"an hour ago", json(kNow - 3600), false}, {"in the future", json(kNow + 5000), false},
        {"not a number", json("yesterday"), true},
    };
    int i = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto dir = fresh_data_dir("once" + std::to_string(i++));
        json before = {{"ffmpeg", "f"}};
        if (r.last) before["lastAutoCheck"] = *r.last;
        sandbox.write(bin_dir(dir) / "kernel.json", before.dump());
        test::FakeGithub gh;
        // The published tag equals the installed version, so a check looks up the release but has
        // nothing to update. The request count then depends only on the once-a-day rule.
        gh.publish_ytdlp(*ytdlp_zip, test::kDebianYtdlpVersion);
        auto e = env_for(dir);
        e.github_base = gh.base();
        auto_update_ytdlp(e, client);
        EXPECT_EQ(gh.server.count("/yt-dlp/yt-dlp/releases/latest"), r.checks ? 1u : 0u);
        auto state = read_kernel_state(dir);
        EXPECT_EQ(state.value("ffmpeg", ""), "f");
        if (r.checks) {
            EXPECT_EQ(json_u64(state, "lastAutoCheck"), kNow);
            // A second start the same day stops before any lookup.
            auto_update_ytdlp(e, client);
            EXPECT_EQ(gh.server.count("/yt-dlp/yt-dlp/releases/latest"), 1u);
        } else {
            EXPECT_EQ(state["lastAutoCheck"], *r.last);
        }
    }
}

// Deno is handled before the yt-dlp check, so it gets installed even though there is no yt-dlp to
// update. The check then stops without a lookup and without marking the day, so a yt-dlp installed
// later can still be checked that day.
TEST_F(DailyCheck, InstallsAMissingDenoAndStopsWithoutYtdlp) {
    auto dir = sandbox.make_dir("no-ytdlp");
    test::FakeGithub gh;
    gh.publish_deno(test::fake_deno_zip());
    auto e = env_for(dir);
    e.github_base = gh.base();
    auto_update_ytdlp(e, client);
    EXPECT_TRUE(fs::exists(deno_exe_path(dir)));
    EXPECT_EQ(gh.server.count("/yt-dlp/yt-dlp/releases/latest"), 0u);
    EXPECT_FALSE(read_kernel_state(dir).contains("lastAutoCheck"));
}

}  // namespace
}  // namespace vld::tools
