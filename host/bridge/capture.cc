#include "host/bridge/capture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/base/text.h"
#include "core/manager/apply_settings.h"
#include "core/manager/task_plan.h"
#include "core/tools/tool_paths.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "host/services/windows.h"
#include "platform/private_dir.h"

namespace vld::host::bridge {

namespace fs = std::filesystem;

std::vector<bool> RecentCaptures::admit(std::vector<std::string> const& urls, TimePoint now) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [&](auto const& e) { return now - e.second >= kQuietFor; });
    std::vector<bool> kept;
    kept.reserve(urls.size());
    for (auto const& url : urls) kept.push_back(entries_.emplace(url, now).second);
    return kept;
}

RecentCaptures& recent_captures() {
    static RecentCaptures table;
    return table;
}

namespace {

constexpr std::chrono::seconds kCookieFileLife{3600};

bool breaks_field(std::string_view s) { return s.find_first_of("\t\r\n") != std::string_view::npos; }

// Rounded down and clamped to the signed 64-bit range before the conversion, which is undefined for
// a double outside it.
std::int64_t expiry_seconds(json const& n) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (n.is_number_unsigned()) {
        auto u = n.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (n.is_number_integer()) return n.get<std::int64_t>();
    double d = std::floor(n.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return kMax;  // 2^63
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> cookie_line(json const& c) {
    if (!c.is_object()) return std::nullopt;
    auto name = json_text(c, "name");
    auto domain = json_text(c, "domain");
    if (!name || name->empty() || !domain || domain->empty()) return std::nullopt;

    std::string flag = "FALSE";
    if (json_bool(c, "hostOnly") == false || domain->starts_with('.')) {
        if (!domain->starts_with('.')) domain = "." + *domain;
        flag = "TRUE";
    }
    std::string path = json_text(c, "path").value_or("/");
    std::string secure = json_bool(c, "secure").value_or(false) ? "TRUE" : "FALSE";
    std::string expiry = "0";
    if (auto it = c.find("expirationDate");
        !json_bool(c, "session").value_or(false) && it != c.end() && it->is_number())
        expiry = std::to_string(expiry_seconds(*it));
    std::string value;
    if (auto it = c.find("value"); it != c.end() && !it->is_null())
        value = it->is_string() ? it->get<std::string>() : dump_compact(*it);

    // A field with a line break or TAB would let a page's cookie write further lines of the file.
    for (auto const* f : {&*domain, &path, &*name, &value})
        if (breaks_field(*f)) return std::nullopt;
    return *domain + "\t" + flag + "\t" + path + "\t" + secure + "\t" + expiry + "\t" + *name + "\t" + value;
}

void write_cookie_file(json const& item, std::string const& url, CaptureSource source, fs::path const& data_dir,
                       Clock const& clock) {
    auto it = item.find("cookies");
    if (it == item.end() || !it->is_array() || it->empty()) return;
    auto dir = platform::private_dir(video::kCookieFolder);
    // More than 3600 whole seconds: 3601000 ms or more.
    if (dir) video::delete_files_older_than(*dir, kCookieFileLife + std::chrono::milliseconds(999), clock.unix_ms());

    auto text = cookie_file_text(*it);
    if (!text) return;
    if (source == CaptureSource::extension && video::is_youtube_url(url) && video::cookies_have_youtube_login(*text))
        // The extension waits for no answer about cookies; the next capture brings them again.
        (void)video::write_yt_cookies(data_dir, *text);
    if (!dir) return;
    auto path = *dir / video::unique_file_name("ck-", ".txt", clock.unix_ms());
    if (!platform::write_private_file(path, *text)) return;
    video::init_sniffed_cookie_files();
    video::sniffed_cookie_files().put(video::normalize_video_url(url), path.string(), clock.steady(),
                                      source == CaptureSource::link);
}

// A header whose name or value holds a line break would become two header lines wherever it is
// written out again (the new-download window shows one header a line).
void drop_broken_headers(json& item) {
    auto it = item.find("headers");
    if (it == item.end() || !it->is_object()) return;
    auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    for (auto h = it->begin(); h != it->end();) {
        if (breaks(h.key()) || (h->is_string() && breaks(h->get_ref<std::string const&>())))
            h = it->erase(h);
        else
            ++h;
    }
}

json captured_item(json const& item) {
    json out = json::object();
    for (char const* key : {"filename", "headers", "kind", "mime", "size", "url"}) {
        auto it = item.find(key);
        out[key] = it == item.end() ? json() : *it;
    }
    return out;
}

net::HeaderList text_headers(json const& item) {
    net::HeaderList out;
    auto it = item.find("headers");
    if (it == item.end() || !it->is_object()) return out;
    for (auto const& [name, value] : it->items())
        if (value.is_string()) out.emplace_back(name, value.get<std::string>());
    return out;
}

json member_or_null(json const& item, char const* key) {
    auto it = item.find(key);
    return it == item.end() ? json() : *it;
}

void default_prefetch(HostState const& state, std::weak_ptr<video::ProbeChannel> sender, video::ProbeInput input) {
    if (!state.runtime) {
        // Nobody would ever answer; a waiting probe must not hang on it.
        if (auto ch = sender.lock()) ch->close();
        return;
    }
    auto job = [](Runtime& rt, std::weak_ptr<video::ProbeChannel> sender, video::ProbeInput input,
                  fs::path data_dir) -> Task<void> {
        co_await rt.blocking([&] { video::start_probe_prefetch(sender, std::move(input), data_dir); });
    };
    state.runtime->spawn(job(*state.runtime, std::move(sender), std::move(input), state.data_dir));
}

void look_at_held(HostState const& state);

// Looks at the held items after the delay; without a runtime they wait.
void arrange_look(HostState const& state, std::chrono::milliseconds delay) {
    if (!state.runtime) return;
    // The job holds the runtime weakly: a job that owned it could end it from its own thread.
    std::weak_ptr<Runtime> weak = state.runtime;
    HostState rest = state;
    rest.runtime.reset();
    state.runtime->after(delay, [weak, rest] {
        HostState s = rest;
        s.runtime = weak.lock();
        if (s.runtime) look_at_held(s);
    });
}

void hold(HostState const& state, CaptureWindows::Held item, std::chrono::milliseconds delay) {
    if (state.capture_windows->hold(std::move(item))) arrange_look(state, delay);
}

// Held items go to the main window together, where the user adds them with one question. A lone
// one would make the main window open a window for it, past the bound, so it waits for a free
// window (or for company) instead.
void look_at_held(HostState const& state) {
    auto taken = state.capture_windows->take_held(kHeldGather, kHeldLongest);
    if (!taken) {
        arrange_look(state, kHeldGather);
        return;
    }
    auto& held = *taken;
    if (held.empty()) return;
    WindowHost wh = state.window_host();
    if (held.size() >= 2) {
        json items = json::array();
        for (auto& h : held) items.push_back(std::move(h.captured));
        show_main_window(wh);
        wh.app->emit("sniff:incoming", json{{"items", std::move(items)}});
        return;
    }
    if (open_new_download_window(wh, *state.capture_windows, held.front().prefill)) return;
    hold(state, std::move(held.front()), kHeldRecheck);
}

void open_or_hold(HostState const& state, WindowHost const& wh, json const& captured, json const& prefill) {
    if (open_new_download_window(wh, *state.capture_windows, prefill)) return;
    hold(state, CaptureWindows::Held{captured, prefill}, kHeldGather);
}

void open_single(json const& item, json const& captured, CaptureSource source, HostState const& state,
                 CaptureEnv const& env, Clock const& clock, settings::AppSettings const& st, WindowHost const& wh) {
    std::string link = item["url"].get<std::string>();
    json prefill = item;
    prefill["connections"] = st.default_connections;
    prefill["dir"] = st.default_dir;

    if (!video::is_video_site(link) || !tools::kernel_ready_check(state.data_dir)) {
        open_or_hold(state, wh, captured, prefill);
        return;
    }
    auto headers = text_headers(item);
    if (st.ask_video_quality) {
        auto key = video::normalize_video_url(link);
        if (auto sender = video::prefetched_probes().add_if_absent(key, clock.steady())) {
            video::ProbeInput input{link, headers, std::nullopt, state.mgr ? state.mgr->proxy() : std::nullopt};
            auto refusal = input.proxy ? manager::refusal_of_proxy_text(*input.proxy) : std::nullopt;
            if (refusal) {
                // No probe without its proxy: the quality window takes the reason instead.
                if (auto ch = sender->lock()) ch->publish(make_error(std::move(*refusal)));
            } else if (env.start_prefetch)
                env.start_prefetch(std::move(*sender), std::move(input));
            else
                default_prefetch(state, std::move(*sender), std::move(input));
        }
        json q = json::object();
        q["headers"] = member_or_null(item, "headers");
        q["title"] = member_or_null(item, "filename");
        q["url"] = link;
        // Windows a capture opens are best effort: the extension has had its answer already.
        (void)open_quality_window(wh, std::move(q));
        return;
    }
    if (source == CaptureSource::link) {
        // No download starts on a web page's word: the user confirms it in the window.
        open_or_hold(state, wh, captured, prefill);
        return;
    }
    if (!state.mgr) return;
    manager::AddYtdlpOptions o;
    o.url = video::normalize_video_url(link);
    o.dir = manager::task_dir("", st);
    o.format_selector = std::string(video::kDefaultFormatSelector);
    o.headers = std::move(headers);
    o.cookie_file = video::cookies_file_for_run(link, state.data_dir);
    auto id = state.mgr->add_ytdlp(o);
    if (id == 0) return;  // no id left: nothing was added
    // The capture is answered once the task is on disk.
    state.mgr->wait_saved();
    if (st.show_progress_on_start) {
        auto snap = state.mgr->snapshot(id);
        // Past the bound the task still runs; the main window shows it.
        (void)open_progress_window(wh, *state.capture_windows, id, snap ? std::move(*snap) : json());
    }
}

}  // namespace

std::optional<std::string> cookie_file_text(json const& cookies) {
    if (!cookies.is_array()) return std::nullopt;
    std::string text = "# Netscape HTTP Cookie File\n# Generated by Velodra\n";
    bool any = false;
    for (auto const& c : cookies) {
        if (auto line = cookie_line(c)) {
            text += "\n" + *line;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return text;
}

void handle_capture(json const& body, CaptureSource source, HostState const& state, CaptureEnv const& env) {
    SystemClock system_clock;
    Clock const& clock = env.clock ? *env.clock : system_clock;

    json items = json::array();
    if (body.is_object() && body.contains("items") && body["items"].is_array())
        items = body["items"];
    else
        items.push_back(body);

    auto now = clock.steady();
    std::vector<json> candidates;
    std::vector<std::string> urls;
    for (auto& item : items) {
        if (!item.is_object()) continue;
        auto url = json_text(item, "url");
        if (!url || url->empty()) continue;
        // Only web links are downloads; the sender waits for no answer, so the refusal is logged.
        if (manager::link_scheme_error(*url)) {
            std::fprintf(stderr, "[capture] 已忽略非 http/https 链接\n");
            continue;
        }
        drop_broken_headers(item);
        urls.push_back(*url);
        candidates.push_back(std::move(item));
    }
    auto admitted = recent_captures().admit(urls, now);
    std::vector<json> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (admitted[i]) kept.push_back(std::move(candidates[i]));
    if (kept.empty()) return;

    for (auto const& item : kept)
        write_cookie_file(item, item["url"].get<std::string>(), source, state.data_dir, clock);

    json captured = json::array();
    for (auto const& item : kept) captured.push_back(captured_item(item));

    settings::AppSettings st = state.settings ? state.settings->copy() : settings::AppSettings{};
    WindowHost wh = state.window_host();
    wh.clock = env.clock;
    if (!wh.app || !wh.prefills || !state.capture_windows) return;

    if (kept.size() == 1) {
        open_single(kept.front(), captured[0], source, state, env, clock, st, wh);
        return;
    }
    show_main_window(wh);
    wh.app->emit("sniff:incoming", json{{"items", std::move(captured)}});
}

std::function<void(json const&)> capture_handler(HostState state, CaptureSource source) {
    return [state = std::move(state), source](json const& body) { handle_capture(body, source, state); };
}

}  // namespace vld::host::bridge
