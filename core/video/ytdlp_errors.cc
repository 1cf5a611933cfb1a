/*
 * Sorts yt-dlp's error text by fixed phrases and builds the message shown for it. The is_
 * functions share one search that ignores ASCII case, and probe_error_message asks two of them in
 * a set order before it adds advice to the original text. last_error_line works apart from them
 * and picks one line out of a longer output. The only lasting data are the two advice texts, built
 * on first use.
 */
#include "core/video/ytdlp_errors.h"

#include <initializer_list>

#include "core/base/text.h"

namespace vld::video {
namespace {

// Only the error text is lowered, so a phrase that holds a capital letter would never match.
bool contains_any(std::string_view e, std::initializer_list<std::string_view> phrases) {
    std::string lower = text::to_lower_ascii(e);
    for (auto p : phrases)
        if (text::contains(lower, p)) return true;
    return false;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

}  // namespace

bool is_bot_check_error(std::string_view e) {
    return contains_any(e, {"not a bot", "sign in to confirm", "--cookies-from-browser or --cookies",
                            "or --cookies for the authentication"});
}
bool is_reload_error(std::string_view e) {
    return contains_any(e, {"page needs to be reloaded", "playability status: unplayable"});
}
bool is_stale_kernel_error(std::string_view e) {
    // Wordings of Python's UnboundLocalError, which point to a crash inside yt-dlp and not to an
    // answer from the site.
    return contains_any(e, {"cannot access local variable", "not associated with a value", "unboundlocalerror",
                            "referenced before assignment"});
}
bool is_retryable_youtube_error(std::string_view e) {
    return is_bot_check_error(e) || is_reload_error(e) || is_stale_kernel_error(e);
}

// The advice texts stay whole, one line each, so they can be found as the user sees them.
// clang-format off
std::string const& bot_check_advice() {
    static std::string const text = join_lines({
        "YouTube 拦截了当前网络（提示「请登录以确认你不是机器人」）。这是 YouTube 对代理/VPN 节点 IP 的风控，不是软件故障。",
        "解决方法：",
        "1. 换一个代理节点再试（优先美国、日本、新加坡等人少的节点，避开大量人共用的节点），代理软件建议开「全局」或「TUN」模式；",
        "2. 带上 YouTube 登录状态（最有效）：在 Chrome / Edge 里登录 YouTube 账号，打开任意视频页面，用 VLD 浏览器插件下载一次，软件会自动记住登录状态，之后粘贴链接下载也能用；或在「设置 → 视频 Cookies」里导入 cookies.txt；",
        "3. 菜单「帮助 → 更新解析内核」，升级到最新版解析内核后再试。",
    });
    return text;
}

std::string const& reload_advice() {
    static std::string const text = join_lines({
        "YouTube 拒绝了这次解析（The page needs to be reloaded）。通常是解析内核版本太旧，YouTube 改了规则。",
        "解决方法：",
        "1. 菜单「帮助 → 更新解析内核」，升级到最新版后再试（软件每天也会自动检查更新）；",
        "2. 仍不行请换一个代理节点再试。",
    });
    return text;
}
// clang-format on

std::string probe_error_message(std::string_view e) {
    std::string tail = "\n\n（原始错误：" + std::string(text::trim_unicode(e)) + "）";
    // The bot check comes first, so text that matches both lists gets its advice alone. Other
    // errors, stale kernel ones included, come back unchanged.
    if (is_bot_check_error(e)) return bot_check_advice() + tail;
    if (is_reload_error(e)) return reload_advice() + tail;
    return std::string(e);
}

// For "ERROR: a", "ERROR:", an empty line and "b" the result is "ERROR: b": the second ERROR line
// replaces the first, the empty line is passed over, and "b" completes it.
std::optional<std::string> last_error_line(std::string_view err) {
    std::optional<std::string> found;
    bool bare = false;  // the last ERROR line said nothing
    std::string_view rest = err;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (text::contains(line, "ERROR")) {
            found = std::string(line);
            bare = text::trim_unicode(line) == "ERROR:";
        } else if (bare && !text::trim_unicode(line).empty()) {
            *found = "ERROR: " + std::string(text::trim_unicode(line));
            bare = false;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return found;
}

}  // namespace vld::video
