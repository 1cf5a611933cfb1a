// Tool paths, manifests, "kernel.json", versions, progress payloads and the pure rules of the
// download and source steps.
#include "core/tools/kernel_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/tools/tool_download.h"
#include "core/tools/tool_env.h"
#include "core/tools/tool_install.h"
#include "core/tools/tool_paths.h"
#include "core/tools/tool_sources.h"
#include "tests/support/odd_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using namespace std::chrono_literals;
using test::SandboxTest;

class ToolPaths : public SandboxTest {};

// The order of writes matters, since each step adds one file and checks which path wins. The
// folder build is preferred when its executable exists, the flat file is used when only that
// exists, and with neither present the folder path is still returned. A returned path is therefore
// no proof that the program is installed.
TEST_F(ToolPaths, YtdlpPathPrefersTheFolderBuild) {
    auto dir = sandbox.data_dir();
    auto folder = dir / "bin" / "yt-dlp" / "yt-dlp_linux";
    auto flat = dir / "bin" / "yt-dlp_linux";
    EXPECT_EQ(ytdlp_exe_path(dir), folder) << "neither present";
    EXPECT_FALSE(kernel_ready_check(dir));

    sandbox.write(flat, "#!/bin/sh\n");
    EXPECT_EQ(ytdlp_exe_path(dir), flat);
    // Creates only the folder, not the executable inside it. A lookup that tested for the folder
    // alone would switch away from the working flat file here.
    fs::create_directories(dir / "bin" / "yt-dlp");
    EXPECT_EQ(ytdlp_exe_path(dir), flat) << "an empty folder does not count";
    EXPECT_FALSE(kernel_ready_check(dir)) << "no ffmpeg yet";

    sandbox.write(dir / "bin" / "ffmpeg", "x");
    EXPECT_TRUE(kernel_ready_check(dir)) << "flat yt-dlp and ffmpeg; deno and ffprobe do not count";
    sandbox.write(folder, "#!/bin/sh\n");
    EXPECT_EQ(ytdlp_exe_path(dir), folder) << "both present";
    EXPECT_EQ(ffmpeg_exe_path(dir), dir / "bin" / "ffmpeg");
    EXPECT_EQ(ffprobe_exe_path(dir), dir / "bin" / "ffprobe");
    EXPECT_EQ(deno_exe_path(dir), dir / "bin" / "deno");
}

// The default folder path comes back when no yt-dlp file exists, so readiness has to test for the
// file itself. ffmpeg is present here, which leaves the missing yt-dlp as the only reason for the
// false result.
TEST_F(ToolPaths, EmptyYtdlpFolderWithoutFlatFileIsNotReady) {
    auto dir = sandbox.data_dir();
    fs::create_directories(dir / "bin" / "yt-dlp");
    sandbox.write(dir / "bin" / "ffmpeg", "x");
    EXPECT_FALSE(kernel_ready_check(dir));
}

// No program folder, no manifest, and a directory in the manifest's place must all give an empty
// result. On success the function returns the "kernel" folder that holds the manifest, not the
// manifest's own path.
TEST_F(ToolPaths, OfflinePackageNeedsARegularManifest) {
    auto prog = sandbox.make_dir("prog");
    EXPECT_FALSE(offline_package_manifest(std::nullopt));
    EXPECT_FALSE(offline_package_manifest(prog));
    fs::create_directories(prog / "kernel" / "manifest.json");
    EXPECT_FALSE(offline_package_manifest(prog)) << "a folder named manifest.json";
    // The directory is empty, so a plain remove is enough. It has to go before a regular file can
    // be written under the same name.
    fs::remove(prog / "kernel" / "manifest.json");
    sandbox.write(prog / "kernel" / "manifest.json", "{}");
    EXPECT_EQ(offline_package_manifest(prog), prog / "kernel");
}

