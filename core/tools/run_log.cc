#include "core/tools/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/base/files.h"
#include "core/base/text.h"

namespace vld::video {
namespace {

int open_log_fd(std::filesystem::path const& data_dir) {
    auto path = run_log_path(data_dir);
    // The open below fails when the folder is missing, and a log that cannot be opened drops its lines.
    (void)files::make_dirs(path.parent_path());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void write_line(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)files::write_all(fd, text);
}

bool is_secret_header(std::string_view arg) {
    auto colon = arg.find(':');
    if (colon == std::string_view::npos) return false;
    auto name = text::trim_ascii(arg.substr(0, colon));
    return text::iequals_ascii(name, "cookie") || text::iequals_ascii(name, "authorization") ||
           text::iequals_ascii(name, "proxy-authorization");
}

}  // namespace

std::filesystem::path run_log_path(std::filesystem::path const& data_dir) { return data_dir / "logs" / "ytdlp.log"; }

void append_run_log(std::filesystem::path const& data_dir, std::string_view line) {
    static std::mutex m;
    std::lock_guard lock(m);
    files::UniqueFd fd(open_log_fd(data_dir));
    if (fd) write_line(fd.get(), line);
}

void RunLog::append(std::string_view line) {
    std::lock_guard lock(m_);
    if (fd_) write_line(fd_.get(), line);
}

RunLogPtr open_ytdlp_log(std::filesystem::path const& data_dir) {
    return std::make_shared<RunLog>(open_log_fd(data_dir));
}

void append_ytdlp_log(RunLog& log, std::string_view line) { log.append(line); }

std::string mask_proxy_url(std::string_view proxy) {
    auto scheme_end = proxy.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // Up to the last "@": an unescaped password may hold "/", "?", "#" or "@" itself.
    auto at = proxy.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(proxy);
    return std::string(proxy.substr(0, start)) + "***" + std::string(proxy.substr(at));
}

std::string masked_command_line(std::string_view program, std::vector<std::string> const& args) {
    std::string out = "\"" + std::string(program) + "\"";
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string shown = args[i];
        if (i > 0 && args[i - 1] == "--proxy") {
            shown = mask_proxy_url(args[i]);
        } else if (i > 0 && args[i - 1] == "--add-header" && is_secret_header(args[i])) {
            shown = args[i].substr(0, args[i].find(':') + 1) + "***";
        }
        out += " \"" + shown + "\"";
    }
    return out;
}

}  // namespace vld::video
