#include "core/tools/tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/codec.h"

namespace vld::tools {

std::string system_error_text(int err) { return std::strerror(err); }

Result<TempFile> TempFile::create(fs::path const& dir, std::string_view base, unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = dir / (std::string(base) + "-" + codec::hex_lower(codec::random_bytes(6)));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TempFile(fd, std::move(path));
        if (errno != EEXIST) return make_error(system_error_text(errno));
    }
    return make_error(system_error_text(EEXIST));
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
    o.fd_ = -1;
    o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
        o.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Status TempFile::write(char const* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(system_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

Status TempFile::finish(unsigned mode) {
    if (fd_ < 0) return ok_status();
    int err = 0;
    if (::fchmod(fd_, mode) != 0) err = errno;
    if (!err && ::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    if (err) return make_error(system_error_text(err));
    return ok_status();
}

Status TempFile::place_as(fs::path const& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return make_error(system_error_text(errno));
    path_.clear();
    return ok_status();
}

Result<int> open_for_reading(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_error(system_error_text(errno));
    return fd;
}

Status copy_into_place(int fd, fs::path const& dir, std::string_view name, unsigned mode) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return make_error(system_error_text(errno));
    auto tmp = TempFile::create(dir, std::string(name) + ".new");
    if (!tmp) return Error{tmp.error()};
    static constexpr std::size_t kBlock = 1 << 20;
    std::string buf(kBlock, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(system_error_text(errno));
        }
        if (n == 0) break;
        if (auto st = tmp->write(buf.data(), static_cast<std::size_t>(n)); !st) return st;
    }
    if (auto st = tmp->finish(mode); !st) return st;
    return tmp->place_as(dir / name);
}

Result<std::string> read_text_file(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(system_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return make_error(system_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void remove_leftovers(fs::path const& dir, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with(prefix)) fs::remove(it->path(), ec);
    }
}

}  // namespace vld::tools
