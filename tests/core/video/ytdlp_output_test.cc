#include "core/video/ytdlp_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <vector>

#include "core/tools/run_log.h"
#include "core/video/ytdlp_command.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

std::vector<std::string> lines_of(std::vector<std::string> const& chunks, bool finish = true) {
    std::vector<std::string> out;
    LineReader r([&](std::string const& l) { out.push_back(l); });
    for (auto const& c : chunks) r.feed(c);
    if (finish) r.finish();
    return out;
}

TEST(LineReader, SplitsAtCrAndLfAcrossReads) {
    using V = std::vector<std::string>;
    struct Row {
        V chunks;
        V want;
    };
    Row const rows[] = {
        {{"a\rb\r\n"}, {"a", "b"}},
        {{"one\n", "two\n"}, {"one", "two"}},
        {{"spl", "it li", "ne\nnext"}, {"split line", "next"}},
        {{"  padded \t\n\n\r\n   \n"}, {"padded"}},
        {{"[download]  10.0% of 1.00MiB\r[download]  20.0% of 1.00MiB\r"},
         {"[download]  10.0% of 1.00MiB", "[download]  20.0% of 1.00MiB"}},
        // A UTF-8 sequence split between two reads is decoded whole; a broken one becomes U+FFFD.
        {{"\xe8\xa7", "\x86\xe9\xa2\x91\n"}, {"视频"}},
        {{"bad \xff byte\n"}, {"bad \xef\xbf\xbd byte"}},
        {{"\u3000wide space\u3000\n"}, {"wide space"}},
        {{"no newline at end"}, {"no newline at end"}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.chunks));
        EXPECT_EQ(lines_of(r.chunks), r.want);
    }
    EXPECT_TRUE(lines_of({"pending"}, false).empty());
}

TEST(LineReader, CutsAPieceThatNeverEnds) {
    // The piece is handed on once it is this long, and what follows starts a new piece.
    std::string big(LineReader::kMaxPiece + 10, 'x');
    auto lines = lines_of({big.substr(0, 4096), big.substr(4096), "tail\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], "tail");
}

TEST(ParseSizeWithUnit, UnitsRoundingAndClamps) {
    struct Row {
        double v;
        std::string unit;
        std::uint64_t want;
    };
    Row const rows[] = {
        {1.5, "kib", 1536},
        {1.5, "KiB", 1536},
        {3, "furlongs", 3},
        {2, "B", 2},
        {1, "MIB", 1048576},
        {1, "gib", 1073741824},
        {1, "TiB", 1099511627776},
        {1.2, "GB", 1200000000},
        {2.5, "kb", 2500},
        {1, "Mb", 1000000},
        {0.4, "B", 0},
        {0.5, "B", 1},
        {-1, "MiB", 0},
        {std::numeric_limits<double>::quiet_NaN(), "MiB", 0},
        {1e30, "TiB", std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), "B", std::numeric_limits<std::uint64_t>::max()},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.v) + r.unit);
        EXPECT_EQ(parse_size_with_unit(r.v, r.unit), r.want);
    }
}

