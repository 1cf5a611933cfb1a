// The video and tools commands that run as tasks, wired to their back ends without running a tool.
#include <filesystem>

#include "core/tools/tool_env.h"
#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

class VideoCommandsTest : public CommandTest {
protected:
    // Writes shell stubs that exit 0 at once, under the same data_dir that give_tool_env puts in
    // the ToolEnv; the two paths must stay in step.
    void install_fake_tools() {
        auto bin = sandbox.data_dir() / "bin";
        for (auto rel : {"yt-dlp/yt-dlp_linux", "ffmpeg", "ffprobe", "deno"})
            sandbox.write(bin / rel, "#!/bin/sh\nexit 0\n");
    }
    void give_tool_env() {
        auto env = std::make_shared<tools::ToolEnv>();
        env->data_dir = sandbox.data_dir();
        // Nothing may leave the machine: a closed loopback port and no mirrors.
        env->github_base = "http://127.0.0.1:1";
        state.tool_env = env;
    }
};

TEST_F(VideoCommandsTest, ProbeWithoutToolsRejectsWithoutRunningAnything) {
    EXPECT_EQ(rejected("ytdlp_probe", R"({"url": "https://vimeo.com/1", "headers": {"Referer": "x"}})"),
              "需要先升级解析内核（yt-dlp / ffmpeg）");
    // Null headers get the same answer as an object, so they pass argument parsing and reach the
    // tools check.
    EXPECT_EQ(rejected("ytdlp_probe", R"({"url": "https://vimeo.com/1", "headers": null})"),
              "需要先升级解析内核（yt-dlp / ffmpeg）");
    // The tools message does not contain "url", so finding it here shows that the missing argument
    // is refused before the tools are looked at.
    auto text = rejected("ytdlp_probe", R"({"headers": {}})");
    EXPECT_NE(text.find("url"), std::string::npos) << text;
}

TEST_F(VideoCommandsTest, InstallWithEverythingPresentOnlyReportsProgress) {
    // Must run before give_tool_env, while state.tool_env has not been set by this test.
    EXPECT_NE(rejected("kernel_install").find("ToolEnv"), std::string::npos);
    give_tool_env();
    install_fake_tools();
    EXPECT_EQ(ok("kernel_install"), nullptr);
    auto progress = app->events_named("kernel:progress");
    // Exactly two events, so any extra progress report fails here. The scale ends at 100, which
    // makes the opening 1.0 one percent, not completion.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].payload.at("pct"), 1.0);
    EXPECT_EQ(progress[1].payload.at("pct"), 100.0);
    EXPECT_EQ(progress[1].payload.at("message"), "内核已就绪");
    EXPECT_EQ(ok("kernel_ready"), true);
}

}  // namespace
}  // namespace vld::test
