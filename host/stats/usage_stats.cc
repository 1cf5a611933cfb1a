#include "host/stats/usage_stats.h"

#include "core/base/codec.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "host/services/windows.h"

namespace vld::host::stats {
namespace {

constexpr std::uint64_t kDayMs = 86400000;

std::string form_escape(std::string_view s) {
    static char const kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

json read_stats(std::filesystem::path const& path) {
    auto text = files::read_state_file(path);
    if (!text || !text::is_valid_utf8(*text)) return json::object();
    auto doc = read_json(*text);
    if (!doc || !doc->value.is_object()) return json::object();
    return std::move(doc->value);
}

}  // namespace

std::filesystem::path stats_file_path(std::filesystem::path const& data_dir) { return data_dir / "stats.json"; }

void save_stats(std::filesystem::path const& data_dir, json const& stats) {
    // Statistics are best effort: a lost write costs at most a new install id or a repeated report.
    (void)files::make_dirs(data_dir);
    (void)files::write_file_atomic(stats_file_path(data_dir), dump_compact(stats));
}

std::string usage_form(std::string_view install_id, std::string_view event) {
    return "iid=" + form_escape(install_id) + "&ev=" + form_escape(event) + "&v=" + form_escape(kAppVersion);
}

std::optional<std::size_t> post_usage_event(ApiConfig const& config, std::string const& install_id,
                                            std::string const& event) {
    auto form = usage_form(install_id, event);
    auto routes = api_routes(config);
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i].client->post_form(routes[i].base_url + std::string(kStatsPath), form)) return i;
    return std::nullopt;
}

void send_usage_event(Runtime& runtime, ApiConfig config, std::string install_id, std::string event) {
    auto job = [](Runtime& rt, ApiConfig config, std::string install_id, std::string event) -> Task<void> {
        // A report that no route took is dropped; nobody waits for it.
        co_await rt.blocking([&] { (void)post_usage_event(config, install_id, event); });
    };
    runtime.spawn(job(runtime, std::move(config), std::move(install_id), std::move(event)));
}

void report_usage(std::filesystem::path const& data_dir, Clock const& clock, SendEvent const& send) {
    json stats = read_stats(stats_file_path(data_dir));
    std::string iid;
    bool fresh = false;
    if (auto it = stats.find("iid");
        it != stats.end() && it->is_string() && it->get_ref<std::string const&>().size() == 32) {
        iid = it->get<std::string>();
    } else {
        iid = codec::hex_lower(codec::random_bytes(16));
        stats["iid"] = iid;
        fresh = true;
    }
    std::string today = std::to_string(clock.unix_ms() / kDayMs);
    if (fresh) send(iid, "install");
    if (auto it = stats.find("day"); it != stats.end() && it->is_string() && it->get<std::string>() == today) {
        save_stats(data_dir, stats);
        return;
    }
    stats["day"] = today;
    send(iid, "launch");
    save_stats(data_dir, stats);
}

}  // namespace vld::host::stats
