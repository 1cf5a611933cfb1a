#include "core/video/ytdlp_runner.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/tools/tool_paths.h"
#include "core/tools/ytdlp_use.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "core/video/run_log.h"
#include "core/video/ytdlp_output.h"
#include "core/video/ytdlp_probe.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace vld::video {
namespace {

using engine::TaskStatus;

bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void emit_update(engine::EventSink* app, YtdlpTask const& task) {
    if (!app) return;
    std::lock_guard lock(task.emit_m);
    if (task.removed.load()) return;
    app->emit("task:update", ytdlp_task_to_json(task));
}

bool stopped(YtdlpTask const& task) {
    return task.removed.load() || task.status.load() == TaskStatus::Paused;
}

void set_filename(YtdlpTask& task, std::optional<std::string> name) {
    std::lock_guard lock(task.filename_m);
    task.filename = std::move(name);
}

std::string stem_of(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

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

bool is_partial_file(std::string const& name) {
    std::string lower = text::to_lower_ascii(name);
    return lower.ends_with(".part") || lower.ends_with(".ytdl") || text::contains(lower, ".part-frag");
}

// As an HTTP task does: the name stays when yt-dlp's partial files of it are there to be resumed,
// or when nothing else has it; otherwise the first "stem (n).ext" that no file of the folder
// (finished or partial) starts with and no other live task holds. The name is reserved.
std::optional<std::string> settle_stream_name(fs::path const& dir, std::string const& wanted, std::uint64_t id) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path().filename().string());
    std::string stem = stem_of(wanted);
    std::string ext = wanted.substr(stem.size());
    auto starts = [&](std::string const& s, bool partial_only) {
        return std::any_of(entries.begin(), entries.end(), [&](std::string const& e) {
            return e.starts_with(s + ".") && (!partial_only || is_partial_file(e));
        });
    };
    auto taken = [&](std::string const& cand_stem, std::string const& cand) {
        return starts(cand_stem, false) || engine::name_taken(dir, cand, id);
    };
    bool resumable = starts(stem, true) && !engine::name_reservations().held_by_other(dir, wanted, id);
    if ((resumable || !taken(stem, wanted)) && engine::name_reservations().reserve(dir, wanted, id)) return wanted;
    for (int n = 1; n <= 9999; ++n) {
        std::string cand_stem = stem + " (" + std::to_string(n) + ")";
        std::string cand = cand_stem + ext;
        if (!taken(cand_stem, cand) && engine::name_reservations().reserve(dir, cand, id)) return cand;
    }
    return std::nullopt;
}


std::string reported_line(std::string const& err) {
    std::optional<std::string_view> found;
    std::string_view rest = err;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        if (text::contains(line, "ERROR")) found = line;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return found ? std::string(*found) : std::string(text::last_code_points(err, 300));
}

