#pragma once
// The managed state that the commands take from the host, never from a page.
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/manager/manager.h"
#include "core/settings/app_settings.h"
#include "core/tools/tool_env.h"
#include "host/services/app_handle.h"
#include "host/services/prefill_store.h"
#include "host/services/runtime.h"
#include "host/services/windows.h"

namespace vld::host {

// The settings record in its mutex. The settings mutex comes before any lock of the task manager.
struct SettingsCell {
    mutable std::mutex m;
    settings::AppSettings value;

    settings::AppSettings copy() const {
        std::lock_guard lock(m);
        return value;
    }
};

struct HostState {
    std::shared_ptr<manager::Manager> mgr;
    std::shared_ptr<SettingsCell> settings;
    std::shared_ptr<PrefillStore> prefills;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<Runtime> runtime;
    // The data folder: tools, cookie file, settings file.
    std::filesystem::path data_dir;
    // Where the tools come from (release pages, mirrors, offline package); its events default to app.
    std::shared_ptr<tools::ToolEnv const> tool_env;
    // How long a presented window stays on top; tests shorten it.
    std::chrono::milliseconds on_top_hold{600};
    // The bound on the windows that captured links open, shared by every capture.
    std::shared_ptr<CaptureWindows> capture_windows = std::make_shared<CaptureWindows>();

    WindowHost window_host() const { return WindowHost{app, prefills, runtime, on_top_hold, nullptr}; }
};

}  // namespace vld::host
