#pragma once
// The capture intake: links sent from the browser (the extension's endpoint, or a `velodra://` link)
// are filtered for repeats, their cookies written as Netscape files for yt-dlp, and then opened in a
// window, started as a video download, or handed to the main window as a list.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/video/probe_prefetch.h"
#include "host/commands/host_state.h"

namespace vld::host::bridge {

// Links accepted a moment ago, per link text. Process-wide; one mutex, held only inside admit.
class RecentCaptures {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kQuietFor{8};

    // Drops entries 8 s old or older, then takes the urls in order: true for each one that was not
    // there (it is entered with now), false for one that was (its entry keeps its time).
    std::vector<bool> admit(std::vector<std::string> const& urls, TimePoint now);

private:
    std::mutex m_;
    std::map<std::string, TimePoint> entries_;
};
RecentCaptures& recent_captures();

// The Netscape cookie file for a capture's "cookies" array; none when no cookie makes a line.
// A cookie without a name or domain, or with a TAB, CR or LF in any field, is left out.
std::optional<std::string> cookie_file_text(json const& cookies);

// Where a capture came from. Any web page can open a `velodra://` link, so what a link carries is
// taken as the page's word, not the user's: its cookies serve its own link and are never saved as the
// user's login, and every item waits in a window for the user before anything downloads.
enum class CaptureSource {
    extension,  // the browser extension, through the loopback endpoint
    link,       // a `velodra://` link
};

// Items that find every capture window taken are gathered until none has come for kHeldGather (at
// most kHeldLongest) and go to the main window as one list; a lone one looks for a free window
// again every kHeldRecheck.
inline constexpr std::chrono::milliseconds kHeldGather{300};
inline constexpr std::chrono::milliseconds kHeldLongest{3000};
inline constexpr std::chrono::milliseconds kHeldRecheck{1000};

// What handle_capture takes from around it besides the managed state; tests set their own.
struct CaptureEnv {
    Clock const* clock = nullptr;  // the system clock when none
    // Starts a probe in advance for the quality window; by default a blocking job on the runtime.
    std::function<void(std::weak_ptr<video::ProbeChannel>, video::ProbeInput)> start_prefetch;
};

// Runs on the caller's thread and returns when the capture's work is done; reports nothing.
// Safe to call from several threads at once.
void handle_capture(json const& body, CaptureSource source, HostState const& state, CaptureEnv const& env = {});

// handle_capture bound to the state, for the endpoint or for the URL-scheme links.
std::function<void(json const&)> capture_handler(HostState state, CaptureSource source);

}  // namespace vld::host::bridge
