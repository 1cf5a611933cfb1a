#include "core/video/ytdlp_command.h"

#include "core/base/text.h"
#include "core/video/private_files.h"
#include "platform/private_dir.h"

namespace vld::video {
namespace {

// Any "@" after the scheme counts: a user name or password that was not escaped may hold "/", "?" or
// "#", so the end of the authority cannot be trusted.
bool proxy_has_credentials(std::string_view proxy) {
    auto scheme_end = proxy.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    return proxy.find('@', start) != std::string_view::npos;
}

}  // namespace

void YtdlpCommand::add_secret(std::string option, std::string value) {
    items_.push_back({std::move(option), true});
    items_.push_back({std::move(value), true});
}

void YtdlpCommand::add_proxy(std::string const& proxy) {
    if (proxy_has_credentials(proxy)) {
        add_secret("--proxy", proxy);
    } else {
        add("--proxy");
        add(proxy);
    }
}

void YtdlpCommand::add_header(std::string_view name, std::string_view value) {
    std::string arg = std::string(name) + ":" + std::string(value);
    auto n = text::trim_ascii(name);
    if (text::iequals_ascii(n, "cookie") || text::iequals_ascii(n, "authorization") ||
        text::iequals_ascii(n, "proxy-authorization")) {
        add_secret("--add-header", std::move(arg));
    } else {
        add("--add-header");
        add(std::move(arg));
    }
}

std::vector<std::string> YtdlpCommand::logical_args() const {
    std::vector<std::string> out;
    for (auto const& i : items_) out.push_back(i.arg);
    return out;
}

bool YtdlpCommand::has_secrets() const {
    for (auto const& i : items_)
        if (i.secret) return true;
    return false;
}

PreparedCommand::~PreparedCommand() {
    if (config) {
        std::error_code ec;
        fs::remove(*config, ec);
    }
}

std::string config_quote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

bool header_passable(std::string_view name, std::string_view value) {
    if (text::trim_ascii(name).empty() || name.find(':') != std::string_view::npos) return false;
    return !text::has_line_break_or_nul(name) && !text::has_line_break_or_nul(value);
}

Result<PreparedCommand> prepare_command(YtdlpCommand const& command) {
    PreparedCommand out;
    if (!command.has_secrets()) {
        out.argv = command.logical_args();
        return out;
    }
    auto dir = platform::private_dir(kRunFolder);
    if (!dir) return make_error(dir.error());
    delete_files_older_than(*dir, std::chrono::seconds(3600));

    // The config file stands where the first secret stood; yt-dlp reads its options together with
    // the command line, and the header and proxy options do not depend on their position.
    auto path = *dir / unique_file_name("cfg-", ".conf");
    std::string config_text;
    bool placed = false;
    auto const& items = command.items_;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].secret) {
            out.argv.push_back(items[i].arg);
            continue;
        }
        if (!placed) {
            out.argv.push_back("--config-locations");
            out.argv.push_back(path.string());
            placed = true;
        }
        // Secrets come in pairs: the option, then its value.
        config_text += config_quote(items[i].arg);
        config_text += (i + 1 < items.size() && items[i + 1].secret && items[i].arg.starts_with("--")) ? " " : "\n";
    }
    if (auto st = platform::write_private_file(path, config_text); !st) return make_error(st.error());
    out.config = path;
    return out;
}

}  // namespace vld::video
