/*
 * Downloaded or local packages become installed tools here, in one of three shapes: a whole
 * folder, named files picked from an archive, or a single program. New content is prepared beside
 * the installed files and moved in by rename when complete. The variants ending in _fd borrow an
 * open descriptor and rewind it; the path variants open the file and call them. One byte budget
 * runs through all members of an archive, whatever sizes its headers claim.
 */
#include "core/tools/tool_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/tools/tool_download.h"
#include "core/tools/tool_files.h"
#include "core/tools/ytdlp_use.h"

namespace vld::tools {

namespace {

constexpr char kInUse[] = "解析组件正在使用中，请先暂停所有视频下载后再试";

// Wraps one libarchive read handle: open once, then alternate next with copy_to for the member
// just returned. The entry pointer belongs to the handle and is valid until the following next.
class ArchiveReader {
public:
    ArchiveReader() : a_(archive_read_new()) {
        archive_read_support_filter_all(a_);
        archive_read_support_format_zip(a_);
        archive_read_support_format_tar(a_);
    }
    ~ArchiveReader() { archive_read_free(a_); }
    ArchiveReader(ArchiveReader const&) = delete;
    ArchiveReader& operator=(ArchiveReader const&) = delete;

    Status open(int fd) {
        // A descriptor that was just written to stands at its end, and reading from there would
        // find no archive.
        if (::lseek(fd, 0, SEEK_SET) < 0) return make_error(files::errno_text(errno));
        if (archive_read_open_fd(a_, fd, 1 << 16) != ARCHIVE_OK) return error();
        return ok_status();
    }
    // The next member, none at the end, or the reader's error.
    Result<archive_entry*> next() {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a_, &e);
        if (r == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
        // libarchive's codes are negative and fall with severity, so a warning still yields its
        // member while failed and fatal results end the extraction.
        if (r < ARCHIVE_WARN) return error();
        return e;
    }
    // Copies the current member's data to fd, taking what it writes from budget; the copy fails
    // before it would write past the budget.
    Status copy_to(int fd, std::uint64_t& budget, std::uint64_t max_bytes) {
        char buf[1 << 16];
        for (;;) {
            la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
            if (n < 0) return error();
            if (n == 0) return ok_status();
            // The budget is the caller's variable and carries over between members: with 100 bytes
            // allowed, a member of 60 leaves 40, and a following block of 50 is refused before it
            // is written.
            if (static_cast<std::uint64_t>(n) > budget) return make_error(install_too_large_text(max_bytes));
            budget -= static_cast<std::uint64_t>(n);
            if (auto st = said_plainly(files::write_all(fd, {buf, static_cast<std::size_t>(n)})); !st) return st;
        }
    }
    // A download that passed its checksum can still be no archive, or a cut one.
    Error error() const {
        char const* s = archive_error_string(a_);
        return make_error("安装包已损坏，无法解压：" +
                          (s && *s ? text::lossy_utf8(s) : std::string("archive read failed")));
    }

private:
    struct archive* a_;
};

// Members that are links (symbolic or hard) are never materialised.
bool is_link(archive_entry* e) {
    return archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink(e) != nullptr ||
           archive_entry_symlink(e) != nullptr;
}

// Expects dest to be a fresh staging folder. Links, unusable paths and special files are skipped
// without an error, while a damaged archive or a failed write stops everything and leaves the
// clearing up to the caller.
Status extract_all(int fd, fs::path const& dest, std::uint64_t max_bytes) {
    std::uint64_t budget = max_bytes;
    ArchiveReader ar;
    if (auto st = ar.open(fd); !st) return st;
    for (;;) {
        auto next = ar.next();
        if (!next) return Error{next.error()};
        archive_entry* e = *next;
        if (!e) return ok_status();
        char const* raw_c = archive_entry_pathname(e);
        if (!raw_c || is_link(e)) continue;
        std::string_view raw = raw_c;
        auto rel = safe_member_path(raw);
        if (!rel || rel->empty()) continue;
        auto path = dest / *rel;
        std::error_code ec;
        // Some archives mark a folder just by a trailing separator, so the name counts as well as
        // the entry type.
        bool is_dir = raw.ends_with('/') || raw.ends_with('\\') || archive_entry_filetype(e) == AE_IFDIR;
        if (is_dir) {
            fs::create_directories(path, ec);
            if (ec) return said_plainly(make_error(files::errno_text(ec.value())));
            continue;
        }
        if (archive_entry_filetype(e) != AE_IFREG) continue;
        // An archive may list a file without listing its folders first.
        fs::create_directories(path.parent_path(), ec);
        if (ec) return said_plainly(make_error(files::errno_text(ec.value())));
        // Reduces the stored permissions to two cases: any execute bit gives 0755, so 0700 becomes
        // 0755 and 0600 becomes 0644.
        mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
        // With O_TRUNC, a member name that occurs twice leaves the content of the last one.
        files::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) return said_plainly(make_error(files::errno_text(errno)));
        auto st = ar.copy_to(out.get(), budget, max_bytes);
        // Closed before the copy's status is looked at, because close can report a write error of
        // its own; the copy's error still comes first.
        auto closed = out.close();
        if (!st) return st;
        if (!closed) return said_plainly(closed);
    }
}

Status copy_fd_to_new_file(int fd, fs::path const& path) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return make_error(files::errno_text(errno));
    files::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out) return said_plainly(make_error(files::errno_text(errno)));
    char buf[1 << 16];
    Status st = ok_status();
    for (;;) {
        auto n = files::read_some(fd, buf, sizeof buf);
        if (!n) {
            st = Error{n.error()};
            break;
        }
        if (*n == 0) break;
        st = said_plainly(files::write_all(out.get(), {buf, *n}));
        if (!st) break;
    }
    if (auto closed = out.close(); st && !closed) st = said_plainly(closed);
    return st;
}