std::string one_line(std::string const& s) {
    std::string out = s;
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The path this run printed after moving its file: accepted only when it is a regular file directly
// in the task's folder.
std::optional<std::string> printed_output(fs::path const& print_file, fs::path const& dir) {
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
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    if (!fs::equivalent(p.parent_path(), dir, ec) || ec) return std::nullopt;
    auto name = p.filename().string();
    if (engine::safe_file_name(name) != name) return std::nullopt;
    return name;
}

// A template field list inside the folder, the folder's own text taken literally; an empty folder
// means the working folder, as a path join would have it.
std::string template_in(fs::path const& dir, std::string const& fields) {
    std::string d = escape_template(dir.string());
    if (!d.empty() && d.back() != '/') d += '/';
    return d + fields;
}

struct RunState {
    std::optional<std::string> last_seen;
};

void handle_stdout_line(engine::EventSink* app, YtdlpTask& task, RunLog& log, RunState& run, std::string const& line) {
    std::string const tag = "[#" + std::to_string(task.id) + "] ";
    if (!is_progress_line(line)) log.append(tag + "OUT: " + line);
    if (stopped(task)) return;
    if (auto p = parse_progress_line(line)) {
        {
            std::lock_guard lock(task.progress_m);
            task.progress = p->progress;
        }
        task.total.store(p->total);
        task.total_known.store(true);
        task.downloaded.store(p->downloaded);
        if (p->speed) task.speed.store(*p->speed);
        if (task.status.load() == TaskStatus::Downloading) emit_update(app, task);
    }
    if (auto name = captured_output_name(line)) run.last_seen = *name;
    if (is_merger_line(line) && task.status.transition(TaskStatus::Downloading, TaskStatus::Merging))
        emit_update(app, task);
}

enum class Outcome { Finished, Retry };

Outcome run_once(engine::EventSink* app, YtdlpTask& task, std::optional<std::string> const& proxy, int mode,
                 fs::path const& data_dir) {
    std::string const tag = "[#" + std::to_string(task.id) + "] ";
    fs::path const dir(task.dir.empty() ? "." : task.dir);
    std::error_code ec;
    fs::create_directories(dir, ec);

    // A pause or removal that came before this attempt (or between a failed run and its retry)
    // leaves the task alone.
    if (!task.status.transition_any({TaskStatus::Connecting, TaskStatus::Downloading, TaskStatus::Merging},
                                    TaskStatus::Downloading))
        return Outcome::Finished;
    task.set_error(std::nullopt);
    auto start = std::chrono::system_clock::now();
    emit_update(app, task);

    auto requested = task.get_filename();
    bool automatic = wants_automatic_name(requested);
    std::optional<std::string> name;  // the name the template is built from; none: the video's title
    if (automatic) {
        set_filename(task, std::nullopt);
    } else {
        name = engine::safe_file_name(*requested);
    }
    if (is_stream_url(task.canonical_url, "")) {
        // A stream names no video, and every stream of a server tends to be "index" or "master":
        // it gets a free name, so that two tasks never share one file.
        if (auto settled = settle_stream_name(dir, name ? *name : stream_base_name(task.canonical_url), task.id))
            name = settled;
    }
    if (name && name != requested) set_filename(task, *name);
    std::string const out_template =
        template_in(dir, (name ? escape_template(stem_of(*name)) : std::string("%(title)s")) + ".%(ext)s");

    std::optional<fs::path> print_file;
    if (auto run_dir = platform::private_dir(kRunFolder)) print_file = *run_dir / unique_file_name("out-", ".txt");

    YtdlpCommand c;
    c.add_all({"-f", task.format_selector});
    c.add_all({"--newline", "--no-playlist", "--no-warnings"});
    c.add_all({"--merge-output-format", "mp4"});
    c.add_all({"-o", out_template});
    if (print_file) c.add_all({"--print-to-file", "after_move:filepath", escape_template(print_file->string())});
    c.add_all({"--retries", "10", "--fragment-retries", "10", "--retry-sleep", "exp=1:30", "--concurrent-fragments", "4"});
    c.add_all({"--ffmpeg-location", text::lossy_utf8(tools::bin_dir(data_dir).string())});
    c.add_all(deno_runtime_args(data_dir));
    c.add_all(youtube_extractor_args(task.canonical_url));
    if (mode == 1 || mode == 2) c.add_all(youtube_retry_args());
    if (proxy) c.add_proxy(*proxy);
    bool cookies_given = false;
    bool used_login = false;
    if (mode == 0 || mode == 1) {
        auto cookie_file = task.cookie_file ? task.cookie_file : cookies_file_for_url(task.canonical_url, data_dir);
        if (cookie_file && path_exists(*cookie_file)) {
            c.add_all({"--cookies", *cookie_file});
            cookies_given = true;
            used_login = true;
        } else if (auto browser = cookie_browser_for_url(task.canonical_url)) {
            c.add_all({"--cookies-from-browser", *browser});
            used_login = true;
        }
    }
    if (auto rate = engine::global_rate_limiter().rate(); rate > 0) c.add_all({"--limit-rate", std::to_string(rate)});
    for (auto const& [header, value] : task.headers) {
        if (!header_passable(header, value)) continue;
        if (text::iequals_ascii(text::trim_ascii(header), "cookie")) {
            if (mode == 2 || cookies_given) continue;
            c.add_header("Cookie", value);
            used_login = true;
        } else {
            c.add_header(header, value);
        }
    }
    // Taken out in every mode; used when at most 599 whole seconds old.
    auto cached = info_json_cache().take(task.canonical_url);
    if (mode == 0 && cached && std::chrono::steady_clock::now() - cached->created < kInfoUsableFor + std::chrono::seconds(1) &&
        path_exists(cached->path)) {
        c.add_all({"--load-info-json", cached->path});
    } else {
        c.add_all({"--", task.canonical_url});
    }

    auto log = open_ytdlp_log(data_dir);
    auto program = tools::ytdlp_exe_path(data_dir);
    log->append("========== " + tag + "开始 " + task.canonical_url);
    log->append(tag + "CMD: " + masked_command_line(text::lossy_utf8(program.string()), c.logical_args()));

    auto finish_print_file = [&] {
        if (print_file) fs::remove(*print_file, ec);
    };
    auto start_failed = [&](std::string const& why) {
        log->append(tag + "启动失败：" + why);
        finish_print_file();
        if (task.status.transition_any({TaskStatus::Downloading, TaskStatus::Merging}, TaskStatus::Error)) {
            task.set_error("无法启动 yt-dlp：" + why);
            emit_update(app, task);
        }
        return Outcome::Finished;
    };
    auto prepared = prepare_command(c);
    if (!prepared) return start_failed(prepared.error());
    // Held until the child is reaped, so the tools folder is not swapped under a running yt-dlp.
    tools::YtdlpUseGuard in_use;
    auto child = platform::spawn_process({program, prepared->argv, ytdlp_env()});
    if (!child) return start_failed(child.error());
    auto proc = *child;
    {
        std::lock_guard lock(task.process_m);
        task.process = proc;
    }
    // The pause or removal may have looked at the slot before the process was in it.
    if (stopped(task)) proc->kill();

    RunState run;
    std::string err_text;
    LineReader out_lines([&](std::string const& line) { handle_stdout_line(app, task, *log, run, line); });
    LineReader err_lines([&](std::string const& line) {
        log->append(tag + "ERR: " + line);
        err_text += line + "\n";
    });
    int code = proc->pump([&](std::string_view d) { out_lines.feed(d); }, [&](std::string_view d) { err_lines.feed(d); });
    out_lines.finish();
    err_lines.finish();
    {
        std::lock_guard lock(task.process_m);
        if (task.process == proc)
            task.process.reset();
        else
            code = -1;
    }
    log->append(tag + "退出码：" + std::to_string(code));

    if (stopped(task)) {
        finish_print_file();
        return Outcome::Finished;
    }

    if (code == 0) {
        std::optional<std::string> name = print_file ? printed_output(*print_file, dir) : std::nullopt;
        finish_print_file();
        if (!name) {
            // Without a printed path: the folder and the output lines, never a file another live task holds.
            auto skip = [&](std::string const& n) { return engine::name_reservations().held_by_other(dir, n, task.id); };
            auto found = find_output_file(dir, start, skip);
            if (automatic)
                name = found;
            else
                name = task.get_filename() ? task.get_filename() : run.last_seen ? run.last_seen : found;
            if (name && !has_short_extension(*name)) *name += ".mp4";
        }
        if (name) set_filename(task, engine::safe_file_name(*name));
        if (task.status.transition_any({TaskStatus::Downloading, TaskStatus::Merging}, TaskStatus::Done)) {
            task.speed.store(0);
            {
                std::lock_guard lock(task.progress_m);
                task.progress = 1.0;
            }
            emit_update(app, task);
        }
        return Outcome::Finished;
    }
    finish_print_file();

    if (is_youtube_url(task.canonical_url) && is_retryable_youtube_error(err_text)) {
        if (mode == 0) {
            log->append(tag + "YouTube 解析被拒，换客户端重试");
            return Outcome::Retry;
        }
        if (mode == 1 && used_login && (is_reload_error(err_text) || is_stale_kernel_error(err_text))) {
            log->append(tag + "仍被拒，去掉登录 cookies 重试");
            return Outcome::Retry;
        }
    }
    std::string message;
    if (is_bot_check_error(err_text))
        message = one_line(bot_check_advice());
    else if (is_reload_error(err_text))
        message = one_line(reload_advice());
    else
        message = "解析失败（" + std::to_string(code) + "）：" + std::string(text::trim_unicode(reported_line(err_text)));
    if (task.status.transition_any({TaskStatus::Downloading, TaskStatus::Merging}, TaskStatus::Error)) {
        task.set_error(message);
        emit_update(app, task);
    }
    return Outcome::Finished;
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

std::optional<std::string> find_output_file(fs::path const& dir, std::chrono::system_clock::time_point start,
                                            std::function<bool(std::string const&)> const& skip) {
    static constexpr std::string_view kMedia[] = {".mp4", ".mkv", ".webm", ".mov", ".m4a",
                                                  ".mp3", ".flv", ".aac",  ".opus"};
    struct Candidate {
        std::string name;
        std::chrono::system_clock::time_point mtime;
    };
    std::vector<Candidate> found;
    auto earliest = start - std::chrono::seconds(2);
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string lower = text::to_lower_ascii(name);
        bool media = std::any_of(std::begin(kMedia), std::end(kMedia), [&](std::string_view e) { return lower.ends_with(e); });
        if (!media || lower.ends_with(".part") || lower.ends_with(".ytdl") || has_format_part(name)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < earliest) continue;
        if (skip && skip(name)) continue;
        found.push_back({std::move(name), mtime});
    }
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.mtime > b.mtime; });
    if (found.empty()) return std::nullopt;
    return found.front().name;
}

void run_ytdlp_download(std::shared_ptr<engine::EventSink> const& app, YtdlpTaskPtr const& task,
                        std::optional<std::string> const& proxy, int mode, fs::path const& data_dir) {
    for (int m = mode; m <= 2; ++m)
        if (run_once(app.get(), *task, proxy, m, data_dir) != Outcome::Retry) break;
    engine::name_reservations().release(task->id);
}

void run_ytdlp_task(std::shared_ptr<engine::EventSink> app, YtdlpTaskPtr task, std::optional<std::string> proxy,
                    fs::path const& data_dir) {
    if (task->status.load() != TaskStatus::Connecting) return;
    emit_update(app.get(), *task);
    run_ytdlp_download(app, task, proxy, 0, data_dir);
}

engine::Manager::YtdlpRunner ytdlp_runner(fs::path data_dir) {
    return [data_dir = std::move(data_dir)](std::shared_ptr<engine::EventSink> app, YtdlpTaskPtr task,
                                            std::optional<std::string> proxy) {
        run_ytdlp_task(std::move(app), std::move(task), std::move(proxy), data_dir);
    };
}

}  // namespace vld::video
