// The capture intake behind the real endpoint, and the probe that it starts in advance on the runtime.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/files.h"
#include "core/video/link_rules.h"
#include "core/video/probe_prefetch.h"
#include "core/video/ytdlp_probe.h"
#include "host/bridge/capture.h"
#include "host/bridge/sniff_server.h"
#include "tests/host/bridge/raw_http.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/sandbox.h"

namespace vld::host::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string send_request(std::uint16_t port, std::string const& bytes) { return test::send_raw_request(port, bytes); }

class IntakeTest : public test::SandboxTest {
protected:
    IntakeTest() {
        app = std::make_shared<test::FakeAppHandle>();
        runtime = std::make_shared<Runtime>(2, 4);
        mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        state.mgr = mgr;
        state.settings = std::make_shared<SettingsCell>();
        state.settings->value.default_dir = sandbox.downloads().string();
        state.prefills = std::make_shared<PrefillStore>();
        state.app = app;
        state.runtime = runtime;
        state.data_dir = sandbox.data_dir();
        state.on_top_hold = 10ms;
    }
    ~IntakeTest() override { runtime->stop(); }

    std::shared_ptr<test::FakeAppHandle> app;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<manager::Manager> mgr;
    HostState state;
};

TEST_F(IntakeTest, APostToTheEndpointReachesTheIntake) {
    SniffServerOptions opts;
    opts.port = 0;
    auto server = SniffServer::bind(opts, capture_handler(state, CaptureSource::extension));
    ASSERT_TRUE(server.ok()) << server.error();
    auto port = (*server)->port();
    std::thread serving([s = server->get()] { s->serve(); });

    std::string body = R"({"items":[{"url":"https://files.example.com/e2e.bin","filename":"e2e.bin"}]})";
    auto answer = send_request(port, "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nOrigin: chrome-extension://abcdef\r\nContent-Type: application/json\r\n"
                                         "Content-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    (*server)->stop();
    serving.join();

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":true}")) << answer;
    auto built = app->built();
    ASSERT_EQ(built.size(), 1u);
    auto prefill = state.prefills->take(built[0].label);
    ASSERT_TRUE(prefill);
    EXPECT_EQ((*prefill)["url"], "https://files.example.com/e2e.bin");
    EXPECT_EQ((*prefill)["dir"], sandbox.downloads().string());
}

TEST_F(IntakeTest, ABurstOfFortyCapturesKeepsTheLiveWindowsBounded) {
    app->add_window("main");
    SniffServerOptions opts;
    opts.port = 0;
    auto server = SniffServer::bind(opts, capture_handler(state, CaptureSource::extension));
    ASSERT_TRUE(server.ok()) << server.error();
    auto port = (*server)->port();
    std::thread serving([s = server->get()] { s->serve(); });

    // Ten at a time, four each: more at once than the endpoint serves would be turned away.
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int t = 0; t < 10; ++t)
        senders.emplace_back([&, t] {
            for (int i = t * 4; i < t * 4 + 4; ++i) {
                std::string body = R"({"url":"https://files.example.com/flood/)" + std::to_string(i) + R"(.bin"})";
                auto answer =
                    send_request(port, "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                if (answer.starts_with("HTTP/1.1 200")) ++answered;
            }
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 40);

    // Every link arrives once: in one of the eight windows or in a list for the main window.
    auto handed_over = [&] {
        std::size_t n = 0;
        for (auto const& e : app->events_named("sniff:incoming")) n += e.payload["items"].size();
        return n;
    };
    EXPECT_TRUE(test::wait_until([&] { return app->built().size() + handed_over() == 40; }));
    EXPECT_EQ(app->built().size(), CaptureWindows::kLimit);
    (*server)->stop();
    serving.join();
}

TEST_F(IntakeTest, TheProbeStartedInAdvanceRunsOnTheRuntimeAndLeavesItsResult) {
    // A stand-in yt-dlp that notes its arguments and fails the way a real one does.
    auto bin = sandbox.data_dir() / "bin";
    auto args_file = sandbox.root() / "args.txt";
    sandbox.write(bin / "yt-dlp_linux", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                                            "'\necho 'ERROR: no such video' >&2\nexit 1\n");
    fs::permissions(bin / "yt-dlp_linux", fs::perms::owner_all);
    sandbox.write(bin / "ffmpeg", "");

    std::string const link = "https://www.youtube.com/watch?v=prefetch1";
    handle_capture(json{{"url", link}}, CaptureSource::extension, state);
    EXPECT_TRUE(app->spec("quality"));
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto args = files::read_file(args_file);
            return args && args->find(link) != std::string::npos;
        },
        20s));

    auto entry = video::prefetched_probes().take(video::normalize_video_url(link));
    ASSERT_TRUE(entry);
    auto channel = entry->channel;
    auto got = std::async(std::launch::async, [channel] { return channel->wait(); });
    if (got.wait_for(20s) != std::future_status::ready) {
        channel->close();
        FAIL() << "the probe left no result";
    }
    auto value = got.get();
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->ok());
}

}  // namespace
}  // namespace vld::host::bridge
