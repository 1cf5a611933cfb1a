#pragma once
// Cookie files for video sites: the user's own "yt-cookies.txt" and its import, the login test, and
// the per-run choice of the file (or browser) that yt-dlp is given. Every file is 0600; copies live in
// the private folder "velodra-cookies".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace vld::video {

namespace fs = std::filesystem;

inline constexpr std::string_view kCookieFolder = "velodra-cookies";

fs::path yt_cookies_path(fs::path const& data_dir);
// Writes the whole file (0600); "保存失败：{}" on failure.
Status write_yt_cookies(fs::path const& data_dir, std::string_view text);
bool cookies_have_youtube_login(std::string_view text);
// Netscape lines or a Cookie header value; the number of cookie lines saved.
Result<std::size_t> import_yt_cookies_text(fs::path const& data_dir, std::string_view text);
// A chosen file, read as text with invalid UTF-8 replaced.
Result<std::size_t> import_yt_cookies_file(fs::path const& data_dir, fs::path const& file);

struct CookieStatus {
    bool saved = false;
    std::uint64_t updated_at = 0;  // Unix ms of the file, 0 when not saved
};
CookieStatus yt_cookie_status(fs::path const& data_dir);
json cookie_status_to_json(CookieStatus const& s);
// Deletes "yt-cookies.txt" (failures ignored) and answers the status afterwards.
CookieStatus yt_cookies_clear(fs::path const& data_dir);

// The browser for "--cookies-from-browser": the cookie-browser setting, for Douyin and YouTube hosts.
std::optional<std::string> cookie_browser_for_url(std::string_view url);
// The cookie file for "--cookies": the captured file of the page, or for YouTube a logged-in one
// (the captured file, else a fresh copy of "yt-cookies.txt"). A file that came with a `velodra://`
// link is a web page's word: for YouTube it comes only after the user's own login.
std::optional<std::string> cookies_file_for_url(std::string_view url, fs::path const& data_dir);
// The same for a download that no link made (a run of a task without a file of its own, the
// extension's direct add): a link's file is never taken, as it went to the task planned from the link.
std::optional<std::string> cookies_file_for_run(std::string_view url, fs::path const& data_dir);
// The same for a task being made: a link's file then serves this task and no later one.
std::optional<std::string> take_cookies_file_for_url(std::string_view url, fs::path const& data_dir);
// The same with the settings' data folder.
std::optional<std::string> cookies_file_for_url(std::string_view url);

// Cookie files that the capture intake wrote, per canonical page link. Process-wide.
class SniffedCookieFiles {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string path;
        Clock::time_point at;
        bool from_link = false;  // brought by a `velodra://` link, not by the extension
    };
    // Drops entries an hour old or older, then enters (replacing) the link's file.
    void put(std::string canonical, std::string path, Clock::time_point now = Clock::now(), bool from_link = false);
    std::optional<std::string> path_for(std::string const& canonical) const;
    std::optional<Entry> entry_for(std::string const& canonical) const;
    // Forgets the entry when a link brought it.
    void drop_link_entry(std::string const& canonical);

private:
    mutable std::mutex m_;
    std::map<std::string, Entry> entries_;
};
// Created on first use.
SniffedCookieFiles& sniffed_cookie_files();
inline void init_sniffed_cookie_files() { (void)sniffed_cookie_files(); }

}  // namespace vld::video
