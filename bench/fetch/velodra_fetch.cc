// velodra-fetch: the download engine without the desktop, for benchmarks and checks.
//
//   velodra-fetch [--connections N] [--max-rate BYTES_PER_S] [--dir DIR] [URL...]
//
// It works on the real data folder (XDG_CONFIG_HOME moves it): the settings are loaded and applied,
// tasks.json is restored and every restored task that is not done is resumed, then the links given
// are added as the new-download window adds them (video-site and stream links go to yt-dlp, which
// needs the tools in the data folder). When every task is done or failed, the task list is saved
// and one JSON line per task goes to stdout. Exit status: 0 when all tasks are done, 1 when one
// failed or a link was refused, 2 for a usage error, 128 + the signal number after SIGINT or
// SIGTERM (the task list is saved first).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/text.h"
#include "core/engine/task.h"
#include "core/manager/apply_settings.h"
#include "core/manager/manager.h"
#include "core/manager/task_plan.h"
#include "core/net/http_client.h"
#include "core/settings/app_settings.h"
#include "core/video/ytdlp_runner.h"
#include "core/video/ytdlp_task.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vld::json;

constexpr std::string_view kUsage =
    "usage: velodra-fetch [--connections N] [--max-rate BYTES_PER_S] [--dir DIR] [URL...]\n"
    "  Resumes the unfinished tasks of the data folder, adds the links given and downloads until\n"
    "  every task is done or failed. A link that an unfinished task of the same folder already\n"
    "  downloads is not added twice, so running the same command again continues it.\n";

struct Options {
    std::optional<std::uint32_t> connections;
    std::uint64_t max_rate = 0;
    std::optional<std::string> dir;
    std::vector<std::string> urls;
    bool help = false;
};

