#include "core/tools/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/files.h"
#include "core/base/text.h"

namespace vld::tools {
namespace {

// Every writer of the process, so the log is moved aside once and no line lands in a moved log
// after its successor was started.
std::mutex& log_m() {
    static std::mutex m;
    return m;
}

int open_log_fd(std::filesystem::path const& path) {
    // The open below fails when the folder is missing, and a log that cannot be opened drops its lines.
    (void)files::make_dirs(path.parent_path());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Points fd at the file the next line belongs in: a full log is moved aside first, and a log that
// another writer moved is left for the new one.
void settle(std::filesystem::path const& path, files::UniqueFd& fd) {
    struct stat own, named;
    if (::fstat(fd.get(), &own) != 0) return;
    if (::stat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
        if (static_cast<std::uint64_t>(own.st_size) < kRunLogCap) return;
        auto aside = path;
        aside += ".1";
        // Should the move fail, the lines go on into the full log rather than nowhere.
        if (::rename(path.c_str(), aside.c_str()) != 0) return;
    }
    files::UniqueFd next(open_log_fd(path));
    if (next) fd = std::move(next);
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
    auto path = run_log_path(data_dir);
    std::lock_guard lock(log_m());
    files::UniqueFd fd(open_log_fd(path));
    if (!fd) return;
    settle(path, fd);
    write_line(fd.get(), line);
}

void RunLog::append(std::string_view line) {
    std::lock_guard lock(m_);
    if (!fd_) return;
    std::lock_guard all(log_m());
    settle(path_, fd_);
    write_line(fd_.get(), line);
}

RunLogPtr open_ytdlp_log(std::filesystem::path const& data_dir) {
    auto path = run_log_path(data_dir);
    int fd = open_log_fd(path);
    return std::make_shared<RunLog>(std::move(path), fd);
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

}  // namespace vld::tools
