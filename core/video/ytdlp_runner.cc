#include "core/video/ytdlp_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/ticker.h"
#include "core/tools/run_log.h"
#include "core/tools/tool_paths.h"
#include "core/tools/ytdlp_use.h"
#include "core/video/cookie_files.h"
#include "core/video/info_json_cache.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "core/video/ytdlp_command.h"
#include "core/video/ytdlp_errors.h"
#include "core/video/ytdlp_output.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace vld::video {
namespace {

using engine::TaskStatus;

bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void emit_update(EventSink* app, YtdlpTask const& task) {
    if (!app) return;
    MutexLock lock(task.emit_m);
    if (task.removed.load()) return;
    app->emit("task:update", ytdlp_task_to_json(task));
}

bool stopped(YtdlpTask const& task) { return task.removed.load() || task.status.load() == TaskStatus::Paused; }

void set_filename(YtdlpTask& task, std::optional<std::string> name) {
    MutexLock lock(task.filename_m);
    task.filename = std::move(name);
}

std::string stem_of(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The stem given to yt-dlp, short enough for everything it appends.
std::string stem_for_ytdlp(std::string_view stem) { return std::string(text::cut_utf8(stem, kStemBytesForYtdlp)); }

// A stream link names no video: the name comes from its last path segment, as for an HTTP task.
std::string stream_base_name(std::string_view url) {
    auto cut = url.find_first_of("?#");
    auto path = url.substr(0, cut);
    auto scheme = path.find("://");
    if (scheme != std::string_view::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    auto last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    std::string decoded = engine::percent_decode(last).value_or(std::string(last));
    std::string stem = stem_of(engine::safe_file_name(text::lossy_utf8(decoded)));
    if (text::trim_unicode(stem).empty()) stem = "video";
    return stem + ".mp4";
}

// A regular file directly in the folder (never a link that points elsewhere).
bool regular_file_in(fs::path const& dir, std::string const& name) {
    if (name.empty() || engine::safe_file_name(name) != name) return false;
    struct stat st {};
    return ::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves the finished file out of the work folder under a name no file of the folder and no other
// live task has: the wanted name, else its first free "name (n).ext". Never replaces a file.
Result<std::string> move_into_folder(fs::path const& from, fs::path const& dir, std::string const& wanted,
                                     std::uint64_t id) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto name = engine::name_reservations().reserve_free(dir, wanted, id);
        if (!name) return make_error(std::string("没有可用的文件名"));
        auto to = dir / *name;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return *name;
        if (errno == EEXIST) continue;  // made by something outside our tasks just now: the next name
        if (errno != EINVAL && errno != ENOSYS) return make_error(files::errno_text(errno));
        // A file system without the no-replace rename: a hard link refuses an existing name as well.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return *name;
        }
        if (errno != EEXIST) return make_error(files::errno_text(errno));
    }
    return make_error(std::string("没有可用的文件名"));
}

std::string reported_line(std::string const& err) {
    auto found = last_error_line(err);
    return found ? *found : std::string(text::last_code_points(err, 300));
}

std::string one_line(std::string const& s) {
    std::string out = s;
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The path this run printed after moving its file: accepted only when it is a regular file directly
// in the task's work folder.
std::optional<std::string> printed_output(fs::path const& print_file, fs::path const& work) {
    auto text = files::read_file(print_file);
    if (!text) return std::nullopt;
    std::optional<std::string> last;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = text::trim_ascii(rest.substr(0, lf));
        if (!line.empty()) last = std::string(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    if (!last) return std::nullopt;
    fs::path p(*last);
    std::error_code ec;
    if (!fs::equivalent(p.parent_path(), work, ec) || ec) return std::nullopt;
    auto name = p.filename().string();
    if (!regular_file_in(work, name)) return std::nullopt;
    return name;
}

// A template field list inside the folder, the folder's own text taken literally; an empty folder
// means the working folder, as a path join would have it.
std::string template_in(fs::path const& dir, std::string const& fields) {
    std::string d = escape_template(dir.string());
    if (!d.empty() && d.back() != '/') d += '/';
    return d + fields;
}

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the runner's thread and the sampler on the ticker's thread share during one run.
struct LiveFigures {
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> in_stream{false};
    std::atomic<std::int64_t> active_at{steady_ns(std::chrono::steady_clock::now())};
    std::atomic<bool> stalled{false};
};

struct RunState {
    std::optional<std::string> last_seen;
    StreamProgress streams;
    std::optional<std::string> retry_reason;  // yt-dlp's last "Got error" notice
    LiveFigures live;
};

// The snapshot's progress as the pages see it.
double shown_progress(YtdlpTask const& task) {
    auto total = task.total.load();
    if (task.total_known.load() && total > 0)
        return std::min(1.0, static_cast<double>(task.downloaded.load()) / static_cast<double>(total));
    return task.get_progress();
}

// The figures of the whole task from the streams so far. Under emit_m, so that no update is built
// from half of them; the progress shown never moves back, also not from one run to the next.
void publish(YtdlpTask& task, RunState& run) {
    auto const& streams = run.streams;
    if (streams.total_known()) {
        MutexLock lock(task.emit_m);
        double before = shown_progress(task);
        double fraction = std::max(before, streams.fraction());
        auto total = streams.total();
        auto downloaded = static_cast<std::uint64_t>(std::llround(fraction * static_cast<double>(total)));
        auto shown = [&](std::uint64_t d) {
            return total == 0 ? fraction : std::min(1.0, static_cast<double>(d) / static_cast<double>(total));
        };
        while (downloaded < total && shown(downloaded) < before) ++downloaded;
        task.set_progress(fraction);
        task.total.store(total);
        task.downloaded.store(downloaded);
        task.total_known.store(true);
    }
    if (streams.received() != run.live.received.exchange(streams.received()) ||
        streams.in_stream() != run.live.in_stream.exchange(streams.in_stream()))
        run.live.active_at.store(steady_ns(std::chrono::steady_clock::now()));
}

// Every file of the work folder, for the stall rule: a post-processor writing there is alive.
std::uint64_t folder_bytes(fs::path const& dir) {
    std::uint64_t sum = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_size);
    }
    return sum;
}

// Every speed interval: the bytes that arrived within the speed window over the time that passed,
// and the stall rule. yt-dlp's own figure is one fragment's, and it fetches several at once.
class RunSampler {
public:
    RunSampler(EventSink* app, YtdlpTask& task, LiveFigures& live, fs::path work, VideoRunOptions const& options)
        : app_(app), task_(task), live_(live), work_(std::move(work)), options_(options) {
        samples_.push_back({std::chrono::steady_clock::now(), live_.received.load()});
    }

