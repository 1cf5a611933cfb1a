#pragma once
// A yt-dlp argument list whose secrets (Cookie and Authorization header values, proxy credentials)
// never reach argv, which every user of the machine can read: they go to yt-dlp through a 0600
// config file in the private folder ("--config-locations").
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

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

// One argument in the quoting of yt-dlp's config files (POSIX shell words).
std::string config_quote(std::string_view arg);
// A header may go to yt-dlp: a name without ':' and no CR, LF or NUL anywhere.
bool header_passable(std::string_view name, std::string_view value);

}  // namespace vld::video