TEST(ProgressLine, RealAndEdgeLines) {
    struct Row {
        std::string line;
        double progress;
        std::uint64_t total;
        std::uint64_t downloaded;
        std::optional<std::uint64_t> speed;
    };
    std::string huge(400, '9');
    Row const rows[] = {
        {"[download]  42.5% of ~ 120.50MiB at  2.00MiB/s ETA 00:50", 0.425, 126353408, 53700198, 2097152},
        {"[download] 100% of 10.00KiB in 00:00:01 at 9.99KiB/s", 1.0, 10240, 10240, std::nullopt},
        {"[download]  12.0% of 1.2GB at Unknown B/s", 0.12, 1200000000, 144000000, std::nullopt},
        // Captured from yt-dlp 2023.03.04 on a local DASH stream.
        {"[download]   2.0% of ~  51.02KiB at   76.02KiB/s ETA 00:00 (frag 0/5)", 0.02, 52244, 1045, 77844},
        {"[download]  56.7% of ~  38.62KiB at  Unknown B/s ETA 00:00 (frag 3/5)", 0.567, 39547, 22423, std::nullopt},
        {"[download] 100% of   41.80KiB in 00:00:00 at 1.13MiB/s", 1.0, 42803, 42803, std::nullopt},
        // Numbers that do not read as decimals count as 0; absurd ones are clamped, never undefined.
        {"[download] 1.2.3% of 5B", 0.0, 5, 0, std::nullopt},
        {"[download] 250% of 1KiB", 1.0, 1024, 1024, std::nullopt},
        {"[download] " + huge + "% of " + huge + "TiB at " + huge + "GiB/s", 1.0,
         std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
        {"[download] \u0665% of 5B", 0.0, 5, 0, std::nullopt},  // an Arabic-Indic digit matches, does not parse
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.line);
        auto p = parse_progress_line(r.line);
        ASSERT_TRUE(p);
        EXPECT_DOUBLE_EQ(p->progress, r.progress);
        EXPECT_EQ(p->total, r.total);
        EXPECT_EQ(p->downloaded, r.downloaded);
        EXPECT_EQ(p->speed, r.speed);
        EXPECT_TRUE(is_progress_line(r.line));
    }
    for (std::string line : {"[download] Destination: /x/a.mp4", "[info] 42.5% of something", "[download] 5%"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_progress_line(line));
    }
    EXPECT_FALSE(is_progress_line("[download] Destination: /x/a.mp4"));
}

TEST(StreamProgress, CountsEveryStreamAndNeverStepsBack) {
    struct Step {
        std::string line;
        double fraction;
        std::uint64_t total;
    };
    std::vector<Step> const steps = {
        {"[info] clip: Downloading 1 format(s): 0+1", 0.0, 0},
        {"[download] Destination: /w/clip.f0.mp4", 0.0, 0},
        // The audio stream is not begun: taken to be as large as the video.
        {"[download]  50.0% of ~ 100.00KiB at 1.00KiB/s ETA 00:50 (frag 5/10)", 0.25, 204800},
        {"[download] /w/clip.f0.mp4.part-Frag6 has already been downloaded", 0.25, 204800},
        // yt-dlp's own percentage may fall back within a stream; ours holds.
        {"[download]  40.0% of ~ 100.00KiB at 1.00KiB/s ETA 00:50 (frag 6/10)", 0.25, 204800},
        {"[download] 100.0% of ~ 100.00KiB at 1.00KiB/s ETA 00:00 (frag 9/10)", 0.5, 204800},
        {"[download] 100% of  100.00KiB in 00:00:10 at 10.00KiB/s", 0.5, 204800},
        {"[download] Destination: /w/clip.f1.m4a", 0.5, 204800},
        {"[download]  10.0% of ~ 20.00KiB at 1.00KiB/s ETA 00:18", 104448.0 / 122880.0, 122880},
        {"[download] 100% of   20.00KiB in 00:00:02 at 10.00KiB/s", 1.0, 122880},
    };
    StreamProgress sp;
    for (auto const& s : steps) {
        SCOPED_TRACE(s.line);
        sp.on_line(s.line);
        if (auto p = parse_progress_line(s.line)) sp.on_progress(*p);
        // Only a stream's last line ends it; a silence before that is a stall.
        if (s.line.find("frag 9/10") != std::string::npos) {
            EXPECT_TRUE(sp.in_stream());
        }
        EXPECT_DOUBLE_EQ(sp.fraction(), s.fraction);
        EXPECT_EQ(sp.total(), s.total);
    }
    // Each stream's first figure is where it started; only what came after it arrived.
    EXPECT_EQ(sp.received(), 51200u + 18432u);
    EXPECT_FALSE(sp.in_stream());
}

