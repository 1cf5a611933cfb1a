#include "host/app/shell/desktop_app_handle.h"

namespace vld::host {

desktop::WindowOptions to_window_options(WindowSpec const& spec) {
    desktop::WindowOptions o;
    o.label = spec.label;
    o.page = spec.page;
    o.title = spec.title;
    o.width = spec.width;
    o.height = spec.height;
    o.min_size = spec.min_size;
    o.resizable = spec.resizable;
    o.minimizable = spec.minimizable;
    o.maximizable = spec.maximizable;
    o.decorations = spec.decorations;
    o.centered = spec.centered;
    o.visible = spec.visible;
    return o;
}

void DesktopAppHandle::emit(std::string_view event, json const& payload) { app_.emit(event, dump_compact(payload)); }

bool DesktopAppHandle::has_window(std::string_view label) const { return app_.has_window(label); }

Status DesktopAppHandle::build_window(WindowSpec const& spec) { return app_.build_window(to_window_options(spec)); }

std::optional<std::string> DesktopAppHandle::pick_open_file(std::string const& title,
                                                            std::vector<FileFilter> const& filters) {
    std::vector<desktop::FileFilter> f;
    for (auto const& x : filters) f.push_back({x.name, x.patterns});
    return app_.pick_open_file(title, f);
}

}  // namespace vld::host