    void operator()() {
        auto now = std::chrono::steady_clock::now();
        auto received = live_.received.load();
        auto bytes = folder_bytes(work_);
        if (bytes != folder_bytes_) live_.active_at.store(steady_ns(now));
        folder_bytes_ = bytes;
        samples_.push_back({now, received});
        while (samples_.size() > 1 && samples_.front().at < now - options_.speed_window) samples_.pop_front();
        auto const& base = samples_.front();
        auto us =
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(now - base.at).count());
        std::uint64_t speed =
            received > base.received ? (received - base.received) * 1'000'000 / static_cast<std::uint64_t>(us) : 0;
        auto status = task_.status.load();
        if (status == TaskStatus::Downloading || status == TaskStatus::Merging) {
            task_.speed.store(speed);
            // A pause that came in between has set its own 0.
            if (task_.status.load() == TaskStatus::Paused) task_.speed.store(0);
            if (status == TaskStatus::Downloading) emit_update(app_, task_);
        }
        auto silent = std::chrono::nanoseconds(steady_ns(now) - live_.active_at.load());
        if (status == TaskStatus::Downloading && live_.in_stream.load() && silent >= options_.stall_limit &&
            !live_.stalled.exchange(true))
            task_.kill_process();
    }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t received;
    };
    EventSink* const app_;
    YtdlpTask& task_;
    LiveFigures& live_;
    fs::path const work_;
    VideoRunOptions const options_;
    std::deque<Sample> samples_;
    std::uint64_t folder_bytes_ = 0;
};

