#include "core/engine/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/base/fd.h"
#include "core/base/text.h"

namespace vld::engine {

namespace {

// Leaves room for " (9999)" and ".vldpart" within the 255-byte limit of a Linux file name.
constexpr std::size_t kMaxNameBytes = 240;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path that exists as anything at all, a dangling link included. When the answer is unknown
// (no permission to look), the name counts as present so that nothing is overwritten.
bool present(fs::path const& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

bool on_disk(fs::path const& dir, std::string const& name) {
    return present(dir / name) || present(dir / (name + ".vldpart"));
}

// The folder as the reservations know it: one spelling per folder, whatever links lead to it. The
// kernel's own name for an open folder has every link resolved, for three calls where resolving it
// by hand looks at each parent in turn.
fs::path folder_key(fs::path const& dir) {
    if (files::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); fd) {
        char buf[PATH_MAX];
        auto link = "/proc/self/fd/" + std::to_string(fd.get());
        auto n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') return fs::path(std::string(buf, n));
    }
    std::error_code ec;
    auto d = fs::weakly_canonical(dir, ec);
    if (ec) d = fs::absolute(dir, ec).lexically_normal();
    return d;
}

std::string path_key(fs::path const& dir, std::string const& name) { return (folder_key(dir) / name).string(); }

// Candidate i: 0 is the name itself, then "stem (i).ext".
std::string candidate(std::string const& name, int i) {
    if (i == 0) return name;
    auto dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return stem + " (" + std::to_string(i) + ")" + ext;
}

constexpr int kMaxNumber = 9999;

// Format characters (Unicode Cf) and the line and paragraph separators draw nothing of their own
// yet change what a name shows: "\u202Etxt.exe" reads as "exe.txt". The zero-width joiner and
// non-joiner stay: Persian, Indic scripts and emoji need them, and they reorder nothing.
bool is_invisible_format(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (auto const& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

}  // namespace

bool has_real_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 12) return false;
    for (char c : ext)
        if (!is_ascii_alnum(c)) return false;
    return dot == 0 || name[dot - 1] != ' ';
}

std::optional<int> hex_digit_value(char c) {
    int v = text::hex_digit(c);
    return v < 0 ? std::nullopt : std::optional<int>(v);
}

std::optional<std::string> percent_decode(std::string_view text) {
    // Pluses first: a "%2B" still decodes to a plus.
    std::string plus(text);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    std::string out = text::percent_decode_bytes(plus);
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::string safe_file_name(std::string_view name) {
    if (name.empty()) return {};
    std::string in = text::lossy_utf8(name);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        auto b = static_cast<unsigned char>(in[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\' || is_invisible_format(cp))
            out.push_back('_');
        else
            out.append(in, i, len);
        i += len;
    }
    if (out == "." || out == "..") return std::string(out.size(), '_');
    if (out.size() > kMaxNameBytes) {
        // Keep a short extension, cut the stem on a character boundary.
        auto dot = out.rfind('.');
        std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= 16 ? out.substr(dot) : "";
        std::string stem(
            text::cut_utf8(std::string_view(out).substr(0, out.size() - ext.size()), kMaxNameBytes - ext.size()));
        out = stem + ext;
    }
    return out;
}

bool name_taken(fs::path const& dir, std::string const& name, std::uint64_t task_id) {
    return on_disk(dir, name) || name_reservations().held_by_other(dir, name, task_id);
}

bool NameReservations::reserve(fs::path const& dir, std::string const& name, std::uint64_t task_id) {
    auto key = path_key(dir, name);
    std::lock_guard lk(m_);
    return reserve_locked(key, task_id);
}

bool NameReservations::reserve_locked(std::string const& key, std::uint64_t task_id) {
    if (auto it = by_path_.find(key); it != by_path_.end() && it->second != task_id) return false;
    if (auto old = by_task_.find(task_id); old != by_task_.end() && old->second != key) {
        by_path_.erase(old->second);
        by_task_.erase(old);
    }
    by_path_[key] = task_id;
    by_task_[task_id] = key;
    return true;
}

std::optional<std::string> NameReservations::reserve_free(fs::path const& dir, std::string const& name,
                                                          std::uint64_t task_id) {
    return reserve_name(dir, name, task_id, false);
}

std::optional<std::string> NameReservations::reserve_name(fs::path const& dir, std::string const& name,
                                                          std::uint64_t task_id, bool ours) {
    // Resolving the folder costs a look at each of its parents: done once, not once per candidate.
    auto folder = folder_key(dir);
    for (int i = 0; i <= kMaxNumber; ++i) {
        auto c = candidate(name, i);
        // The disk is looked at outside the lock, so tasks choosing at once do not queue on it; the
        // reservation below still gives each name to one task only.
        if (!(i == 0 && ours) && on_disk(dir, c)) continue;
        std::lock_guard lk(m_);
        if (reserve_locked((folder / c).string(), task_id)) return c;
    }
    return std::nullopt;
}

void NameReservations::release(std::uint64_t task_id) {
    std::lock_guard lk(m_);
    auto it = by_task_.find(task_id);
    if (it == by_task_.end()) return;
    if (auto p = by_path_.find(it->second); p != by_path_.end() && p->second == task_id) by_path_.erase(p);
    by_task_.erase(it);
}

bool NameReservations::held_by_other(fs::path const& dir, std::string const& name, std::uint64_t task_id) const {
    auto key = path_key(dir, name);
    std::lock_guard lk(m_);
    auto it = by_path_.find(key);
    return it != by_path_.end() && it->second != task_id;
}

NameReservations& name_reservations() {
    static NameReservations r;
    return r;
}

}  // namespace vld::engine
