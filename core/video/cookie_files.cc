/*
 * Turns pasted or exported cookies into one Netscape-format file in the data folder and picks the
 * cookie file a link is fetched with. Import rebuilds the text from its usable lines and saves it
 * only if the login test passes; the status and the choice apply the same test when they read the
 * file back. The choice weighs a captured file, found through a process-wide table, against the
 * user's own file, which is handed out as a copy. That table is keyed by the output of
 * normalize_video_url, so links are normalized before a lookup or a drop.
 */
#include "core/video/cookie_files.h"

#include <array>
#include <vector>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/settings/app_settings.h"
#include "core/settings/runtime_flags.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "platform/private_dir.h"

namespace vld::video {
namespace {

// One of these names on a YouTube line is enough to count as logged in; the match is exact and
// case-sensitive.
constexpr std::array<std::string_view, 5> kLoginCookies = {"SAPISID", "__Secure-1PAPISID", "__Secure-3PAPISID",
                                                           "LOGIN_INFO", "SID"};

// Empty pieces are kept so that field positions stay fixed: "a;;b" gives three pieces, and empty
// input gives one empty piece. The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Lines split at line feeds with one trailing carriage return removed.
std::vector<std::string_view> text_lines(std::string_view text) {
    auto lines = split(text, '\n');
    // A final line feed leaves an empty last piece that is not a line: "a\nb\n" yields two lines.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return lines;
}

bool is_youtube_domain_field(std::string_view field) {
    return text::contains(text::to_lower_ascii(field), kYoutubeMainDomain);
}

// None covers a failed read and invalid UTF-8 alike, so callers treat a damaged file as an absent
// one.
std::optional<std::string> read_utf8(fs::path const& path) {
    auto t = files::read_file(path);
    if (!t || !text::is_valid_utf8(*t)) return std::nullopt;
    return t;
}

bool file_has_login(fs::path const& path) {
    auto t = read_utf8(path);
    return t && cookies_have_youtube_login(*t);
}

// The error_code overload reports a failed lookup as "not there" instead of throwing.
bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, C2 80..C2 9F in UTF-8).
bool has_control(std::string_view s, bool tab_allowed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == '\t' && tab_allowed) continue;
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

fs::path yt_cookies_path(fs::path const& data_dir) { return data_dir / "yt-cookies.txt"; }

Status write_yt_cookies(fs::path const& data_dir, std::string_view text) {
    // The write below reports a folder that could not be made.
    (void)files::make_dirs(data_dir);
    auto st = files::write_file_atomic(yt_cookies_path(data_dir), text, 0600);
    if (!st) return make_error("保存失败：" + st.error());
    return ok_status();
}

bool cookies_have_youtube_login(std::string_view text) {
    for (auto line : text_lines(text)) {
        auto fields = split(line, '\t');
        // The Netscape order is domain, subdomain flag, path, secure, expiry, name, value; hence
        // seven fields, the domain at 0 and the name at 5.
        if (fields.size() < 7 || !is_youtube_domain_field(fields[0])) continue;
        auto name = text::trim_unicode(fields[5]);
        for (auto login : kLoginCookies)
            if (name == login) return true;
    }
    return false;
}

Result<std::size_t> import_yt_cookies_text(fs::path const& data_dir, std::string_view input) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (input.starts_with(kBom)) input.remove_prefix(kBom.size());

    std::vector<std::string_view> raw_lines = split(input, '\n');
    bool netscape = false;
    // A single line with seven tab-separated fields makes the whole input count as Netscape text;
    // header pairs mixed into it are then skipped.
    for (auto line : raw_lines) netscape = netscape || split(line, '\t').size() >= 7;

