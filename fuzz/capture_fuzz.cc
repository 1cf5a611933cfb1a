// Capture bodies as the endpoint and the links hand them in: the repeat filter, the cookie files,
// the windows and the list for the main window. Tools are present, so video links reach the
// quality-window path; there is no task manager, so nothing starts a download.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>

#include "core/base/clock.h"
#include "core/tools/tool_paths.h"
#include "fuzz/fuzz_support.h"
#include "host/bridge/capture.h"
#include "tests/support/fake_app_handle.h"

namespace {

// Ten seconds pass between inputs, so the repeat filter never hides a link and the hour-old
// cookie files and table entries are swept as they would be in a long run.
class SteppingClock : public vld::Clock {
public:
    std::uint64_t unix_ms() const override { return base_unix_ + step_.load() * 10000; }
    std::chrono::steady_clock::time_point steady() const override {
        return base_steady_ + std::chrono::seconds(10 * step_.load());
    }
    void step() { ++step_; }

private:
    std::uint64_t const base_unix_ = vld::now_unix_ms();
    std::chrono::steady_clock::time_point const base_steady_ = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> step_{0};
};

void check_cookie_text(std::string const& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.front() != '#') {
            if (std::count(line.begin(), line.end(), '\t') != 6)
                vld::fuzz::finding("a cookie line without 7 fields", line);
            if (line.find('\r') != std::string_view::npos) vld::fuzz::finding("a cookie line holds a CR", line);
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static SteppingClock clock;
    static auto const data_dir = [] {
        auto d = vld::fuzz::fresh_dir("data");
        auto bin = vld::tools::bin_dir(d);
        std::filesystem::create_directories(bin);
        vld::fuzz::write_bytes(bin / "yt-dlp_linux", "");
        vld::fuzz::write_bytes(bin / "ffmpeg", "");
        return d;
    }();
    clock.step();

    FuzzedDataProvider in(data, size);
    bool ask_quality = in.ConsumeBool();
    auto source =
        in.ConsumeBool() ? vld::host::bridge::CaptureSource::link : vld::host::bridge::CaptureSource::extension;
    auto doc = vld::read_json(in.ConsumeRemainingBytesAsString());
    if (!doc) return 0;
    vld::json const& body = doc->value;

    if (body.is_object() && body.contains("items") && body["items"].is_array())
        for (auto const& item : body["items"])
            if (item.is_object() && item.contains("cookies"))
                if (auto text = vld::host::bridge::cookie_file_text(item["cookies"])) check_cookie_text(*text);

    vld::host::HostState state;
    state.app = std::make_shared<vld::test::FakeAppHandle>();
    state.prefills = std::make_shared<vld::host::PrefillStore>();
    state.settings = std::make_shared<vld::host::SettingsCell>();
    state.settings->value.ask_video_quality = ask_quality;
    state.data_dir = data_dir;
    vld::host::bridge::CaptureEnv env;
    env.clock = &clock;
    env.start_prefetch = [](std::weak_ptr<vld::video::ProbeChannel> ch, vld::video::ProbeInput) {
        if (auto c = ch.lock()) c->close();
    };
    vld::host::bridge::handle_capture(body, source, state, env);
    return 0;
}
