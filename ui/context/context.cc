#include "ui/context/context.h"

#include <algorithm>

#include "core/base/fatal.h"
#include "core/base/text.h"

namespace vld::ui {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool numeric_part(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool dotted_idents(std::string_view s, bool forbid_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        if (forbid_leading_zero && all_digits(id) && !numeric_part(id)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!dotted_idents(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!dotted_idents(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if ((i < 2) == (dot == std::string_view::npos) || !numeric_part(part)) return std::nullopt;
        auto n = text::parse_u64(part);
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one back-track point: linear enough for labels.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] != '*' && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool AccessRules::window_may(std::string_view label, std::string_view operation) const {
    bool window = std::any_of(window_patterns.begin(), window_patterns.end(),
                              [&](std::string const& p) { return glob_match(p, label); });
    return window && std::find(operations.begin(), operations.end(), operation) != operations.end();
}

bool AccessRules::opener_allows(std::string_view url) const {
    return std::any_of(opener_patterns.begin(), opener_patterns.end(),
                       [&](std::string const& p) { return glob_match(p, url); });
}

AppContext build_context(AssetTable assets) {
    Identity id;
    id.product_name = "Velodra";
    id.version_text = "5.0.2";
    auto version = parse_semver(id.version_text);
    if (!version) fatal("the application version does not parse");
    id.version = *version;
    id.identifier = "com.corvane.velodra";
    id.description = "Velodra 多线程下载器";
    id.package_name = "velodra";
    id.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                       "icons/icon.ico"};

    MainWindowConfig main;
    main.label = "main";
    main.page = "renderer/index.html";
    main.title = id.product_name + "  ·  （" VLD_WEB_DOMAIN "）";
    main.width = 980;
    main.height = 640;
    main.min_width = 760;
    main.min_height = 520;

    AccessRules access;
    access.window_patterns = {"main", "quality", "settings", "newdownload-*", "progress-*", "dialog-*"};
    // The host operations that this host offers its pages, all granted to the windows above: window
    // control and queries, the application's version, events, message and question boxes, and the
    // opener for web, mail and telephone addresses.
    access.operations = {"window.close",          "window.minimize", "window.toggle_maximize", "window.is_maximized",
                         "window.start_dragging", "app.version",     "event.listen",           "dialog.message",
                         "dialog.confirm",        "opener.open"};
    access.opener_patterns = {"http://*", "https://*", "mailto:*", "tel:*"};

    AppContext ctx{std::move(id), std::move(main), std::move(access), std::nullopt, std::move(assets), {}};
    if (kDefaultIconPngSize > 0)
        ctx.default_icon_png = std::string(reinterpret_cast<char const*>(kDefaultIconPng), kDefaultIconPngSize);
    return ctx;
}

}  // namespace vld::ui