void handle_stdout_line(EventSink* app, YtdlpTask& task, tools::RunLog& log, RunState& run, std::string const& line) {
    std::string const tag = "[#" + std::to_string(task.id) + "] ";
    if (!is_progress_line(line)) log.append(tag + "OUT: " + line);
    if (stopped(task)) return;
    run.streams.on_line(line);
    if (auto p = parse_progress_line(line)) {
        run.streams.on_progress(*p);
        publish(task, run);
        if (task.status.load() == TaskStatus::Downloading) emit_update(app, task);
    } else {
        publish(task, run);
    }
    if (auto at = line.find("Got error"); at != std::string::npos) run.retry_reason = line.substr(at);
    if (auto name = captured_output_name(line)) run.last_seen = *name;
    if (is_merger_line(line) && task.status.transition(TaskStatus::Downloading, TaskStatus::Merging))
        emit_update(app, task);
}

enum class Outcome { Finished, Retry };

// Ends the run in error, unless a pause or removal got there first.
void fail(EventSink* app, YtdlpTask& task, std::string message) {
    if (task.status.transition_any({TaskStatus::Downloading, TaskStatus::Merging}, TaskStatus::Error)) {
        task.set_error(std::move(message));
        emit_update(app, task);
    }
}

struct NamePlan {
    bool automatic = false;
    std::optional<std::string> name;  // the name the template is built from; none: the video's title
};

// The name this run asks for; a requested name is made safe, and the task shows what it will get.
NamePlan resolve_name(YtdlpTask& task) {
    NamePlan plan;
    auto requested = task.get_filename();
    plan.automatic = wants_automatic_name(requested);
    if (plan.automatic) {
        set_filename(task, std::nullopt);
        // A stream names no video: its link does, as for an HTTP task.
        if (is_stream_url(task.canonical_url, "")) plan.name = stream_base_name(task.canonical_url);
    } else {
        plan.name = engine::safe_file_name(*requested);
    }
    if (plan.name) {
        auto stem = stem_of(*plan.name);
        plan.name = stem_for_ytdlp(stem) + plan.name->substr(stem.size());
        if (!plan.automatic && plan.name != requested) set_filename(task, *plan.name);
    }
    return plan;
}

// Looks up what this attempt's command line depends on.
DownloadArgsInput download_input(YtdlpTask const& task, std::optional<std::string> const& proxy, AttemptMode mode,
                                 fs::path const& data_dir, std::string out_template,
                                 std::optional<fs::path> const& print_file) {
    DownloadArgsInput in;
    in.url = task.canonical_url;
    in.format_selector = task.format_selector;
    in.out_template = std::move(out_template);
    if (print_file) in.print_template = escape_template(print_file->string());
    in.ffmpeg_location = text::lossy_utf8(tools::bin_dir(data_dir).string());
    in.runtime_args = deno_runtime_args(data_dir);
    in.proxy = proxy;
    in.mode = mode;
    if (mode != AttemptMode::OtherClientsNoLogin) {
        auto cookie_file = task.cookie_file ? task.cookie_file : cookies_file_for_run(task.canonical_url, data_dir);
        if (cookie_file && path_exists(*cookie_file))
            in.cookie_file = cookie_file;
        else
            in.cookie_browser = cookie_browser_for_url(task.canonical_url);
    }
    in.rate_limit = engine::global_rate_limiter().rate();
    in.headers = task.headers;
    // Taken out in every mode; used when at most 599 whole seconds old.
    auto cached = info_json_cache().take(task.canonical_url);
    if (mode == AttemptMode::Normal && cached &&
        std::chrono::steady_clock::now() - cached->created < kInfoUsableFor + std::chrono::seconds(1) &&
        path_exists(cached->path))
        in.info_json = cached->path;
    return in;
}

