#pragma once
// The fixed description of the application that the webview host needs before it starts: identity,
// the main window, who may use which host operation, the default icon and the page files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/context/assets.h"

namespace vld::ui {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
};

// Semantic Versioning 2.0.0; none when the text is no version.
std::optional<SemVer> parse_semver(std::string_view text);

struct Identity {
    std::string product_name;
    std::string version_text;
    SemVer version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::vector<std::string> bundle_icons;
};

struct MainWindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool visible = false;
    bool decorations = false;
    bool shadow = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool centered = false;
    bool focus = true;
};

// '*' matches any run of characters, the empty one included; the pattern covers the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

struct AccessRules {
    std::vector<std::string> window_patterns;  // labels the capability applies to
    std::vector<std::string> operations;       // the host operations it grants
    std::vector<std::string> opener_patterns;  // addresses the opener may open

    bool window_may(std::string_view label, std::string_view operation) const;
    bool opener_allows(std::string_view url) const;
};

struct AppContext {
    Identity identity;
    MainWindowConfig main_window;
    AccessRules access;
    std::optional<std::string> default_icon_png;
    AssetTable assets;
    std::vector<std::string> page_scripts;  // the host's global page scripts beyond its own
};

// Fatal when a constant does not hold (a version that does not parse).
AppContext build_context(AssetTable assets);

}  // namespace vld::ui