    std::vector<std::string> cookie_lines;
    if (netscape) {
        for (auto line : raw_lines) {
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // This prefix marks an HttpOnly cookie, not a comment. It must go before the "#" test
            // below, or these cookies would be dropped.
            if (line.starts_with("#HttpOnly_")) line.remove_prefix(std::string_view("#HttpOnly_").size());
            if (line.starts_with("#") || text::trim_unicode(line).empty()) continue;
            // yt-dlp ends a line at a CR as well: what follows one would be read as a cookie of its
            // own, for whatever domain it names. No other control belongs in a cookie file either.
            if (has_control(line, true)) continue;
            auto fields = split(line, '\t');
            if (fields.size() < 7 || !is_youtube_domain_field(fields[0])) continue;
            std::string kept;
            for (std::size_t i = 0; i < 7; ++i) {
                if (i) kept += '\t';
                kept += fields[i];
            }
            cookie_lines.push_back(std::move(kept));
        }
    } else {
        std::string_view t = text::trim_unicode(input);
        while (t.starts_with("Cookie:")) t.remove_prefix(7);
        while (t.starts_with("cookie:")) t.remove_prefix(7);
        t = text::trim_unicode(t);
        for (auto piece : split(t, ';')) {
            piece = text::trim_unicode(piece);
            // Only the first "=" separates, so "SID=a=b" gives the name SID and the value "a=b".
            // An empty value is kept, an empty name is not.
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            auto name = text::trim_unicode(piece.substr(0, eq));
            auto value = text::trim_unicode(piece.substr(eq + 1));
            // Tabs are refused here as well, because one inside a name or value would shift the
            // fields of the line built below.
            if (name.empty() || has_control(name, false) || has_control(value, false)) continue;
            // A header carries names and values only, so the other fields are filled in: all
            // subdomains, path "/", secure, and expiry 0 for a session cookie.
            cookie_lines.push_back("." + std::string(kYoutubeMainDomain) + "\tTRUE\t/\tTRUE\t0\t" + std::string(name) +
                                   "\t" + std::string(value));
        }
    }

    if (cookie_lines.empty())
        return make_error("没有找到 " + std::string(kYoutubeMainDomain) +
                          " 的 Cookies。请在已登录 YouTube 的浏览器里，打开 " + std::string(kYoutubeMainDomain) +
                          " 后再导出。");
    std::string file = "# Netscape HTTP Cookie File\n# Imported by Velodra\n";
    for (auto const& l : cookie_lines) file += "\n" + l;
    // The test runs on the finished text before anything is written, so a logged-out export leaves
    // an earlier saved file as it was.
    if (!cookies_have_youtube_login(file))
        return make_error(
            "这份 Cookies 里没有 YouTube 登录信息（未登录状态导出的）。请先在浏览器登录 YouTube 账号再导出。");
    if (auto st = write_yt_cookies(data_dir, file); !st) return make_error(st.error());
    return cookie_lines.size();
}

Result<std::size_t> import_yt_cookies_file(fs::path const& data_dir, fs::path const& file) {
    auto t = files::read_file(file);
    if (!t) return make_error("读取失败：" + files::errno_text(errno));
    // Replacing invalid bytes first matters because read_utf8 rejects a saved file that is not
    // valid UTF-8.
    return import_yt_cookies_text(data_dir, text::lossy_utf8(*t));
}

CookieStatus yt_cookie_status(fs::path const& data_dir) {
    CookieStatus s;
    auto path = yt_cookies_path(data_dir);
    // A file that exists but holds no login counts as not saved.
    s.saved = file_has_login(path);
    // An unreadable time also gives 0, so saved can be true with a time of 0.
    if (s.saved) s.updated_at = file_mtime_ms(path).value_or(0);
    return s;
}

json cookie_status_to_json(CookieStatus const& s) {
    json j = json::object();
    j["saved"] = s.saved;
    j["updatedAt"] = s.updated_at;
    return j;
}

CookieStatus yt_cookies_clear(fs::path const& data_dir) {
    std::error_code ec;
    fs::remove(yt_cookies_path(data_dir), ec);
    // The status is read back from disk, so a login file that could not be deleted still shows as
    // saved.
    return yt_cookie_status(data_dir);
}

// None means no browser is to be used: the setting is blank, the link has no host, or the host
// lies outside the four domains below.
std::optional<std::string> cookie_browser_for_url(std::string_view url) {
    std::string browser = settings::cookie_browser_setting();
    if (text::trim_unicode(browser).empty()) return std::nullopt;
    auto host = url_host(url);
    if (!host || host->empty()) return std::nullopt;
    for (auto domain : {kDouyinMainDomain, kDouyinShareDomain, kYoutubeMainDomain, kYoutubeShortDomain})
        if (host_matches(*host, domain)) return browser;
    return std::nullopt;
}

