#pragma once
// The user's system-wide proxy, read afresh at each call: the proxy variables of the environment
// (https_proxy, http_proxy, all_proxy), else GNOME's manual proxy settings.
#include <optional>
#include <string>

namespace vld::platform {

// The proxy in the form of a per-scheme proxy list: entries "name=address" joined by ";" with the
// names "https", "http" and "socks" (an entry named "http" may come twice; the first one counts),
// an address being "host:port" or a whole proxy URL. None when no proxy is set, or when the desktop
// uses an automatic configuration (a PAC script is not run).
std::optional<std::string> system_proxy_server();

}  // namespace vld::platform
