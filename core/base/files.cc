#include "core/base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vld::files {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<std::string> read_file(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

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
        tmp = path;
        tmp += ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return make_error(errno_text(errno));
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return make_error(errno_text(err));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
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
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto st = make_dirs(dir.parent_path(), mode);
        if (!st) return st;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return make_error(errno_text(errno));
    return ok_status();
}

}  // namespace vld::files