TEST(StreamProgress, AResumedRunCountsOnlyWhatArrivesInIt) {
    struct Step {
        std::string line;
        std::uint64_t received;
    };
    std::vector<Step> const steps = {
        {"[info] clip: Downloading 1 format(s): 0+1", 0},
        // The video stream was finished by an earlier run.
        {"[download] /w/clip.f0.mp4 has already been downloaded", 0},
        {"[download] 100% of   50.00MiB", 0},
        {"[download] Destination: /w/clip.f1.m4a", 0},
        // The audio stream resumes at its sixth fragment: 6 MiB were already on disk.
        {"[download]  60.0% of ~ 10.00MiB at 1.00KiB/s ETA 00:50 (frag 6/10)", 0},
        {"[download]  70.0% of ~ 10.00MiB at 1.00KiB/s ETA 00:40 (frag 7/10)", 1048576},
        // An estimate that falls and climbs back brings nothing twice.
        {"[download]  65.0% of ~ 10.00MiB at 1.00KiB/s ETA 00:40 (frag 7/10)", 1048576},
        {"[download]  80.0% of ~ 10.00MiB at 1.00KiB/s ETA 00:20 (frag 8/10)", 2097152},
        {"[download] 100% of   10.00MiB in 00:00:20 at 1.00KiB/s", 4194304},
    };
    StreamProgress sp;
    for (auto const& s : steps) {
        SCOPED_TRACE(s.line);
        sp.on_line(s.line);
        if (auto p = parse_progress_line(s.line)) sp.on_progress(*p);
        EXPECT_EQ(sp.received(), s.received);
    }
    EXPECT_DOUBLE_EQ(sp.fraction(), 1.0);
}

