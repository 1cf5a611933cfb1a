// The cookie file for video sites: its status, clearing it, and importing a chosen file or text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/video/cookie_files.h"
#include "host/commands/commands.h"

namespace vld::host::cmd {

namespace {

// The whole file, or the system's description of why it cannot be read (a folder included).
Result<std::string> read_whole_file(std::string const& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make_error(files::errno_text(errno));
    return files::read_all(fd.get());
}

Reply count_or_error(Result<std::size_t> const& r) {
    if (!r) return Error{r.error()};
    return json(static_cast<std::uint64_t>(*r));
}

}  // namespace

Reply yt_cookies_status(Call& c) { return video::cookie_status_to_json(video::yt_cookie_status(c.data_dir())); }

Reply yt_cookies_clear(Call& c) { return video::cookie_status_to_json(video::yt_cookies_clear(c.data_dir())); }

Task<Reply> yt_cookies_import(Call& c) {
    auto app = c.state().app;
    c.app();
    auto& rt = c.runtime();
    auto data_dir = c.data_dir();
    auto pick = [app] {
        return app->pick_open_file("选择 YouTube 的 cookies.txt",
                                   {FileFilter{"Cookies 文件", {"*.txt"}}, FileFilter{"所有文件", {"*"}}});
    };
    auto chosen = co_await rt.blocking(std::move(pick));
    if (!chosen) co_return json(nullptr);
    auto import = [path = *chosen, data_dir]() -> Reply {
        auto bytes = read_whole_file(path);
        if (!bytes) return make_error("读取文件失败：" + bytes.error());
        return count_or_error(video::import_yt_cookies_text(data_dir, text::lossy_utf8(*bytes)));
    };
    auto reply = co_await rt.blocking(std::move(import));
    co_return reply;
}

Reply yt_cookies_import_text(Call& c) {
    auto text = c.text("text");
    return count_or_error(video::import_yt_cookies_text(c.data_dir(), text));
}

}  // namespace vld::host::cmd