namespace {

// link_files says whether a file brought by a link may be used at all. Outside YouTube the
// captured file is the only candidate. For YouTube the order is: a captured file with a login that
// no link brought, a copy of the user's own file, then the captured file even without a login.
std::optional<std::string> choose_cookies_file(std::string_view url, fs::path const& data_dir, bool link_files) {
    auto entry = sniffed_cookie_files().entry_for(normalize_video_url(url));
    std::optional<std::string> sniffed;
    // The table holds only a path, and the file behind it may be gone by now, so the disk is
    // checked too.
    if (entry && (link_files || !entry->from_link) && path_exists(entry->path)) sniffed = entry->path;
    if (!is_youtube_url(url)) return sniffed;
    // Any page can open a link: a login it brings must not take the place of the user's own.
    if (sniffed && !entry->from_link && file_has_login(*sniffed)) return sniffed;

    if (auto own = read_utf8(yt_cookies_path(data_dir)); own && cookies_have_youtube_login(*own)) {
        if (auto dir = platform::private_dir(kCookieFolder)) {
            // Each new copy first clears those older than an hour, so a run must not count on its
            // copy staying longer than that.
            delete_files_older_than(*dir, std::chrono::seconds(3600));
            // yt-dlp writes its cookies back to the file it is given; a separate copy per call
            // keeps runs apart and the user's file unchanged.
            auto copy = *dir / unique_file_name("ck-yt-", ".txt");
            if (platform::write_private_file(copy, *own)) return copy.string();
        }
    }
    // Reached for YouTube when the own file has no login or its copy could not be made; this may
    // still be none.
    return sniffed;
}

}  // namespace

std::optional<std::string> cookies_file_for_url(std::string_view url, fs::path const& data_dir) {
    return choose_cookies_file(url, data_dir, true);
}

std::optional<std::string> cookies_file_for_run(std::string_view url, fs::path const& data_dir) {
    return choose_cookies_file(url, data_dir, false);
}

std::optional<std::string> cookies_file_for_url(std::string_view url) {
    return cookies_file_for_url(url, settings::data_dir());
}

std::optional<std::string> take_cookies_file_for_url(std::string_view url, fs::path const& data_dir) {
    auto chosen = cookies_file_for_url(url, data_dir);
    // The drop has to follow the choice, which looks in the same table. It happens even when
    // another file was chosen, and it removes the entry only, not the file.
    sniffed_cookie_files().drop_link_entry(normalize_video_url(url));
    return chosen;
}

void SniffedCookieFiles::put(std::string canonical, std::string path, Clock::time_point now, bool from_link) {
    std::lock_guard lock(m_);
    // Old entries are cleared only here, so a lookup can still return one that is more than an
    // hour old.
    std::erase_if(entries_, [&](auto const& e) { return now - e.second.at >= std::chrono::seconds(3600); });
    entries_[std::move(canonical)] = Entry{std::move(path), now, from_link};
}

std::optional<std::string> SniffedCookieFiles::path_for(std::string const& canonical) const {
    // entry_for takes the lock itself; m_ is not recursive, so it must not be held here.
    auto e = entry_for(canonical);
    if (!e) return std::nullopt;
    return e->path;
}

std::optional<SniffedCookieFiles::Entry> SniffedCookieFiles::entry_for(std::string const& canonical) const {
    std::lock_guard lock(m_);
    auto it = entries_.find(canonical);
    if (it == entries_.end()) return std::nullopt;
    // The entry is copied out under the lock, so the caller's value survives a later put or drop.
    return it->second;
}

void SniffedCookieFiles::drop_link_entry(std::string const& canonical) {
    std::lock_guard lock(m_);
    auto it = entries_.find(canonical);
    if (it != entries_.end() && it->second.from_link) entries_.erase(it);
}

SniffedCookieFiles& sniffed_cookie_files() {
    static SniffedCookieFiles table;
    return table;
}

}  // namespace vld::video
