#pragma once
// Files of the tools folder: unique temporary files created exclusively (never through a link),
// and their placement by rename.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fd.h"
#include "core/base/result.h"

namespace vld::tools {

namespace fs = std::filesystem;

// A file of its own under a unique name "{base}-{random}" in a folder, removed when the object
// goes away unless it was placed elsewhere first.
class TempFile {
public:
    static Result<TempFile> create(fs::path const& dir, std::string_view base, unsigned mode = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    fs::path const& path() const { return path_; }
    Status write(char const* data, std::size_t size);
    // Flushes to disk, sets the mode and closes; the path stays.
    Status finish(unsigned mode);
    // Renames the file over target; afterwards it is no longer removed.
    Status place_as(fs::path const& target);

private:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    void release();
    files::UniqueFd fd_;
    fs::path path_;
};

// The text shown when the tools folder's disk is full.
inline constexpr char kDiskFullText[] = "磁盘空间不足，无法写入工具文件，请清理磁盘后再试";
// A failed write or create as the user should read it: a full disk (or quota) said plainly, any
// other failure with the system's text.
Status said_plainly(Status st);

// Opens a file for reading without following a final link.
Result<int> open_for_reading(fs::path const& path);

// Copies everything from fd (from its start) into a new temporary file in dir and places it as
// dir/name with the given mode, replacing what was there.
Status copy_into_place(int fd, fs::path const& dir, std::string_view name, unsigned mode);

// The whole file, or the system's error text.
Result<std::string> read_text_file(fs::path const& path);

// Removes files in dir whose names start with prefix: leftovers of an interrupted run.
void remove_leftovers(fs::path const& dir, std::string_view prefix);

}  // namespace vld::tools