TEST(Components, LinuxAssetsAndProgressShares) {
    EXPECT_EQ(kYtdlp.asset_name, "yt-dlp_linux.zip");
    EXPECT_EQ(kFfmpeg.asset_name, "ffmpeg-master-latest-linux64-gpl.tar.xz");
    EXPECT_EQ(kDeno.asset_name, "deno-x86_64-unknown-linux-gnu.zip");
    for (auto const* t : {&kYtdlp, &kFfmpeg, &kDeno}) {
        SCOPED_TRACE(t->key);
        EXPECT_TRUE(t->github_zip_path.ends_with(t->asset_name));
        EXPECT_TRUE(is_archive_name(t->github_zip_path));
    }
    EXPECT_EQ(kDeno.github_checksum_path, std::string(kDeno.github_zip_path) + ".sha256sum");
    // The shares must leave neither a gap nor an overlap: base plus span is a component's last
    // percentage, and the next one starts one point later. Changing one span means moving the
    // bases after it. The last share ends at 99, so no component reports 100 by itself.
    EXPECT_EQ(kYtdlp.progress_base + kYtdlp.progress_span, kFfmpeg.progress_base - 1);
    EXPECT_EQ(kFfmpeg.progress_base + kFfmpeg.progress_span, kDeno.progress_base - 1);
    EXPECT_EQ(kDeno.progress_base + kDeno.progress_span, 99);
}

TEST(Components, ArchiveTest) {
    struct Row {
        char const* name;
        bool archive;
    };
    // The query is cut off before the ending is compared, and case is ignored. "a.ZIP?x=1.exe" is
    // an archive because "a.ZIP" remains, while "a?b.zip" is not, because only "a" does. An
    // archive ending in the middle, as in ".zip.sha256", does not count.
    Row const rows[] = {
        {"https://h/a.zip", true},
        {"https://h/a.ZIP?x=1.exe", true},
        {"https://h/a.zip.sha256", false},
        {"https://h/ffmpeg.tar.xz", true},
        {"https://h/ffmpeg.TAR.XZ?sig=abc", true},
        {"https://h/yt-dlp_linux", false},
        {"https://h/a?b.zip", false},
        {"deno.zip", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_archive_name(r.name), r.archive);
    }
}

