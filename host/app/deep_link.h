#pragma once
// Links that reach the running program: a `velodra://` link on the command line, from a second
// start, or from the system's URL-scheme handler. All of them end in handle_deep_link.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "host/services/windows.h"

namespace vld::host {

// Hands one capture body ({"items": [...]}) to the capture intake; called on a thread of its own.
using CaptureFn = std::function<void(json body)>;

// base64 of RFC 4648, strictly: standard padded, URL-safe padded, URL-safe unpadded, standard
// unpadded, in that order; the first that decodes wins. None when every variant fails.
std::optional<std::string> decode_base64_variants(std::string_view text);

// The query of a URL decoded by the application/x-www-form-urlencoded rules; a repeated name keeps
// its last value.
std::map<std::string, std::string> decode_form(std::string_view query);

// The query part (without "?") of a link when the link parses as a URL; none when it does not.
std::optional<std::string> parse_link_query(std::string_view link);

struct DeepLink {
    // The capture body to hand over, when the link carries one.
    std::optional<json> capture;
};

// What an argument list asks for: none when no argument is a link or the first link does not parse
// (then nothing at all happens); else the capture, if any, and the main window comes forward.
std::optional<DeepLink> read_deep_link(std::vector<std::string> const& args);

// Returns without waiting for the capture, which runs on a new thread.
void handle_deep_link(WindowHost const& host, std::vector<std::string> const& args, CaptureFn const& capture);

// A second start of the program: the main window first, whatever the arguments, then the link.
void on_second_instance(WindowHost const& host, std::vector<std::string> const& args, std::string const& cwd,
                        CaptureFn const& capture);

// The launch arguments' link, after the delay, on the runtime.
void handle_launch_url(WindowHost const& host, std::vector<std::string> args, CaptureFn capture,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(800));

}  // namespace vld::host