// Opens path, lends the descriptor to f and closes it once f has returned, so f must not keep it.
template <class F>
Status with_fd(fs::path const& path, F&& f) {
    auto opened = open_for_reading(path);
    if (!opened) return Error{opened.error()};
    files::UniqueFd fd(*opened);
    return f(fd.get());
}

}  // namespace

std::string install_too_large_text(std::uint64_t max_bytes) {
    return "解压后的文件超过上限（" + format_size(max_bytes) + "），已停止安装";
}

// Turns a member name into a relative path with both kinds of slash as separators: "a//./b\c"
// gives a/b/c. Absolute names, drive prefixes such as "C:" and any ".." part give none, even where
// the result would stay inside, as in "a/../b". A name like "./" gives an empty path, which
// extract_all skips.
std::optional<fs::path> safe_member_path(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return std::nullopt;
    if (raw.starts_with('/') || raw.starts_with('\\')) return std::nullopt;
    if (raw.size() >= 2 && raw[1] == ':' && ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z')))
        return std::nullopt;
    fs::path out;
    std::size_t i = 0;
    while (i <= raw.size()) {
        auto j = raw.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = raw.size();
        auto part = raw.substr(i, j - i);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        i = j + 1;
    }
    return out;
}

// Fills "{folder}.new", then moves the current folder to "{folder}.old" and the new one into its
// place. Nothing installed is touched until the staging folder is complete and contains the
// program.
Status install_tool_folder_fd(int source_fd, fs::path const& bin, std::string_view folder, std::string_view exe,
                              bool archive, std::uint64_t max_bytes) {
    auto target = bin / folder;
    auto staging = bin / (std::string(folder) + ".new");
    auto old = bin / (std::string(folder) + ".old");
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(bin, ec);
    if (ec) return make_error(ec.message());
    // mkdir fails if the name still exists, so a leftover that could not be removed never mixes
    // with the new content.
    if (::mkdir(staging.c_str(), 0755) != 0) return said_plainly(make_error(files::errno_text(errno)));
    auto drop_staging = [&] {
        std::error_code ignore;
        fs::remove_all(staging, ignore);
    };

    Status filled =
        archive ? extract_all(source_fd, staging, max_bytes) : copy_fd_to_new_file(source_fd, staging / exe);
    if (!filled) {
        drop_staging();
        return filled;
    }
    auto staged_exe = staging / exe;
    // symlink_status does not follow links, so the program has to be a regular file itself.
    if (!fs::is_regular_file(fs::symlink_status(staged_exe, ec))) {
        drop_staging();
        return make_error("安装包里没找到 " + std::string(exe));
    }
    ::chmod(staged_exe.c_str(), 0755);

    // A folder cannot be renamed onto a folder that is not empty, so an old copy left behind would
    // block the swap.
    fs::remove_all(old, ec);
    bool busy = false;
    std::optional<Error> move_error;
    // Both renames run inside run_if_idle, so the swap is tied to its idle check. Results leave
    // through busy and move_error, since the callback returns nothing.
    bool idle = YtdlpUse::run_if_idle([&] {
        bool moved_old = false;
        if (fs::exists(fs::symlink_status(target, ec))) {
            if (::rename(target.c_str(), old.c_str()) != 0) {
                busy = true;
                return;
            }
            moved_old = true;
        }
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            move_error = make_error(files::errno_text(errno));
            // Puts the previous folder back when the new one could not be moved in.
            if (moved_old) (void)::rename(old.c_str(), target.c_str());
        }
    });
    if (!idle || busy) {
        drop_staging();
        return make_error(kInUse);
    }
    if (move_error) {
        drop_staging();
        return *move_error;
    }
    // The previous folder is kept until the new one is in place, because the step back above needs
    // it.
    fs::remove_all(old, ec);
    // A regular file of the program's name directly in bin is cleared away once the folder holds
    // the program.
    auto flat = bin / exe;
    if (fs::is_regular_file(fs::symlink_status(flat, ec))) fs::remove(flat, ec);
    return ok_status();
}

