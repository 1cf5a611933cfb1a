#pragma once
// File descriptors: ownership, whole writes and reads, and the system's error texts. Interrupted
// calls are retried here, so no caller loops on EINTR.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vld::files {

// The system's text for an errno value.
std::string errno_text(int err);

// Owns one descriptor and closes it once; -1 holds none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the one held, if any, and takes fd.
    void reset(int fd = -1);
    // Closes the one held and reports the failure, which for a written file can be the first word
    // of a failed write.
    Status close();

private:
    int fd_ = -1;
};

// Writes all of bytes, continuing short writes: at offset with pwrite when one is given (the file
// position stays), else at the file position. A write that makes no progress is an I/O error rather
// than an endless loop.
Status write_all(int fd, std::string_view bytes, std::optional<std::uint64_t> offset = std::nullopt);

// One read into buf: the number of bytes read, 0 at the end.
Result<std::size_t> read_some(int fd, char* buf, std::size_t size);

// Reads from the file position to the end; more than limit bytes is an error.
Result<std::string> read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vld::files