// The error a failed run leaves on the task.
std::string failure_message(std::string const& err_text, int code) {
    if (is_bot_check_error(err_text)) return one_line(bot_check_advice());
    if (is_reload_error(err_text)) return one_line(reload_advice());
    return "解析失败（" + std::to_string(code) + "）：" + std::string(text::trim_unicode(reported_line(err_text)));
}

// The mode a refused YouTube run goes on in; none when the failure stands.
std::optional<AttemptMode> retry_mode(YtdlpTask const& task, AttemptMode mode, bool used_login,
                                      std::string const& err_text, tools::RunLog& log, std::string const& tag) {
    if (!is_youtube_url(task.canonical_url) || !is_retryable_youtube_error(err_text)) return std::nullopt;
    if (mode == AttemptMode::Normal) {
        log.append(tag + "YouTube 解析被拒，换客户端重试");
        return AttemptMode::OtherClients;
    }
    if (mode == AttemptMode::OtherClients && used_login &&
        (is_reload_error(err_text) || is_stale_kernel_error(err_text))) {
        log.append(tag + "仍被拒，去掉登录 cookies 重试");
        return AttemptMode::OtherClientsNoLogin;
    }
    return std::nullopt;
}

// After a clean exit: the file this run made, found and moved out of the work folder; the task done.
void finish_run(EventSink* app, YtdlpTask& task, tools::RunLog& log, std::string const& tag, NamePlan const& plan,
                RunState const& run, std::optional<std::string> produced, fs::path const& work, fs::path const& dir,
                std::chrono::system_clock::time_point start) {
    if (!produced) {
        // Without a printed path: the work folder and the output lines, only names of files there.
        auto present = [&](std::optional<std::string> const& n) {
            return n && regular_file_in(work, *n) ? n : std::nullopt;
        };
        auto found = find_output_file(work, start);
        if (plan.automatic)
            produced = found ? found : present(run.last_seen);
        else
            produced = present(plan.name) ? plan.name : present(run.last_seen) ? run.last_seen : found;
    }
    if (produced) {
        std::string wanted = engine::safe_file_name(*produced);
        if (!has_short_extension(wanted)) wanted += ".mp4";
        auto moved = move_into_folder(work / *produced, dir, wanted, task.id);
        if (!moved) {
            log.append(tag + "保存失败：" + moved.error());
            fail(app, task, "保存文件失败：" + moved.error());
            return;
        }
        // The stored name is the file on disk, whatever the safe-name rule or the numbering did.
        set_filename(task, *moved);
        task.made_file.store(true);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (task.status.transition_any({TaskStatus::Downloading, TaskStatus::Merging}, TaskStatus::Done)) {
        task.speed.store(0);
        task.set_progress(1.0);
        // The figures of what is on disk, not of the last stream yt-dlp fetched.
        if (auto name = task.get_filename(); name && task.made_file.load()) {
            struct stat st {};
            if (::lstat((dir / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                MutexLock lock(task.emit_m);
                task.total.store(static_cast<std::uint64_t>(st.st_size));
                task.downloaded.store(static_cast<std::uint64_t>(st.st_size));
                task.total_known.store(true);
            }
        }
        emit_update(app, task);
    }
}

struct Attempt {
    Outcome outcome = Outcome::Finished;
    AttemptMode next = AttemptMode::Normal;  // with Retry
};

// A finished-looking file in the work folder was left by a run that did not end done (a failure, a
// pause, a program that stopped): nothing says it is whole, and yt-dlp would take it as downloaded.
void drop_unconfirmed_outputs(fs::path const& work) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (has_media_extension(name) && !has_format_part(name)) stale.push_back(it->path());
    }
    for (auto const& p : stale) ::unlink(p.c_str());
}

Attempt run_once(EventSink* app, YtdlpTask& task, std::optional<std::string> const& proxy, AttemptMode mode,
                 fs::path const& data_dir, VideoRunOptions const& options, engine::Ticker& sampler) {
    std::string const tag = "[#" + std::to_string(task.id) + "] ";
    fs::path const dir(task.dir.empty() ? "." : task.dir);
    std::error_code ec;
    fs::create_directories(dir, ec);

    // A pause or removal that came before this attempt (or between a failed run and its retry)
    // leaves the task alone.
    if (!task.status.transition_any({TaskStatus::Connecting, TaskStatus::Downloading, TaskStatus::Merging},
                                    TaskStatus::Downloading))
        return {};
    task.set_error(std::nullopt);
    auto start = std::chrono::system_clock::now();
    emit_update(app, task);

    auto const plan = resolve_name(task);
    // yt-dlp writes into the task's own work folder, so its partial files are this task's alone and
    // resume on the next run; the finished file gets a free name in the folder at the end.
    fs::path const work = task.work_dir();
    drop_unconfirmed_outputs(work);
    std::string out_template = template_in(work, (plan.name ? escape_template(stem_of(*plan.name))
                                                            : "%(title)." + std::to_string(kStemBytesForYtdlp) + "B") +
                                                     ".%(ext)s");

    std::optional<fs::path> print_file;
    if (auto run_dir = platform::private_dir(kRunFolder)) print_file = *run_dir / unique_file_name("out-", ".txt");

    auto input = download_input(task, proxy, mode, data_dir, std::move(out_template), print_file);
    input.title_in_name = !plan.name;
    auto args = build_download_args(input);

    auto log = tools::open_ytdlp_log(data_dir);
    auto program = tools::ytdlp_exe_path(data_dir);
    log->append("========== " + tag + "开始 " + task.canonical_url);
    log->append(tag +
                "CMD: " + tools::masked_command_line(text::lossy_utf8(program.string()), args.command.logical_args()));

    auto finish_print_file = [&] {
        if (print_file) fs::remove(*print_file, ec);
    };
    auto start_failed = [&](std::string const& why) {
        log->append(tag + "启动失败：" + why);
        finish_print_file();
        fail(app, task, "无法启动 yt-dlp：" + why);
        return Attempt{};
    };
    auto prepared = prepare_command(args.command);
    if (!prepared) return start_failed(prepared.error());
    // Held until the child is reaped, so the tools folder is not swapped under a running yt-dlp.
    tools::YtdlpUseGuard in_use;
    auto child = platform::spawn_process({program, prepared->argv, ytdlp_env()});
    if (!child) return start_failed(child.error());
    auto proc = *child;
    {
        MutexLock lock(task.process_m);
        task.process = proc;
    }
    // The pause or removal may have looked at the slot before the process was in it.
    if (stopped(task)) proc->kill();

    RunState run;
    RunSampler sample(app, task, run.live, work, options);
    auto sampling = sampler.add(options.speed_interval, [&sample] { sample(); });
    std::string err_text;
    LineReader out_lines([&](std::string const& line) { handle_stdout_line(app, task, *log, run, line); });
    LineReader err_lines([&](std::string const& line) {
        log->append(tag + "ERR: " + line);
        err_text += line + "\n";
    });
    int code =
        proc->pump([&](std::string_view d) { out_lines.feed(d); }, [&](std::string_view d) { err_lines.feed(d); });
    out_lines.finish();
    err_lines.finish();
    sampling.stop();
    {
        MutexLock lock(task.process_m);
        if (task.process == proc)
            task.process.reset();
        else
            code = -1;
    }
    log->append(tag + "退出码：" + std::to_string(code));

    if (stopped(task)) {
        finish_print_file();
        return {};
    }

    if (code == 0) {
        std::optional<std::string> produced = print_file ? printed_output(*print_file, work) : std::nullopt;
        finish_print_file();
        finish_run(app, task, *log, tag, plan, run, std::move(produced), work, dir, start);
        return {};
    }
    finish_print_file();

    if (run.live.stalled.load()) {
        auto limit = std::chrono::duration_cast<std::chrono::seconds>(options.stall_limit).count();
        log->append(tag + "停滞 " + std::to_string(limit) + " 秒，结束 yt-dlp");
        fail(app, task,
             "下载中断：" + std::to_string(limit) + " 秒没有收到数据" +
                 (run.retry_reason ? "（" + *run.retry_reason + "）" : std::string()));
        return {};
    }
    if (auto next = retry_mode(task, mode, args.used_login, err_text, *log, tag)) return {Outcome::Retry, *next};
    fail(app, task, failure_message(err_text, code));
    return {};
}

}  // namespace