TEST(Manifest, ParsesAndRejects) {
    // The raw strings are spliced around a digest of 64 letters, giving one complete source
    // object. "comp" wraps it into a valid component, so each rejected row below differs from a
    // good manifest in one chosen place.
    std::string const src = R"({"url":"https://m/a.zip","sha256":")" + std::string(64, 'a') + R"("})";
    std::string const comp = R"({"version":"1.0","sources":[)" + src + "]}";
    struct Row {
        std::string text;
        bool ok;
        std::string error_part;
    };
    // Rows that pass show the tolerance: "deno" may be absent or null, repeated byte order marks
    // at the start are skipped, and an unknown key is ignored even with duplicates inside it.
    // Known keys are strict, so a duplicate, a wrong type or a missing required field fails the
    // whole manifest, as does text after the closing brace.
    Row const rows[] = {
        {R"({"yt-dlp":)" + comp + R"(,"ffmpeg":)" + comp + "}", true, ""},
        {R"({"yt-dlp":)" + comp + R"(,"ffmpeg":)" + comp + R"(,"deno":null})", true, ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         R"({"yt-dlp":)" +
             comp + R"(,"ffmpeg":)" + comp + "}",
         true, ""},
        {R"({"yt-dlp":)" + comp + R"(,"extra":{"a":1,"a":2},"ffmpeg":)" + comp + "}", true, ""},
        {R"({"yt-dlp":)" + comp + "}", false, "missing field `ffmpeg`"},
        {R"({"yt-dlp":)" + comp + R"(,"ffmpeg":)" + comp + R"(,"ffmpeg":)" + comp + "}", false,
         "duplicate field `ffmpeg`"},
        {R"({"yt-dlp":{"sources":[{"url":"a","url":"b"}]},"ffmpeg":)" + comp + "}", false, "duplicate field `url`"},
        {R"({"yt-dlp":{"version":"1"},"ffmpeg":)" + comp + "}", false, "missing field `sources`"},
        {R"({"yt-dlp":{"sources":[{"sha256":""}]},"ffmpeg":)" + comp + "}", false, "missing field `url`"},
        {R"(["not an object"])", false, "expected struct ManifestDe"},
        {R"({"yt-dlp":"x","ffmpeg":)" + comp + "}", false, "expected struct ComponentDe"},
        {R"({"yt-dlp":{"sources":["x"]},"ffmpeg":)" + comp + "}", false, "expected struct SourceDe"},
        {R"({"yt-dlp":)" + comp + R"(,"ffmpeg":)" + comp + R"(,"deno":5})", false, "expected struct ComponentDe"},
        {R"({"yt-dlp":{"version":7,"sources":[]},"ffmpeg":)" + comp + "}", false, "invalid type: integer `7`"},
        {R"({"yt-dlp":)" + comp + R"(,"ffmpeg":)" + comp + "} x", false, ""},
        {"", false, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        auto m = parse_manifest(r.text);
        ASSERT_EQ(m.ok(), r.ok) << (m.ok() ? "" : m.error());
        if (!r.ok) {
            // Searching for an empty string succeeds at position 0, so rows with an empty
            // error_part check only that parsing fails and leave the wording open.
            EXPECT_NE(m.error().find(r.error_part), std::string::npos) << m.error();
        }
    }
}

TEST(Manifest, EntryByIdentityAndDefaults) {
    // "ffmpeg" comes first on purpose: entries are matched to components by key, so their order in
    // the text must not matter. The yt-dlp entry omits "version" and "sha256", which both read
    // back as empty strings instead of failing.
    auto m = parse_manifest(R"({"ffmpeg":{"version":"f","sources":[]},
        "yt-dlp":{"sources":[{"url":"https://m/yt-dlp_linux.zip"}]},
        "deno":{"version":"d","sources":[]}})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->entry_for(kYtdlp)->version, "");
    ASSERT_EQ(m->entry_for(kYtdlp)->sources.size(), 1u);
    EXPECT_EQ(m->entry_for(kYtdlp)->sources[0].sha256, "");
    EXPECT_EQ(m->entry_for(kFfmpeg)->version, "f");
    EXPECT_EQ(m->entry_for(kDeno)->version, "d");
    auto no_deno = parse_manifest(R"({"ffmpeg":{"sources":[]},"yt-dlp":{"sources":[]}})");
    ASSERT_TRUE(no_deno.ok());
    // A manifest without deno is valid, so callers must be ready for a null entry here.
    EXPECT_EQ(no_deno->entry_for(kDeno), nullptr);
}

class KernelJson : public SandboxTest {
protected:
    fs::path file() const { return sandbox.data_dir() / "bin" / "kernel.json"; }
};

TEST_F(KernelJson, KeepsUnknownKeysAndReplacesDamage) {
    auto dir = sandbox.data_dir();
    struct Row {
        std::string before;
        std::string ytdlp, ffmpeg;
        std::string after;
    };
    // An empty version argument leaves that entry as it was, and other keys such as "zeta"
    // survive. Output is compact with sorted keys, so even the first row, which changes no value,
    // rewrites the text. Content that is not a JSON object is dropped and the file starts afresh,
    // as "[1,2]" and "not json" show.
    Row const rows[] = {
        {R"({"zeta": [1, 2], "yt-dlp": "old", "lastAutoCheck": 5})", "", "",
         R"({"lastAutoCheck":5,"yt-dlp":"old","zeta":[1,2]})"},
        {R"({"yt-dlp":"old","ffmpeg":"f1"})", "2025.01.15", "", R"({"ffmpeg":"f1","yt-dlp":"2025.01.15"})"},
        {R"([1,2])", "github-latest", "offline", R"({"ffmpeg":"offline","yt-dlp":"github-latest"})"},
        {"not json", "", "m1", R"({"ffmpeg":"m1"})"},
        {"", "a", "b", R"({"ffmpeg":"b","yt-dlp":"a"})"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.before);
        // An empty "before" stands for a missing file, not an empty one. The "bin" folder made by
        // the earlier rows stays, and this row relies on it, because the writer does not create
        // that folder.
        if (r.before.empty())
            fs::remove(file());
        else
            sandbox.write(file(), r.before);
        write_kernel_versions(dir, r.ytdlp, r.ffmpeg);
        EXPECT_EQ(sandbox.read(file()), r.after);
    }
}

