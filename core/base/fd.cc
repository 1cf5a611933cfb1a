/*
 * Manages descriptor ownership and loops over partial or interrupted reads and writes. UniqueFd
 * hands a descriptor on through release and reset, while the read and write functions borrow one
 * and leave it open. Failures come back as the system's text for errno.
 */
#include "core/base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vld::files {

std::string errno_text(int err) { return std::strerror(err); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() {
    int f = fd_;
    fd_ = -1;
    return f;
}

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held must not close it.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close() {
    int f = release();
    // Linux frees the descriptor even when close fails, so a retry could close another thread's.
    if (f >= 0 && ::close(f) != 0) return make_error(errno_text(errno));
    return ok_status();
}

Status write_all(int fd, std::string_view bytes, std::optional<std::uint64_t> offset) {
    char const* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // After a short write of 4 out of 10 bytes at offset 100, the next turn writes 6 at 104.
        // Empty input makes no call and succeeds.
        ssize_t n = offset ? ::pwrite(fd, p, left, static_cast<off_t>(*offset)) : ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return make_error(errno_text(EIO));
        p += n;
        left -= static_cast<std::size_t>(n);
        if (offset) *offset += static_cast<std::uint64_t>(n);
    }
    return ok_status();
}

Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return make_error(errno_text(errno));
    }
}

Result<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return Error{n.error()};
        if (*n == 0) return out;
        // The text held never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 100 and 60 bytes held, 40 more pass and 41 fail.
        if (*n > limit - out.size()) return make_error(errno_text(EFBIG));
        out.append(buf, *n);
    }
}

}  // namespace vld::files