Status install_tool_folder(fs::path const& source, fs::path const& bin, std::string_view folder, std::string_view exe,
                           bool archive, std::uint64_t max_bytes) {
    return with_fd(source, [&](int fd) { return install_tool_folder_fd(fd, bin, folder, exe, archive, max_bytes); });
}

Status extract_named_files_fd(int archive_fd, fs::path const& bin, std::span<std::string_view const> names,
                              std::uint64_t max_bytes) {
    std::uint64_t budget = max_bytes;
    ArchiveReader ar;
    if (auto st = ar.open(archive_fd); !st) return st;
    // Every wanted file is staged before any is placed: a cut archive or a full disk leaves the
    // installed files as they were, never a new ffmpeg beside a missing ffprobe.
    std::vector<std::optional<TempFile>> staged(names.size());
    for (;;) {
        auto next = ar.next();
        if (!next) return Error{next.error()};
        archive_entry* e = *next;
        if (!e) break;
        char const* raw_c = archive_entry_pathname(e);
        if (!raw_c || is_link(e) || archive_entry_filetype(e) != AE_IFREG) continue;
        std::string_view raw = raw_c;
        auto slash = raw.rfind('/');
        // Only the last part of the member's path counts, compared without regard to case, so the
        // folder layout inside the archive does not matter: "pkg/bin/Tool" matches the name
        // "tool".
        auto last = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
        if (last.empty()) continue;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!text::iequals_ascii(last, names[i])) continue;
            auto tmp = TempFile::create(bin, std::string(last) + ".new");
            if (!tmp) return Error{tmp.error()};
            if (auto st = ar.copy_to(tmp->fd(), budget, max_bytes); !st) return st;
            if (auto st = tmp->finish(0755); !st) return st;
            // If two members match the same name, the later one wins; emplace destroys the earlier
            // TempFile, which unlinks its file. Both have been charged to the budget.
            staged[i].emplace(std::move(*tmp));
            break;
        }
    }
    std::string missing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (staged[i]) continue;
        if (!missing.empty()) missing += " / ";
        missing += names[i];
    }
    // Returning here destroys the staged files that were found, so an incomplete archive leaves
    // nothing in bin. The text lists every missing name, joined by " / ".
    if (!missing.empty()) return make_error("压缩包里没找到 " + missing);
    // The first name is the tool's own program, whose presence marks the tool installed: it goes last.
    for (std::size_t i = names.size(); i-- > 0;)
        if (auto st = staged[i]->place_as(bin / names[i]); !st) return st;
    return ok_status();
}

Status extract_named_files(fs::path const& archive, fs::path const& bin, std::span<std::string_view const> names,
                           std::uint64_t max_bytes) {
    return with_fd(archive, [&](int fd) { return extract_named_files_fd(fd, bin, names, max_bytes); });
}

// A tool with a folder takes the folder route whether or not the source is an archive; the archive
// flag matters on its own just for tools without one.
Status install_downloaded_file_fd(int source_fd, fs::path const& bin, KernelComponent const& tool, bool archive,
                                  std::uint64_t max_bytes) {
    if (tool.folder) return install_tool_folder_fd(source_fd, bin, *tool.folder, tool.exe, archive, max_bytes);
    if (archive) return extract_named_files_fd(source_fd, bin, tool.files, max_bytes);
    // Copies instead of renaming, so the source file stays where it is.
    return copy_into_place(source_fd, bin, tool.exe, 0755);
}

Status install_downloaded_file(fs::path const& source, fs::path const& bin, KernelComponent const& tool, bool archive) {
    return with_fd(source, [&](int fd) { return install_downloaded_file_fd(fd, bin, tool, archive); });
}

}  // namespace vld::tools
