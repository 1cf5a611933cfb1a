/*
 * Appends lines to one log below the data folder, opening and closing the file on each call under
 * a process-wide mutex.
 */
#include "core/video/run_log.h"

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "core/base/files.h"

namespace vld::video {

std::filesystem::path run_log_path(std::filesystem::path const& data_dir) { return data_dir / "logs" / "ytdlp.log"; }

void append_run_log(std::filesystem::path const& data_dir, std::string_view line) {
    static std::mutex m;
    std::lock_guard lock(m);
    auto path = run_log_path(data_dir);
    (void)files::make_dirs(path.parent_path());
    // O_NOFOLLOW makes the open fail on a symbolic link at the log's name, and the line is
    // dropped.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace vld::video
