#pragma once
// The windows that the back end opens, their start data, and bringing a window to the front.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "host/services/app_handle.h"
#include "host/services/prefill_store.h"
#include "host/services/runtime.h"

namespace vld::host {

inline constexpr std::string_view kAppVersion = "5.0.2";
inline constexpr std::string_view kProductName = "Velodra";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQualityLabel = "quality";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kNewDownloadPrefix = "newdownload-";
inline constexpr std::string_view kProgressPrefix = "progress-";
inline constexpr std::string_view kDialogPrefix = "dialog-";

// What the openers need of the running application.
struct WindowHost {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<PrefillStore> prefills;
    std::shared_ptr<Runtime> runtime;
    // How long a presented window stays on top before it behaves normally again.
    std::chrono::milliseconds on_top_hold{600};
    Clock const* clock = nullptr;  // the system clock when none
};

// The windows that captured links open, bounded: each window carries a web process of its own, so
// a burst of captures must not open one per link. A window holds its place from the moment it is
// asked for until it is gone; items that find no place are held here for the main window.
class CaptureWindows {
public:
    static constexpr std::size_t kLimit = 8;
    // What a held item becomes: one entry of a "sniff:incoming" list, or its own window later.
    struct Held {
        json captured;
        json prefill;
    };

    explicit CaptureWindows(std::size_t limit = kLimit) : limit_(limit) {}

    // Frees the places of windows that are gone, then takes one for the label unless all are taken.
    // The desktop answers from its main loop, so it is asked outside the lock and never from there.
    bool reserve(AppHandle const& app, std::string const& label);
    // After the build: the window keeps its place while it is open; a failed build frees it.
    void settle(std::string const& label, bool built);
    // Adds an item; true when no look at the held items is due yet, so the caller arranges one.
    bool hold(Held item);
    // Takes every held item once none has come for `quiet`, or the first has waited `longest`, so a
    // burst goes out as one list; none while they are still coming (a look stays due).
    std::optional<std::vector<Held>> take_held(std::chrono::milliseconds quiet, std::chrono::milliseconds longest);

private:
    using Instant = std::chrono::steady_clock::time_point;
    std::size_t const limit_;
    std::mutex m_;
    std::set<std::string> asked_;  // guarded by m_; asked for, not built yet
    std::set<std::string> open_;   // guarded by m_
    std::vector<Held> held_;       // guarded by m_
    Instant first_held_{};         // guarded by m_
    Instant last_held_{};          // guarded by m_
    bool look_due_ = false;        // guarded by m_
};

std::string progress_label(std::uint64_t task_id);
std::string dialog_label(std::string_view kind);

// The build specs of the window table.
WindowSpec new_download_spec(std::string label);
WindowSpec quality_spec();
WindowSpec progress_spec(std::uint64_t task_id);
WindowSpec settings_spec();
WindowSpec dialog_spec(std::string_view kind);

void store_prefill(PrefillStore& store, std::string const& label, json value);

// Restore, show, focus, on top; the on-top state is released after the hold on the runtime.
// Failures of each step are the desktop's business and are not reported.
void present_window(WindowHost const& host, std::string_view label);
void show_main_window(WindowHost const& host);

// Each returns the host's description of a failed window build.
Status open_new_download_window(WindowHost const& host, json prefill);
Status open_quality_window(WindowHost const& host, json prefill);
Status open_progress_window(WindowHost const& host, std::uint64_t task_id, json snapshot);
Status open_dialog_window(WindowHost const& host, std::string_view kind, json data);
Status open_settings_window(WindowHost const& host);

// The same openers for a captured item, within the bound: none when no place is free (then nothing
// is stored or built), else the opener's result.
std::optional<Status> open_new_download_window(WindowHost const& host, CaptureWindows& bound, json const& prefill);
std::optional<Status> open_progress_window(WindowHost const& host, CaptureWindows& bound, std::uint64_t task_id,
                                           json snapshot);

}  // namespace vld::host