TEST(OutputNames, CaptureRules) {
    struct Row {
        std::string line;
        std::optional<std::string> name;
    };
    Row const rows[] = {
        {"[download] Destination: C:\\Users\\me\\Videos\\Clip.f137.mp4", "Clip.f137.mp4"},
        {"[download] Destination: /tmp/vexp/out/manifest.f0.mp4", "manifest.f0.mp4"},
        {"[Merger] Merging formats into \"C:\\Users\\me\\Videos\\Clip.mp4\"", "Clip.mp4"},
        {"[Merger] Merging formats into \"/tmp/vexp/out/manifest.mp4\"", "manifest.mp4"},
        {"[Merger] Merging formats into \"/tmp/no-closing-quote.mp4", std::nullopt},
        {"[download] C:\\Users\\me\\Videos\\Clip.mp4 has already been downloaded", "Clip.mp4"},
        {"[download] /tmp/vexp/out/manifest.mp4 has already been downloaded", "manifest.mp4"},
        {"[download] has already been downloaded", std::nullopt},
        {"[info] Writing '%(filepath)s' to: /run/x/out.txt", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(captured_output_name(r.line), r.name);
    }
    EXPECT_TRUE(is_merger_line("[Merger] Merging formats into \"a.mp4\""));
    EXPECT_FALSE(is_merger_line("[download] 100% of 1B"));
}

TEST(OutputNames, FileNameFromOutput) {
    struct Row {
        std::string in;
        std::string want;
    };
    Row const rows[] = {
        {"/a/b/c.mp4", "c.mp4"},
        {"C:\\x\\y.webm", "y.webm"},
        {" /a/b.mp4\"\"", "b.mp4"},
        {"/a/b/", "b"},
        {"/a/..", "/a/.."},
        {"/a/.", "/a/."},
        {"/", "/"},
        {"\"quoted\"", "\"quoted"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(file_name_from_output(r.in), r.want);
    }
    EXPECT_TRUE(has_format_part("Clip.f137.mp4"));
    EXPECT_TRUE(has_format_part("manifest.f0.m4a"));
    EXPECT_FALSE(has_format_part("Clip.mp4"));
    EXPECT_FALSE(has_format_part("Clip.fx.mp4"));
}

TEST(RunLog, MasksSecretsInTheCommandLine) {
    std::vector<std::string> args = {"-f",           "best",
                                     "--proxy",      "http://alice:s3cret@127.0.0.1:8080",
                                     "--add-header", "Cookie:SID=abc; HSID=def",
                                     "--add-header", "authorization:Bearer xyz",
                                     "--add-header", "Proxy-Authorization:Basic q",
                                     "--add-header", "Referer:https://a/?token=keep",
                                     "--",           "https://v/"};
    auto line = tools::masked_command_line("/data/bin/yt-dlp/yt-dlp_linux", args);
    EXPECT_EQ(line,
              "\"/data/bin/yt-dlp/yt-dlp_linux\" \"-f\" \"best\" \"--proxy\" \"http://***@127.0.0.1:8080\" "
              "\"--add-header\" \"Cookie:***\" \"--add-header\" \"authorization:***\" \"--add-header\" "
              "\"Proxy-Authorization:***\" \"--add-header\" \"Referer:https://a/?token=keep\" \"--\" \"https://v/\"");
    EXPECT_EQ(tools::mask_proxy_url("socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080");
    // The whole user information, whatever an unescaped password holds.
    for (auto url : {"http://u:a/b?c#d@h:1", "http://u:p@q@h:1", "http://u@h:1", "http://u:a%2Fb@h:1"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(tools::mask_proxy_url(url), "http://***@h:1");
    }
}

TEST(RunLog, WritesWholeLinesAndSurvivesAnUnwritableFolder) {
    test::Sandbox sandbox;
    auto log = tools::open_ytdlp_log(sandbox.data_dir());
    tools::append_ytdlp_log(*log, "[#1] OUT: a");
    log->append("[#1] ERR: b");
    tools::append_run_log(sandbox.data_dir(), "[内核] c");
    EXPECT_EQ(sandbox.read(tools::run_log_path(sandbox.data_dir())), "[#1] OUT: a\n[#1] ERR: b\n[内核] c\n");

    // "logs" is a file here: the folder cannot be made, lines are dropped without harm.
    auto other = sandbox.make_dir("other");
    sandbox.write(other / "logs", "not a folder");
    auto lost = tools::open_ytdlp_log(other);
    lost->append("dropped");
    tools::append_run_log(other, "dropped too");
    EXPECT_EQ(sandbox.read(other / "logs"), "not a folder");
}

TEST(YtdlpCommand, SecretsGoToAPrivateConfigFile) {
    test::Sandbox sandbox;
    YtdlpCommand c;
    c.add_all({"-f", "best"});
    c.add_proxy("http://alice:it's@127.0.0.1:8080");
    c.add_header("Cookie", "SID=a b; X='q'#z");
    c.add_header("Referer", "https://r/");
    c.add_all({"--", "-starts-with-dash"});
    auto prepared = prepare_command(c);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->config);
    auto const& argv = prepared->argv;
    std::vector<std::string> want = {"-f",
                                     "best",
                                     "--config-locations",
                                     prepared->config->string(),
                                     "--add-header",
                                     "Referer:https://r/",
                                     "--",
                                     "-starts-with-dash"};
    EXPECT_EQ(argv, want);
    for (auto const& a : argv) {
        EXPECT_EQ(a.find("alice"), std::string::npos);
        EXPECT_EQ(a.find("SID"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(prepared->config->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(
        sandbox.read(*prepared->config),
        "'--proxy' 'http://alice:it'\"'\"'s@127.0.0.1:8080'\n'--add-header' 'Cookie:SID=a b; X='\"'\"'q'\"'\"'#z'\n");
    auto path = *prepared->config;
    { auto gone = std::move(*prepared); }
    EXPECT_FALSE(std::filesystem::exists(path));

    // A password with "/", "?" or "#" still counts as a credential and stays out of argv.
    for (auto proxy : {"http://u:pa/ss@127.0.0.1:1", "http://u:pa?ss@127.0.0.1:1", "socks5://u:pa#ss@127.0.0.1:1"}) {
        SCOPED_TRACE(proxy);
        YtdlpCommand pc;
        pc.add_proxy(proxy);
        auto pp = prepare_command(pc);
        ASSERT_TRUE(pp) << pp.error();
        EXPECT_TRUE(pp->config);
        for (auto const& a : pp->argv) EXPECT_EQ(a.find("pa"), std::string::npos) << a;
    }

    YtdlpCommand plain;
    plain.add_proxy("http://127.0.0.1:8080");
    plain.add_header("User-Agent", "x");
    auto p2 = prepare_command(plain);
    ASSERT_TRUE(p2);
    EXPECT_FALSE(p2->config);
    EXPECT_EQ(p2->argv, (std::vector<std::string>{"--proxy", "http://127.0.0.1:8080", "--add-header", "User-Agent:x"}));

    EXPECT_FALSE(header_passable("X-A", "a\r\nInjected: 1"));
    EXPECT_FALSE(header_passable("Bad:Name", "v"));
    EXPECT_FALSE(header_passable("", "v"));
    EXPECT_TRUE(header_passable("X-A", "v: with colon"));
}

}  // namespace
}  // namespace vld::video