bool has_short_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 4) return false;
    return std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

bool wants_automatic_name(std::optional<std::string> const& requested) {
    if (!requested || requested->empty()) return true;
    if (text::iequals_ascii(*requested, "download") || text::iequals_ascii(*requested, "video")) return true;
    if (*requested == "视频") return true;
    return !has_short_extension(*requested);
}

std::string escape_template(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

bool has_media_extension(std::string_view name) {
    static constexpr std::string_view kMedia[] = {".mp4", ".mkv", ".webm", ".mov", ".m4a",
                                                  ".mp3", ".flv", ".aac",  ".opus"};
    std::string lower = text::to_lower_ascii(name);
    return std::any_of(std::begin(kMedia), std::end(kMedia), [&](std::string_view e) { return lower.ends_with(e); });
}

std::optional<std::string> find_output_file(fs::path const& dir, std::chrono::system_clock::time_point start,
                                            std::function<bool(std::string const&)> const& skip) {
    struct Candidate {
        std::string name;
        std::chrono::system_clock::time_point mtime;
    };
    std::vector<Candidate> found;
    auto earliest = start - std::chrono::seconds(2);
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!has_media_extension(name) || has_format_part(name)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        auto mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < earliest) continue;
        if (skip && skip(name)) continue;
        found.push_back({std::move(name), mtime});
    }
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.mtime > b.mtime; });
    if (found.empty()) return std::nullopt;
    return found.front().name;
}

