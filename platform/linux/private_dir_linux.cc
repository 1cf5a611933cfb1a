#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/files.h"
#include "platform/private_dir.h"

namespace vld::platform {
namespace {

namespace fs = std::filesystem;

// A folder is ours when it is a real folder (no symlink) owned by us; its mode is then forced to
// 0700 so that files left in it by an older umask are not reachable by others.
Status ensure_own_dir(fs::path const& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(files::errno_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return make_error(files::errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + ": not a folder");
    if (st.st_uid != ::geteuid()) return make_error(dir.string() + ": owned by another user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return make_error(files::errno_text(errno));
    return ok_status();
}

std::optional<fs::path> env_dir(char const* name) {
    char const* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

Result<fs::path> base_dir() {
    if (auto run = env_dir("XDG_RUNTIME_DIR")) {
        struct stat st {};
        if (::stat(run->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            auto dir = *run / "velodra";
            if (ensure_own_dir(dir)) return dir;
        }
    }
    fs::path cache;
    if (auto c = env_dir("XDG_CACHE_HOME"))
        cache = *c;
    else if (auto home = env_dir("HOME"))
        cache = *home / ".cache";
    else
        return make_error("no folder for private files");
    if (auto st = files::make_dirs(cache); !st) return make_error(st.error());
    auto dir = cache / "velodra";
    if (auto st = ensure_own_dir(dir); !st) return make_error(st.error());
    return dir;
}

}  // namespace

Result<fs::path> private_dir(std::string_view sub) {
    auto base = base_dir();
    if (!base || sub.empty()) return base;
    auto dir = *base / std::string(sub);
    if (auto st = ensure_own_dir(dir); !st) return make_error(st.error());
    return dir;
}

Status write_private_file(fs::path const& path, std::string_view data) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return make_error(files::errno_text(errno));
    auto st = files::write_all(fd.get(), data);
    if (auto closed = fd.close(); st && !closed) st = closed;
    if (!st) ::unlink(path.c_str());
    return st;
}

Status replace_private_file(fs::path const& path, std::string_view data) {
    auto tmp = path;
    tmp += ".tmp-" + codec::hex_lower(codec::random_bytes(6));
    if (auto st = write_private_file(tmp, data); !st) return st;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(files::errno_text(err));
    }
    return ok_status();
}

}  // namespace vld::platform
