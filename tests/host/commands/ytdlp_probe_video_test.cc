// ytdlp_probe as the quality window calls it, with Debian's real yt-dlp probing a clip that ffmpeg
// makes at test time and the loopback fixture server serves.
#include <cstdlib>
#include <filesystem>

#include "tests/host/commands/command_fixture.h"
#include "tests/support/fixture_server.h"

namespace vld::test {
namespace {

class YtdlpProbeVideoTest : public CommandTest {
protected:
    FixtureServer server;
};

TEST_F(YtdlpProbeVideoTest, ProbeAnswersTheDescription) {
    auto clip = sandbox.root() / "clip.mp4";
    auto cmd = "ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p -y '" +
               clip.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server.add("/media/clip.mp4", sandbox.read(clip), "video/mp4");

    auto bin = sandbox.data_dir() / "bin";
    std::filesystem::create_directories(bin / "yt-dlp");
    std::filesystem::create_symlink("/usr/bin/yt-dlp", bin / "yt-dlp" / "yt-dlp_linux");
    std::filesystem::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");

    auto info =
        ok("ytdlp_probe", R"({"url": ")" + server.url("/media/clip.mp4") + R"(", "headers": {"X-Probe": "1"}})");
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_EQ(info.at("ext"), "mp4");
    EXPECT_EQ(info.at("isLive"), false);
    EXPECT_TRUE(info.at("webpage_url").is_string());
    ASSERT_TRUE(info.at("formats").is_array());
    EXPECT_FALSE(info.at("formats").empty());
    EXPECT_GT(server.count("/media/clip.mp4"), 0u);

    // A link the server does not have: yt-dlp's own failure, passed on.
    auto text = rejected("ytdlp_probe", R"({"url": ")" + server.url("/media/none.mp4") + R"("})");
    EXPECT_TRUE(text.starts_with("解析失败（")) << text;
}

}  // namespace
}  // namespace vld::test
