#pragma once
// yt-dlp's command lines: the probe's and the download's, built here and nowhere else, and the
// argument list that carries them. Its secrets (Cookie and Authorization header values, proxy
// credentials) never reach argv, which every user of the machine can read: they go to yt-dlp through
// a 0600 config file in the private folder ("--config-locations").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/net/http_client.h"

namespace vld::video {

namespace fs = std::filesystem;

inline constexpr std::string_view kRunFolder = "velodra-run";

class PreparedCommand;

class YtdlpCommand {
public:
    void add(std::string arg) { items_.push_back({std::move(arg), false}); }
    void add_all(std::vector<std::string> const& args) {
        for (auto const& a : args) add(a);
    }
    // An option and its value that go through the config file.
    void add_secret(std::string option, std::string value);
    // "--proxy": secret when the URL carries a user name or password.
    void add_proxy(std::string const& proxy);
    // "--add-header" "Name:value": secret for Cookie, Authorization and Proxy-Authorization.
    void add_header(std::string_view name, std::string_view value);

    // Every argument in order, secrets inline: what yt-dlp ends up with.
    std::vector<std::string> logical_args() const;
    bool has_secrets() const;

private:
    friend class PreparedCommand;
    friend Result<PreparedCommand> prepare_command(YtdlpCommand const& command);
    struct Item {
        std::string arg;
        bool secret;
    };
    std::vector<Item> items_;
};

// The argv of one start, and the config file that carries its secrets (deleted with this object).
class PreparedCommand {
public:
    PreparedCommand() = default;
    PreparedCommand(PreparedCommand&& o) noexcept : argv(std::move(o.argv)), config(std::move(o.config)) {
        o.config.reset();
    }
    PreparedCommand& operator=(PreparedCommand&&) = delete;
    ~PreparedCommand();

    std::vector<std::string> argv;
    std::optional<fs::path> config;
};
Result<PreparedCommand> prepare_command(YtdlpCommand const& command);

// ---- the command lines of a probe and of a download ----

// The attempts at one link: as asked; after YouTube refused, with other player clients; after a
// refusal that login cookies can cause, those clients without the login.
enum class AttemptMode { Normal, OtherClients, OtherClientsNoLogin };

// The environment every yt-dlp run gets on top of the inherited one.
std::vector<std::pair<std::string, std::string>> ytdlp_env();
std::vector<std::string> deno_runtime_args(fs::path const& data_dir);
std::vector<std::string> youtube_extractor_args(std::string_view url);
std::vector<std::string> youtube_retry_args();

// The probe's command line; a given cookie file that is gone means no cookies of any kind.
YtdlpCommand build_probe_args(std::string const& canonical_url, std::optional<std::string> const& proxy,
                              std::optional<std::string> const& cookie_file, net::HeaderList const& headers,
                              AttemptMode mode, fs::path const& data_dir);

// Everything a download's command line depends on, looked up by the runner beforehand.
struct DownloadArgsInput {
    std::string url;  // canonical
    std::string format_selector;
    std::string out_template;                   // "-o", a yt-dlp output template
    bool title_in_name = false;                 // the template names the file after the title
    std::optional<std::string> print_template;  // where yt-dlp prints the moved file's path
    std::string ffmpeg_location;
    std::vector<std::string> runtime_args;  // deno_runtime_args
    std::optional<std::string> proxy;
    // The login, in the modes that take one: a cookie file that exists, else a browser to read.
    std::optional<std::string> cookie_file;
    std::optional<std::string> cookie_browser;
    std::uint64_t rate_limit = 0;  // bytes per second; 0 for none
    net::HeaderList headers;
    std::optional<std::string> info_json;  // a saved answer young enough to load instead of the link
    AttemptMode mode = AttemptMode::Normal;
};

struct DownloadArgs {
    YtdlpCommand command;
    bool used_login = false;  // cookies of some kind went along
};
DownloadArgs build_download_args(DownloadArgsInput const& in);

// One argument in the quoting of yt-dlp's config files (POSIX shell words).
std::string config_quote(std::string_view arg);
// A header may go to yt-dlp: a name without ':' and no CR, LF or NUL anywhere.
bool header_passable(std::string_view name, std::string_view value);

}  // namespace vld::video
