/*
 * Sweeps old files out of a folder, names new ones and reads change times, all in Unix
 * milliseconds; the overloads without a time use the system clock.
 */
#include "core/video/private_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/base/clock.h"
#include "core/base/codec.h"

namespace vld::video {
namespace {

std::int64_t mtime_ms_of(struct stat const& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

void delete_files_older_than(std::filesystem::path const& dir, std::chrono::milliseconds max_age,
                             std::uint64_t now_ms) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Signed values give a file dated in the future a negative age, so it stays; unsigned ones
    // would wrap to a huge age and delete it.
    auto now = static_cast<std::int64_t>(now_ms);
    auto limit = static_cast<std::int64_t>(max_age.count());
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        auto path = dir / e->d_name;
        struct stat st {};
        // lstat judges a symbolic link by its own time, and unlink then removes the link, not its
        // target. Folders are skipped, so nothing below them is touched.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (now - mtime_ms_of(st) > limit) ::unlink(path.c_str());
    }
    ::closedir(d);
}

void delete_files_older_than(std::filesystem::path const& dir, std::chrono::seconds max_age) {
    delete_files_older_than(dir, max_age, now_unix_ms());
}

std::string unique_file_name(std::string_view prefix, std::string_view suffix, std::uint64_t now_ms) {
    auto bytes = codec::random_bytes(4);
    std::uint32_t r = 0;
    // The first byte ends up highest: 0, 0, 1, 2 gives 258.
    for (unsigned char b : bytes) r = (r << 8) | b;
    return std::string(prefix) + std::to_string(now_ms) + "-" + std::to_string(r) + std::string(suffix);
}

std::string unique_file_name(std::string_view prefix, std::string_view suffix) {
    return unique_file_name(prefix, suffix, now_unix_ms());
}

std::optional<std::uint64_t> file_mtime_ms(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ms = mtime_ms_of(st);
    // A negative time would wrap to a huge number in the cast.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vld::video
