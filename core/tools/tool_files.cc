/*
 * New content is written under a unique temporary name and renamed over the target once complete,
 * so a reader of the target sees the old file or the new one. TempFile owns both the descriptor
 * and the name until place_as succeeds; the free functions build on it or do the reading and
 * clearing around it.
 */
#include "core/tools/tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/codec.h"

namespace vld::tools {

Status said_plainly(Status st) {
    // Recognises a full disk by comparing texts, so it must receive errno_text's wording
    // unchanged. Success and other errors pass through.
    if (st) return st;
    if (st.error() == files::errno_text(ENOSPC) || st.error() == files::errno_text(EDQUOT))
        return make_error(kDiskFullText);
    return st;
}

Result<TempFile> TempFile::create(fs::path const& dir, std::string_view base, unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = dir / (std::string(base) + "-" + codec::hex_lower(codec::random_bytes(6)));
        // O_EXCL makes an existing name fail instead of being reused. Just that collision is
        // retried, with six new random bytes (12 hex digits), at most 16 times.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TempFile(fd, std::move(path));
        if (errno != EEXIST) return Error{said_plainly(make_error(files::errno_text(errno))).error()};
    }
    return make_error(files::errno_text(EEXIST));
}

// The source's path is cleared, or its destructor would unlink the file the new owner holds.
TempFile::TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) { o.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::move(o.fd_);
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Status TempFile::write(char const* data, std::size_t size) {
    return said_plainly(files::write_all(fd_.get(), {data, size}));
}

Status TempFile::finish(unsigned mode) {
    // The descriptor is gone after the first call, so a second one succeeds without doing
    // anything.
    if (!fd_) return ok_status();
    Status st = ok_status();
    if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0) st = make_error(files::errno_text(errno));
    // Closes even after a failure, but the earlier error is the one kept.
    if (auto closed = fd_.close(); st && !closed) st = closed;
    return said_plainly(st);
}

Status TempFile::place_as(fs::path const& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return make_error(files::errno_text(errno));
    // Cleared on success alone: after a failed rename the destructor still removes the temporary
    // file.
    path_.clear();
    return ok_status();
}

Result<int> open_for_reading(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_error(files::errno_text(errno));
    return fd;
}

Status copy_into_place(int fd, fs::path const& dir, std::string_view name, unsigned mode) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return make_error(files::errno_text(errno));
    // Created in the destination folder because rename cannot cross file systems.
    auto tmp = TempFile::create(dir, std::string(name) + ".new");
    if (!tmp) return Error{tmp.error()};
    static constexpr std::size_t kBlock = 1 << 20;
    std::string buf(kBlock, '\0');
    for (;;) {
        auto n = files::read_some(fd, buf.data(), buf.size());
        if (!n) return Error{n.error()};
        if (*n == 0) break;
        if (auto st = tmp->write(buf.data(), *n); !st) return st;
    }
    if (auto st = tmp->finish(mode); !st) return st;
    return tmp->place_as(dir / name);
}

Result<std::string> read_text_file(fs::path const& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make_error(files::errno_text(errno));
    return files::read_all(fd.get());
}

void remove_leftovers(fs::path const& dir, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // A failed removal does not end the walk, since increment sets ec anew before the loop
        // tests it.
        if (name.starts_with(prefix)) fs::remove(it->path(), ec);
    }
}

}  // namespace vld::tools
