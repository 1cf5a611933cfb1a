#pragma once
// Probes started in advance for captured links: the quality window that opens a moment later takes
// the answer instead of probing again.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/video/video_info.h"
#include "core/video/ytdlp_probe.h"

namespace vld::video {

// A one-value channel: empty until the probe ends, then its result; closed without a value when
// the probe ended without leaving one.
class ProbeChannel {
public:
    void publish(Result<VideoInfo> r);
    void close();
    // Blocks until a value arrives or the channel closes; none when it closed empty.
    std::optional<Result<VideoInfo>> wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Result<VideoInfo>> value_;
    bool closed_ = false;
};

class PrefetchedProbes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kUsableFor{120};
    struct Entry {
        std::shared_ptr<ProbeChannel> channel;  // a receiving end
        Clock::time_point created;
    };
    // The capture's side: drops entries 120 s old or older; when the link has no entry left, enters a
    // new one and returns the sending end; none when one is already there.
    std::optional<std::weak_ptr<ProbeChannel>> add_if_absent(std::string const& canonical,
                                                             Clock::time_point now = Clock::now());
    // Takes the link's entry out, whatever its age.
    std::optional<Entry> take(std::string const& canonical);

private:
    std::mutex m_;
    std::map<std::string, Entry> entries_;
};
PrefetchedProbes& prefetched_probes();
inline void init_prefetched_probes() { (void)prefetched_probes(); }

// The prefetch job (blocking): probes and hands the result to whoever still holds a receiving end.
void start_probe_prefetch(std::weak_ptr<ProbeChannel> sender, ProbeInput input, fs::path const& data_dir);

}  // namespace vld::video
