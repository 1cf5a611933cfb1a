/*
 * Holds the two methods kept out of line; emit turns its payload into compact JSON text.
 */
#include "host/app/shell/desktop_app_handle.h"

namespace vld::host {

void DesktopAppHandle::emit(std::string_view event, json const& payload) { app_.emit(event, dump_compact(payload)); }

bool DesktopAppHandle::has_window(std::string_view label) const { return app_.has_window(label); }

}  // namespace vld::host