void run_ytdlp_download(std::shared_ptr<EventSink> const& app, YtdlpTaskPtr const& task,
                        std::optional<std::string> const& proxy, AttemptMode mode, fs::path const& data_dir,
                        VideoRunOptions const& options, engine::Ticker* sampler) {
    std::optional<engine::Ticker> own;
    if (!sampler) sampler = &own.emplace("vld-ytdlp-speed");
    task->begin_run();
    for (;;) {
        auto attempt = run_once(app.get(), *task, proxy, mode, data_dir, options, *sampler);
        if (attempt.outcome != Outcome::Retry) break;
        mode = attempt.next;
    }
    engine::name_reservations().release(task->id);
    task->end_run();
}

void run_ytdlp_task(std::shared_ptr<EventSink> app, YtdlpTaskPtr task, std::optional<std::string> proxy,
                    fs::path const& data_dir, VideoRunOptions const& options, engine::Ticker* sampler) {
    if (task->status.load() != TaskStatus::Connecting) return;
    emit_update(app.get(), *task);
    run_ytdlp_download(app, task, proxy, AttemptMode::Normal, data_dir, options, sampler);
}

YtdlpRunner ytdlp_runner(fs::path data_dir, VideoRunOptions options) {
    // One sampling thread for every video run of the program.
    auto sampler = std::make_shared<engine::Ticker>("vld-ytdlp-speed");
    return [data_dir = std::move(data_dir), options, sampler](std::shared_ptr<EventSink> app, YtdlpTaskPtr task,
                                                              std::optional<std::string> proxy) {
        run_ytdlp_task(std::move(app), std::move(task), std::move(proxy), data_dir, options, sampler.get());
    };
}

}  // namespace vld::video
