#include "host/services/windows.h"

#include <utility>

namespace vld::host {

namespace {

std::uint64_t now_ms(WindowHost const& host) { return host.clock ? host.clock->unix_ms() : now_unix_ms(); }

// Builds the window and presents it; the start data is already in the store.
Status build_and_present(WindowHost const& host, WindowSpec const& spec) {
    auto built = host.app->build_window(spec);
    if (!built) return built;
    present_window(host, spec.label);
    return ok_status();
}

}  // namespace

bool CaptureWindows::reserve(AppHandle const& app, std::string const& label) {
    std::vector<std::string> shown;
    {
        std::lock_guard lock(m_);
        shown.assign(open_.begin(), open_.end());
    }
    std::vector<std::string> gone;
    for (auto const& l : shown)
        if (!app.has_window(l)) gone.push_back(l);
    std::lock_guard lock(m_);
    for (auto const& l : gone) open_.erase(l);
    if (asked_.size() + open_.size() >= limit_) return false;
    asked_.insert(label);
    return true;
}

void CaptureWindows::settle(std::string const& label, bool built) {
    std::lock_guard lock(m_);
    asked_.erase(label);
    if (built) open_.insert(label);
}

bool CaptureWindows::hold(Held item) {
    std::lock_guard lock(m_);
    last_held_ = std::chrono::steady_clock::now();
    if (held_.empty()) first_held_ = last_held_;
    held_.push_back(std::move(item));
    bool arrange = !look_due_;
    look_due_ = true;
    return arrange;
}

std::optional<std::vector<CaptureWindows::Held>> CaptureWindows::take_held(std::chrono::milliseconds quiet,
                                                                           std::chrono::milliseconds longest) {
    std::lock_guard lock(m_);
    auto now = std::chrono::steady_clock::now();
    if (!held_.empty() && now - last_held_ < quiet && now - first_held_ < longest) return std::nullopt;
    look_due_ = false;
    return std::exchange(held_, {});
}

std::string progress_label(std::uint64_t task_id) { return std::string(kProgressPrefix) + std::to_string(task_id); }

std::string dialog_label(std::string_view kind) { return std::string(kDialogPrefix) + std::string(kind); }

WindowSpec new_download_spec(std::string label) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = "renderer/newdownload.html";
    s.title = "下载文件信息";
    s.width = 600;
    s.height = 540;
    return s;
}

WindowSpec quality_spec() {
    WindowSpec s;
    s.label = std::string(kQualityLabel);
    s.page = "renderer/quality.html";
    s.title = "选择视频质量";
    s.width = 560;
    s.height = 560;
    s.min_size = {460, 420};
    return s;
}

WindowSpec progress_spec(std::uint64_t task_id) {
    WindowSpec s;
    s.label = progress_label(task_id);
    s.page = "renderer/progress.html";
    s.title = std::string(kProductName);
    s.width = 700;
    s.height = 540;
    s.min_size = {600, 420};
    return s;
}

WindowSpec settings_spec() {
    WindowSpec s;
    s.label = std::string(kSettingsLabel);
    s.page = "renderer/settings.html";
    s.title = "选项";
    s.width = 560;
    s.height = 660;
    return s;
}

WindowSpec dialog_spec(std::string_view kind) {
    WindowSpec s;
    s.label = dialog_label(kind);
    s.page = "renderer/dialog.html";
    s.width = 460;
    if (kind == "about") {
        s.title = "关于 Velodra";
        s.height = 400;
    } else if (kind == "core") {
        s.title = "更新解析内核";
        s.height = 300;
    } else {
        s.title = std::string(kProductName);
        s.height = 360;
    }
    s.resizable = false;
    s.minimizable = false;
    s.maximizable = false;
    return s;
}

void store_prefill(PrefillStore& store, std::string const& label, json value) { store.store(label, std::move(value)); }

void present_window(WindowHost const& host, std::string_view label) {
    auto& app = *host.app;
    app.unminimize_window(label);
    app.show_window(label);
    app.focus_window(label);
    // Without a runtime nothing could take the window off the top again, so it is not put there.
    if (!host.runtime) return;
    app.set_always_on_top(label, true);
    host.runtime->after(host.on_top_hold,
                        [app = host.app, label = std::string(label)] { app->set_always_on_top(label, false); });
}

void show_main_window(WindowHost const& host) {
    if (host.app->has_window(kMainLabel)) present_window(host, kMainLabel);
}

Status open_new_download_window(WindowHost const& host, json prefill) {
    auto label = std::string(kNewDownloadPrefix) + std::to_string(host.prefills->next_label_ms(now_ms(host)));
    store_prefill(*host.prefills, label, std::move(prefill));
    return build_and_present(host, new_download_spec(label));
}

std::optional<Status> open_new_download_window(WindowHost const& host, CaptureWindows& bound, json const& prefill) {
    auto label = std::string(kNewDownloadPrefix) + std::to_string(host.prefills->next_label_ms(now_ms(host)));
    if (!bound.reserve(*host.app, label)) return std::nullopt;
    store_prefill(*host.prefills, label, prefill);
    auto st = build_and_present(host, new_download_spec(label));
    bound.settle(label, st.ok());
    return st;
}

std::optional<Status> open_progress_window(WindowHost const& host, CaptureWindows& bound, std::uint64_t task_id,
                                           json snapshot) {
    auto label = progress_label(task_id);
    if (host.app->has_window(label)) return open_progress_window(host, task_id, std::move(snapshot));
    if (!bound.reserve(*host.app, label)) return std::nullopt;
    auto st = open_progress_window(host, task_id, std::move(snapshot));
    bound.settle(label, st.ok());
    return st;
}

Status open_quality_window(WindowHost const& host, json prefill) {
    if (host.app->has_window(kQualityLabel)) {
        host.app->emit("quality:load", prefill);
        present_window(host, kQualityLabel);
        return ok_status();
    }
    store_prefill(*host.prefills, std::string(kQualityLabel), std::move(prefill));
    return build_and_present(host, quality_spec());
}

Status open_progress_window(WindowHost const& host, std::uint64_t task_id, json snapshot) {
    auto label = progress_label(task_id);
    if (host.app->has_window(label)) {
        present_window(host, label);
        return ok_status();
    }
    store_prefill(*host.prefills, label, json{{"snap", std::move(snapshot)}, {"taskId", task_id}});
    return build_and_present(host, progress_spec(task_id));
}

Status open_dialog_window(WindowHost const& host, std::string_view kind, json data) {
    auto label = dialog_label(kind);
    if (host.app->has_window(label)) {
        present_window(host, label);
        return ok_status();
    }
    store_prefill(*host.prefills, label, json{{"data", std::move(data)}, {"kind", std::string(kind)}});
    return build_and_present(host, dialog_spec(kind));
}

Status open_settings_window(WindowHost const& host) {
    if (host.app->has_window(kSettingsLabel)) {
        present_window(host, kSettingsLabel);
        return ok_status();
    }
    return build_and_present(host, settings_spec());
}

}  // namespace vld::host