vld::Result<Options> parse_args(int argc, char** argv) {
    Options o;
    bool only_links = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (only_links || arg.empty() || arg[0] != '-') {
            o.urls.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_links = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--connections" && name != "--max-rate" && name != "--dir") {
            return vld::make_error("unknown option " + std::string(arg));
        }
        if (!value) {
            if (i + 1 >= argc) return vld::make_error(std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (name == "--dir") {
            if (value->empty()) return vld::make_error("--dir needs a folder");
            o.dir = std::string(*value);
            continue;
        }
        auto n = vld::text::parse_u64(*value);
        if (!n)
            return vld::make_error(std::string(name) + " needs a whole number, not \"" + std::string(*value) + "\"");
        if (name == "--connections") {
            if (*n > UINT32_MAX) return vld::make_error("--connections is too large");
            o.connections = static_cast<std::uint32_t>(*n);
        } else {
            o.max_rate = *n;
        }
    }
    return o;
}

// A signal handler may only write to a descriptor; the main loop reads the signal number from it.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// A handler rather than a blocked mask with signalfd: a blocked mask would be inherited by every
// child the engine starts (yt-dlp), which could then no longer be stopped with SIGTERM.
bool install_signal_handlers() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

std::string status_of(json const& snap);

// Standard output stays for the result lines; the sink follows which tasks it saw unfinished and
// wakes the main loop only when that count reaches 0, so a long list is not walked per event.
class FetchSink : public vld::EventSink {
public:
    FetchSink(int wake_fd, fs::path data_dir) : wake_fd_(wake_fd), data_dir_(std::move(data_dir)) {}

    void emit(std::string_view event, json const& payload) override {
        if (event == "kernel:needed") {
            std::fprintf(stderr, "[fetch] task %" PRIu64 " needs yt-dlp and ffmpeg in %s\n",
                         vld::manager::task_id_of(payload), (data_dir_ / "bin").c_str());
        }
        bool wake = event != "task:update";
        if (event == "task:update") {
            auto s = status_of(payload);
            bool done = s == "done" || s == "error";
            std::lock_guard lock(m_);
            auto id = vld::manager::task_id_of(payload);
            if (done)
                wake = unfinished_.erase(id) > 0 && unfinished_.empty();
            else
                unfinished_.insert(id);
        }
        if (!wake) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

    bool any_unfinished() const {
        std::lock_guard lock(m_);
        return !unfinished_.empty();
    }

private:
    int const wake_fd_;
    fs::path const data_dir_;
    mutable std::mutex m_;
    std::set<std::uint64_t> unfinished_;
};

std::string status_of(json const& snap) {
    auto s = vld::json_text(snap, "status");
    return s ? *s : std::string();
}

// Read from the task records, not from snapshots: with thousands of tasks, a snapshot of each one
// every second would be most of what the program allocates.
std::optional<vld::engine::TaskStatus> task_status(vld::manager::Manager const& m, std::uint64_t id) {
    if (auto h = m.http_task(id)) return h->status.load();
    if (auto v = m.ytdlp_task(id)) return v->status.load();
    return std::nullopt;
}

bool all_finished(vld::manager::Manager const& m, std::vector<std::uint64_t> const& ids) {
    using vld::engine::TaskStatus;
    for (auto id : ids) {
        auto s = task_status(m, id);
        if (s && *s != TaskStatus::Done && *s != TaskStatus::Error) return false;
    }
    return true;
}

void print_progress(vld::manager::Manager const& m, std::vector<std::uint64_t> const& ids) {
    for (auto id : ids) {
        if (task_status(m, id) != vld::engine::TaskStatus::Downloading) continue;
        auto snap = m.snapshot(id);
        if (!snap) continue;
        auto const& t = *snap;
        double const mib = 1024.0 * 1024.0;
        auto done = vld::json_u64(t, "downloaded").value_or(0);
        auto speed = vld::json_u64(t, "speed").value_or(0);
        auto name = vld::json_text(t, "filename").value_or("");
        if (auto total = vld::json_u64(t, "total"); total && *total > 0) {
            std::fprintf(
                stderr, "[fetch] #%" PRIu64 " %s %.1f%% %.1f/%.1f MiB %.1f MiB/s\n", vld::manager::task_id_of(t),
                name.c_str(), 100.0 * static_cast<double>(done) / static_cast<double>(*total),
                static_cast<double>(done) / mib, static_cast<double>(*total) / mib, static_cast<double>(speed) / mib);
        } else {
            std::fprintf(stderr, "[fetch] #%" PRIu64 " %s %.1f MiB %.1f MiB/s\n", vld::manager::task_id_of(t),
                         name.c_str(), static_cast<double>(done) / mib, static_cast<double>(speed) / mib);
        }
    }
}

json result_line(json const& snap) {
    json line = json::object();
    for (char const* key : {"id", "status", "filename", "total", "downloaded", "error"}) {
        line[key] = snap.contains(key) ? snap[key] : json(nullptr);
    }
    return line;
}

fs::path target_dir(Options const& o, vld::settings::AppSettings const& s) {
    std::string dir;
    if (o.dir) {
        dir = *o.dir;
    } else if (!s.default_dir.empty()) {
        dir = s.default_dir;
    } else {
        dir = vld::settings::system_download_dir();
    }
    std::error_code ec;
    fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
    return ec ? fs::path(dir) : abs.lexically_normal();
}

// True when an unfinished task already downloads this link into this folder.
bool already_queued(vld::manager::Manager const& m, json const& tasks, std::string const& url, fs::path const& dir) {
    auto same_dir = [&](std::string const& d) { return fs::path(d).lexically_normal() == dir; };
    for (auto const& t : tasks) {
        if (status_of(t) == "done") continue;
        auto id = vld::manager::task_id_of(t);
        if (auto h = m.http_task(id); h && h->url_initial == url && same_dir(h->dir)) return true;
        if (auto v = m.ytdlp_task(id); v && v->source_url == url && same_dir(v->dir)) return true;
    }
    return false;
}

int run(Options const& o) {
    if (!install_signal_handlers()) {
        std::fprintf(stderr, "[fetch] cannot install signal handlers\n");
        return 1;
    }
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        std::fprintf(stderr, "[fetch] cannot create an event descriptor\n");
        return 1;
    }

    auto settings = vld::settings::load_settings();
    fs::path data_dir = vld::settings::data_dir();
    auto manager = std::make_shared<vld::manager::Manager>(vld::net::build_http_client(std::nullopt), data_dir);
    manager->set_ytdlp_runner(vld::video::ytdlp_runner(data_dir));
    manager->restore_tasks();
    vld::manager::apply_settings(*manager, settings);

    auto restored = manager->list_tasks();
    std::vector<std::uint64_t> ids;
    for (auto const& t : restored) ids.push_back(vld::manager::task_id_of(t));
    if (o.urls.empty() && restored.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    auto sink = std::make_shared<FetchSink>(wake_fd, data_dir);
    manager->set_app(sink);
    for (auto const& t : restored) {
        if (status_of(t) != "done") manager->resume_task(vld::manager::task_id_of(t));
    }

    // Links go through the new-download window's own rules: the canonical link, video sites and
    // stream manifests to yt-dlp (which needs the tools in the data folder's "bin"), everything
    // else an HTTP task with the settings' defaults.
    fs::path dir = target_dir(o, settings);
    bool rejected = false;
    for (auto const& url : o.urls) {
        json opts = {{"url", url}, {"dir", dir.string()}};
        if (o.connections) opts["connections"] = *o.connections;
        if (o.max_rate > 0) opts["maxRate"] = o.max_rate;
        auto plan = vld::manager::plan_task_add(opts, settings, data_dir);
        if (!plan) {
            std::fprintf(stderr, "[fetch] %s: %s\n", url.c_str(), plan.error().c_str());
            rejected = true;
            continue;
        }
        std::string const& link = plan->video ? plan->ytdlp.url : plan->http.url;
        if (already_queued(*manager, restored, link, dir)) {
            std::fprintf(stderr, "[fetch] %s: continuing the unfinished task\n", link.c_str());
            continue;
        }
        auto id = plan->video ? manager->add_ytdlp(plan->ytdlp) : manager->add_http(plan->http);
        if (id != 0) ids.push_back(id);
    }
    // The adds share their writes of the task list; once they are on disk, a crash loses none of them.
    manager->wait_saved();
    restored = json::array();
    std::sort(ids.begin(), ids.end());
    manager->start_tick();

    int signo = 0;
    auto next_progress = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // The whole list only once a second, or when no task the sink saw is left unfinished.
        if (!sink->any_unfinished() || now >= next_progress) {
            if (all_finished(*manager, ids)) break;
            if (now >= next_progress) {
                print_progress(*manager, ids);
                next_progress = now + 1s;
            }
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_progress - now).count();
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(wait) + 1);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            unsigned char b = 0;
            if (::read(g_signal_pipe[0], &b, 1) == 1) signo = b;
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
        }
    }

    if (signo != 0) {
        std::fprintf(stderr, "[fetch] stopping on signal %d\n", signo);
        // A pause writes each running task's resume record, so the next run skips the finished segments.
        using vld::engine::TaskStatus;
        for (auto id : ids) {
            auto s = task_status(*manager, id);
            if (s == TaskStatus::Queued || s == TaskStatus::Connecting || s == TaskStatus::Downloading ||
                s == TaskStatus::Merging)
                manager->pause_task(id);
        }
    }
    manager->stop_tick();
    bool idle = manager->wait_idle(signo != 0 ? 5s : 30s);
    manager->save_tasks();

    // One snapshot at a time, in the order of the list.
    bool all_done = true;
    for (auto id : ids) {
        auto t = manager->snapshot(id);
        if (!t) continue;
        std::cout << vld::dump_compact(result_line(*t)) << '\n';
        if (status_of(*t) != "done") all_done = false;
    }
    if (rejected) all_done = false;
    std::cout.flush();

    int code = signo != 0 ? 128 + signo : (all_done ? 0 : 1);
    if (!idle) {
        // A run that will not end must not hold the exit up; the task list is already saved.
        std::fprintf(stderr, "[fetch] a transfer did not stop in time\n");
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    auto opts = parse_args(argc, argv);
    if (!opts) {
        std::cerr << "velodra-fetch: " << opts.error() << '\n' << kUsage;
        return 2;
    }
    if (opts->help) {
        std::cout << kUsage;
        return 0;
    }
    return run(*opts);
}
