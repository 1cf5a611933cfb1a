/*
 * Reads whole files, replaces files through a temporary one and creates folder chains. Both
 * readers return an empty optional for every failure, so a caller cannot tell an absent file from
 * an unreadable one. Writers return the system's error text instead.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vld::files {

std::optional<std::string> read_file(fs::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_all(fd.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_state_file(fs::path const& path, std::size_t limit) {
    // O_NONBLOCK lets a FIFO open without a writer; it changes nothing for a plain file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file examined is the one read even if
    // the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    // The limit holds also for a file that grows while it is read.
    auto text = read_all(fd.get(), limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Six bytes become 12 hex digits. A repeated name does no harm, since O_EXCL makes the caller try
// another.
static std::string random_suffix() {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) {
        for (auto& x : b) x = static_cast<unsigned char>(std::rand());
    }
    static char const hex[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += hex[x >> 4];
        s += hex[x & 15];
    }
    return s;
}

Status write_file_atomic(fs::path const& path, std::string_view data, unsigned mode) {
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // The temporary file sits beside the target because rename cannot cross file systems.
        tmp = path;
        tmp += ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name collision is worth another attempt; other errors end the loop with errno
        // intact for the message.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return make_error(errno_text(errno));
    UniqueFd file(fd);
    auto st = write_all(file.get(), data);
    // Data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (st && ::fsync(file.get()) != 0) st = make_error(errno_text(errno));
    // Closes in every case, but an earlier write or sync error takes precedence.
    if (auto closed = file.close(); st && !closed) st = closed;
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    }
    return ok_status();
}

Status make_dirs(fs::path const& dir, unsigned mode) {
    if (dir.empty()) return ok_status();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return ok_status();
    // Parents come first: for a/b/c with only a present, b is made, then c. The root is its own
    // parent, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto st = make_dirs(dir.parent_path(), mode);
        if (!st) return st;
    }
    // Another process may have created the folder since the check, so EEXIST counts as success.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return make_error(errno_text(errno));
    return ok_status();
}

}  // namespace vld::files