// The write is silently skipped when "bin" does not exist, so recording versions can never leave
// behind a tools folder that holds no tools.
TEST_F(KernelJson, MissingToolsFolderIsNotCreated) {
    write_kernel_versions(sandbox.data_dir(), "a", "b");
    EXPECT_FALSE(fs::exists(sandbox.data_dir() / "bin"));
}

TEST(Versions, ParseAndCompare) {
    using V = std::vector<std::uint64_t>;
    // Each run of digits becomes one number and everything else separates, so "1.2-rc3" gives 1,
    // 2, 3 and text without digits gives an empty list. A number too large for 64 bits becomes 0
    // but keeps its place, so the parts after it do not shift.
    EXPECT_EQ(parse_version("2025.01.15"), (V{2025, 1, 15}));
    EXPECT_EQ(parse_version("  1.2-rc3 "), (V{1, 2, 3}));
    EXPECT_EQ(parse_version("github-latest"), V{});
    EXPECT_EQ(parse_version(""), V{});
    EXPECT_EQ(parse_version("1.99999999999999999999999.2"), (V{1, 0, 2}));
    struct Row {
        char const* a;
        char const* b;
        bool less;
    };
    // Comparison is by number, part by part: 9 is less than 10 although "9" sorts after "1" as
    // text, and "01" equals "1" in both directions. When one list is a prefix of the other, the
    // shorter is less. "github-latest" has no numbers, so it equals the empty version and sorts
    // below "0".
    Row const rows[] = {
        {"2025.9.30", "2025.10.22", true},
        {"2025.09.30", "2025.09.30.1", true},
        {"2025.1.15", "2025.01.15", false},
        {"2025.01.15", "2025.1.15", false},
        {"", "0", true},
        {"github-latest", "", false},
        {"2025.10.22", "2025.9.30", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " < " + r.b);
        EXPECT_EQ(version_less(r.a, r.b), r.less);
    }
}

TEST(Progress, RoundsHalfAwayFromZeroAsFloat) {
    // 30.5 tells the rounding modes apart, since rounding half to even would give 30. The value
    // stays a floating-point number after rounding, which is why the JSON reads 31.0 and not 31.
    EXPECT_EQ(dump_compact(kernel_progress_json(30.5, "m")), R"({"message":"m","pct":31.0})");
    EXPECT_EQ(dump_compact(kernel_progress_json(2.4, "m")), R"({"message":"m","pct":2.0})");
    EXPECT_EQ(dump_compact(kernel_progress_json(100, "内核已就绪")), R"({"message":"内核已就绪","pct":100.0})");
    emit_kernel_progress(nullptr, 1, "no sink is fine");
}

class KernelLog : public SandboxTest {};

TEST_F(KernelLog, PrefixesTheLine) {
    kernel_log(sandbox.data_dir(), "解析组件 yt-dlp 安装完成");
    auto lines = test::run_log_lines(sandbox.data_dir());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[内核] 解析组件 yt-dlp 安装完成");
}

TEST(Sizes, FormatSize) {
    struct Row {
        std::uint64_t n;
        char const* text;
    };
    // The unit changes at exactly 1024, so 1023 is still shown in bytes. GB is the largest unit: 1
    // << 40 prints as 1024.0GB. 45161 / 1024 is about 44.1, the figure that the slow speed message
    // shows as well.
    Row const rows[] = {
        {0, "0.0B"},        {1023, "1023.0B"},     {1024, "1.0KB"},          {1536, "1.5KB"},
        {1048576, "1.0MB"}, {1073741824, "1.0GB"}, {1ull << 40, "1024.0GB"}, {45161, "44.1KB"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(format_size(r.n), r.text);
    }
}

TEST(Sizes, SlowSpeedRule) {
    ToolTimings t;
    // 700000 bytes in 15.5 s is about 45161 B/s, or 44.1KB/s, which is below the floor.
    EXPECT_EQ(slow_speed_error(700000, 15500ms, t), "速度过慢（44.1KB/s）");
    // At 15 s the average would be about 46667 B/s, still too slow, so only the grace period
    // explains the empty result. The elapsed time must be greater than 15 s, not equal to it.
    EXPECT_EQ(slow_speed_error(700000, 15000ms, t), std::nullopt) << "not started at exactly 15 s";
    // 51200 * 16 bytes over 16 s is exactly 51200 B/s, and a speed equal to the floor is accepted.
    EXPECT_EQ(slow_speed_error(51200 * 16, 16000ms, t), std::nullopt) << "at the floor";
    EXPECT_EQ(slow_speed_error(0, 20s, t), "速度过慢（0.0B/s）");
}

TEST(ReleaseChecksums, FindsTheAssetLine) {
    std::string const h1(64, 'a'), h2(64, 'b');
    std::string const upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    struct Row {
        std::string text;
        std::optional<std::string> want;
    };
    // The name must match in full, so the "yt-dlp" line is not taken for "yt-dlp_linux.zip", and
    // the first of two matching lines wins. CRLF endings, a "*" before the name and uppercase
    // digits are accepted, with the result in lowercase. The "Hash :" listing does not name the
    // asset, yet its digest is used. A digest of 63 digits, or one stuck to another character, is
    // ignored.
    Row const rows[] = {
        {h1 + "  yt-dlp\n" + h2 + "  yt-dlp_linux.zip\n", h2},
        {h1 + "  yt-dlp_linux.zip\r\n" + h2 + "  yt-dlp_linux.zip\r\n", h1},
        {upper + " *yt-dlp_linux.zip\n", text::to_lower_ascii(upper)},
        {"Algorithm : SHA256\nHash      : " + upper + "\nPath      : C:\\x\n", text::to_lower_ascii(upper)},
        {h1 + "  other.zip\n" + h2 + "  another.zip\n", std::nullopt},
        {std::string(63, 'a') + "  yt-dlp_linux.zip\n", std::nullopt},
        {"x" + h1 + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(find_release_checksum(r.text, "yt-dlp_linux.zip"), r.want);
    }
}

TEST(Mirrors, HostLabelAndLatencyOrder) {
    EXPECT_EQ(host_label("https://cdn.example.org:8443/a/b.zip"), "cdn.example.org");
    EXPECT_EQ(host_label("http://127.0.0.1:9/x"), "127.0.0.1");
    EXPECT_EQ(host_label("not a url"), "not a url");
    // Reachable hosts come before unreachable ones whatever their latency, so "slow" at 120 ms
    // beats "dead" at 1 ms. Two dead hosts are equivalent in both directions and nothing is less
    // than itself. Standard sorting needs such a strict weak order, and comparing the latency of
    // dead hosts is deliberately ruled out.
    ProbeResult fast{true, 80ms}, slow{true, 120ms}, dead{false, 1ms}, dead2{false, 5ms};
    EXPECT_TRUE(by_probe_latency(fast, slow));
    EXPECT_FALSE(by_probe_latency(slow, fast));
    EXPECT_TRUE(by_probe_latency(slow, dead));
    EXPECT_FALSE(by_probe_latency(dead, slow));
    EXPECT_FALSE(by_probe_latency(dead, dead2));
    EXPECT_FALSE(by_probe_latency(dead2, dead));
    EXPECT_FALSE(by_probe_latency(fast, fast));
}

TEST(Mirrors, EndpointList) {
    EXPECT_EQ(split_endpoints(""), std::vector<std::string>{});
    // Semicolons and commas both separate endpoints. Each piece is trimmed and blank ones are
    // dropped, so a stray "; ;" yields no empty URL.
    EXPECT_EQ(split_endpoints(" https://a/manifest.json ; ;https://b/manifest.json"),
              (std::vector<std::string>{"https://a/manifest.json", "https://b/manifest.json"}));
    EXPECT_EQ(split_endpoints("https://a/manifest.json,https://b/manifest.json"),
              (std::vector<std::string>{"https://a/manifest.json", "https://b/manifest.json"}));
}

TEST(ProgramEnv, RealHostsComeFromTheEnvironmentAndTheBuild) {
    ::unsetenv("VELODRA_GITHUB_BASE");
    auto env = program_tool_env("/data", nullptr);
    EXPECT_EQ(env.github_base, "https://github.com");
    ASSERT_TRUE(env.program_dir);
    // Finding this test's own executable proves that program_dir is the folder of the running
    // binary. The check depends on the binary's name, so renaming the test target means changing
    // it here too.
    EXPECT_TRUE(fs::exists(*env.program_dir / "kernel_state_test"));
    ::setenv("VELODRA_GITHUB_BASE", "http://127.0.0.1:9/", 1);
    // The trailing slash is removed so that paths beginning with "/" can be appended without
    // doubling it. The variable belongs to the whole process, hence it is unset again before other
    // tests run.
    EXPECT_EQ(program_tool_env("/data", nullptr).github_base, "http://127.0.0.1:9");
    ::unsetenv("VELODRA_GITHUB_BASE");
}

TEST(Archives, SafeMemberNames) {
    struct Row {
        std::string raw;
        std::optional<std::string> path;
    };
    // Backslashes count as separators, and "." and empty parts vanish. Any ".." part is refused,
    // even in "a/..", which would not leave the target folder. Absolute paths, drive prefixes and
    // embedded NUL bytes are refused too. The NUL row passes its length explicitly, because the
    // string would otherwise end after "a".
    Row const rows[] = {
        {"yt-dlp_linux", "yt-dlp_linux"},
        {"_internal/lib/a.so", "_internal/lib/a.so"},
        {"./a//b", "a/b"},
        {"dir\\file", "dir/file"},
        {"../evil", std::nullopt},
        {"a/../../evil", std::nullopt},
        {"a/..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\root", std::nullopt},
        {"C:/x", std::nullopt},
        {"c:x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.raw);
        auto p = safe_member_path(r.raw);
        ASSERT_EQ(p.has_value(), r.path.has_value());
        if (p) {
            EXPECT_EQ(p->generic_string(), *r.path);
        }
    }
}

TEST_F(KernelJson, OnlyARegularFileIsReadAndAWriteReplacesTheRest) {
    fs::create_directories(file().parent_path());
    // Each kind of odd file carries or leads to content that must not be read as state. Opening
    // some non-regular files can block, so the read must also return promptly.
    for (auto odd : test::kOddities) {
        SCOPED_TRACE(test::oddity_name(odd));
        test::make_odd(file(), odd, R"({"yt-dlp":"kept"})");
        json state;
        EXPECT_TRUE(test::returns_promptly([&] { state = read_kernel_state(sandbox.data_dir()); }, file()));
        // "state" starts as null, which differs from an empty object, so this also proves that the
        // read finished and assigned its result.
        EXPECT_EQ(state, json::object());
        // A folder in the file's place is checked for reading only; the test makes no claim about
        // writing over one.
        if (odd == test::Oddity::Folder) continue;
        write_kernel_versions(sandbox.data_dir(), "a", "");
        // symlink_status does not follow links, so a link pointing at a regular file would fail
        // here. The write has to replace the odd entry itself, not write through it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_EQ(sandbox.read(file()), R"({"yt-dlp":"a"})");
    }
}

}  // namespace
}  // namespace vld::tools
