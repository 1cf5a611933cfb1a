/*
 * Installs, updates and checks the external tools, with locks per tools folder keeping parallel
 * procedures apart. Install and update share one course: make the folder, take yt-dlp, ffmpeg and
 * deno in turn under their own locks, and record versions in kernel.json before deno, whose
 * failure is only logged. The daily check adds a missing deno, sleeps, claims the day in
 * kernel.json, then compares the local yt-dlp with GitHub and the mirrors and updates when either
 * is newer.
 */
#include "core/tools/kernel_procedures.h"

#include <map>
#include <memory>
#include <thread>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/tools/kernel_state.h"
#include "core/tools/tool_sources.h"
#include "core/tools/ytdlp_use.h"
#include "platform/process.h"

namespace vld::tools {

namespace {

using Steady = std::chrono::steady_clock;

// One mutex per tools folder and purpose, made on first use and kept for the life of the process.
std::mutex& named_lock(std::filesystem::path const& data_dir, std::string_view purpose) {
    static std::mutex table_m;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::error_code ec;
    // The folder is made absolute and its "." and ".." parts are folded, so "d" and "x/../d" share
    // one mutex.
    auto dir = std::filesystem::absolute(bin_dir(data_dir), ec).lexically_normal();
    std::string key = dir.string() + '\n' + std::string(purpose);
    // Held just for the lookup; the caller waits on the returned mutex after this lock is gone.
    // The reference stays valid because entries are never erased.
    std::lock_guard lock(table_m);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// A path that cannot be examined counts as absent, since this form of exists gives false on an
// error.
bool present(std::filesystem::path const& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::uint64_t now_unix_s(ToolEnv const& env) {
    std::uint64_t ms = env.clock ? env.clock->unix_ms() : now_unix_ms();
    return ms / 1000;
}

std::string version_output(std::filesystem::path const& data_dir, bool need_success) {
    YtdlpUseGuard in_use;
    platform::SpawnOptions o;
    o.program = ytdlp_exe_path(data_dir);
    o.args = {"--version"};
    auto r = platform::run_and_collect(o);
    if (!r) return "";
    if (need_success && r->exit_code != 0) return "";
    return std::string(text::trim_unicode(text::lossy_utf8(r->out)));
}

constexpr std::uint64_t kDay = 86400;

// ffmpeg counts as installed only together with its probe: yt-dlp needs both.
bool ffmpeg_present(std::filesystem::path const& dir) {
    return present(ffmpeg_exe_path(dir)) && present(ffprobe_exe_path(dir));
}

// A freshly installed ffmpeg must start, with its probe, before the tools are called ready; when
// either does not, both go again so that the next attempt installs them afresh.
Status ffmpeg_runs(std::filesystem::path const& dir) {
    for (auto const& program : {ffmpeg_exe_path(dir), ffprobe_exe_path(dir)}) {
        platform::SpawnOptions o;
        o.program = program;
        o.args = {"-version"};
        auto r = platform::run_and_collect(o);
        if (r && r->exit_code == 0) continue;
        std::error_code ec;
        std::filesystem::remove(ffmpeg_exe_path(dir), ec);
        std::filesystem::remove(ffprobe_exe_path(dir), ec);
        return make_error("媒体组件 ffmpeg 安装后无法运行（" + program.filename().string() + "），请重试");
    }
    return ok_status();
}

}  // namespace

// Returns the lock already held; it is released when the caller's object dies. No tool key may be
// "install", as install_kernel would then lock the same mutex twice.
std::unique_lock<std::mutex> lock_install(std::filesystem::path const& data_dir) {
    return std::unique_lock(named_lock(data_dir, "install"));
}

std::unique_lock<std::mutex> lock_tool(std::filesystem::path const& data_dir, KernelComponent const& tool) {
    return std::unique_lock(named_lock(data_dir, tool.key));
}

std::string read_tool_version(std::filesystem::path const& data_dir) { return version_output(data_dir, false); }
std::string read_ytdlp_version(std::filesystem::path const& data_dir) { return version_output(data_dir, true); }

Status install_kernel(ToolEnv const& env, net::ClientHandle client) {
    auto const& dir = env.data_dir;
    // The folder has to exist before kernel.json is written, as write_kernel_state does not create
    // it.
    if (auto st = files::make_dirs(bin_dir(dir)); !st) return st;
    auto install = lock_install(dir);
    KernelJob job(env, std::move(client));
    job.progress(1, offline_package_manifest(env.program_dir) ? "正在从离线包安装…" : "正在准备下载…");

    std::string ytdlp_version, ffmpeg_version;
    {
        auto tool = lock_tool(dir, kYtdlp);
        // Looked up under the lock: a thread that waited here finds the tool another one installed
        // and skips its own install. ytdlp_version then stays empty, and write_kernel_versions
        // keeps the recorded one.
        if (!present(ytdlp_exe_path(dir))) {
            auto r = install_component(job, kYtdlp);
            if (!r) return Error{r.error()};
            ytdlp_version = *r;
        }
    }
    {
        auto tool = lock_tool(dir, kFfmpeg);
        if (!ffmpeg_present(dir)) {
            auto r = install_component(job, kFfmpeg);
            if (!r) return Error{r.error()};
            // The trial run stays inside the lock, so a procedure that checks under it cannot take
            // an unproven ffmpeg for installed.
            if (auto st = ffmpeg_runs(dir); !st) return st;
            ffmpeg_version = *r;
        }
    }
    write_kernel_versions(dir, ytdlp_version, ffmpeg_version);
    {
        auto tool = lock_tool(dir, kDeno);
        if (!present(deno_exe_path(dir))) {
            auto r = install_component(job, kDeno);
            if (!r) job.log("Deno 安装失败（不影响使用）：" + r.error());
        }
    }
    job.progress(100, "内核已就绪");
    return ok_status();
}

Status kernel_install(ToolEnv const& env, net::ClientHandle client) { return install_kernel(env, std::move(client)); }

Result<std::string> kernel_update(ToolEnv const& env, net::ClientHandle client) {
    auto const& dir = env.data_dir;
    if (auto st = files::make_dirs(bin_dir(dir)); !st) return Error{st.error()};
    KernelJob job(env, std::move(client));
    job.progress(1, "正在连接更新源…");

    std::string ytdlp_version, ffmpeg_version;
    {
        auto tool = lock_tool(dir, kYtdlp);
        // No presence check, unlike install_kernel: an existing yt-dlp is updated too. The install
        // lock is not taken; the tool lock alone keeps a parallel install out.
        auto r = update_component(job, kYtdlp);
        if (!r) return Error{r.error()};
        ytdlp_version = *r;
    }
    {
        auto tool = lock_tool(dir, kFfmpeg);
        if (!ffmpeg_present(dir)) {
            auto r = update_component(job, kFfmpeg);
            if (!r) return Error{r.error()};
            if (auto st = ffmpeg_runs(dir); !st) return Error{st.error()};
            ffmpeg_version = *r;
        }
    }
    write_kernel_versions(dir, ytdlp_version, ffmpeg_version);
    {
        auto tool = lock_tool(dir, kDeno);
        if (!present(deno_exe_path(dir))) {
            auto r = update_component(job, kDeno);
            if (!r) job.log("Deno 安装失败（不影响使用）：" + r.error());
        }
    }
    job.progress(100, "解析内核已更新到最新版");
    // The caller gets what the installed program prints, not the ytdlp_version recorded above.
    return read_tool_version(dir);
}

bool kernel_ready(ToolEnv const& env) { return kernel_ready_check(env.data_dir); }

void install_kernel_at_startup(ToolEnv const& env, net::ClientHandle client) {
    // Nobody waits for the start-up install: its progress and log lines are all it reports.
    (void)install_kernel(env, std::move(client));
}

std::optional<std::string> github_latest_tag(KernelJob const& job) {
    auto limit = job.env.timings.release_page_limit;
    auto deadline = Steady::now() + limit;
    std::optional<std::string> final_url;
    net::HttpRequest req;
    req.url = job.env.github_base + "/yt-dlp/yt-dlp/releases/latest";
    req.stall_timeout = limit + std::chrono::seconds(1);
    net::Transfer t;
    t.on_head = [&](net::HttpResponse const& r) {
        final_url = r.final_url;
        // The head already names the final URL, so the transfer ends here without the page body.
        return false;
    };
    t.should_stop = [&] { return Steady::now() >= deadline; };
    auto r = job.client->perform(req, t);
    if (!r || !final_url) return std::nullopt;
    std::string_view url = *final_url;
    // Text after the last slash: "tag/9.10" gives "9.10". A URL ending in "releases" fails the
    // digit test and one ending in a slash leaves nothing, so both yield no tag.
    auto last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    if (last.empty() || last[0] < '0' || last[0] > '9') return std::nullopt;
    return std::string(last);
}

void auto_update_ytdlp(ToolEnv const& env, net::ClientHandle client) {
    auto const& dir = env.data_dir;
    {
        auto tool = lock_tool(dir, kDeno);
        if (!present(deno_exe_path(dir)) && files::make_dirs(bin_dir(dir))) {
            // The client is copied, not moved, because the check further down needs it again.
            KernelJob job(env, client);
            // Video downloads work without deno; a failure shows only in the log lines.
            (void)install_component(job, kDeno);
        }
    }
    // The block above has released deno's lock, so nobody waits on this sleep for a tool.
    std::this_thread::sleep_for(env.timings.auto_check_delay);
    if (!present(ytdlp_exe_path(dir))) return;

    auto now = now_unix_s(env);
    bool due = false;
    // Test and stamp are one update_kernel_state call, so two threads cannot both find the check
    // due. With a stamp of 100000, a now of 150000 gives age 50000 and leaves the file unwritten,
    // while 186400 gives 86400 and is due.
    update_kernel_state(dir, [&](json& state) {
        if (auto last = json_u64(state, "lastAutoCheck")) {
            // A stamp in the future, as after the clock was set back, counts as age 0; a plain
            // unsigned subtraction would wrap to a huge age.
            std::uint64_t age = now > *last ? now - *last : 0;
            if (age < kDay) return false;
        }
        state["lastAutoCheck"] = now;
        due = true;
        return true;
    });
    // From here the day counts as checked, unless the update fails.
    if (!due) return;

    auto local = read_ytdlp_version(dir);
    if (local.empty()) return;

    KernelJob job(env, std::move(client));
    auto tag = github_latest_tag(job);
    if (!tag) job.github_state = GithubState::failed;
    std::string mirror;
    if (auto m = fetch_mirror_manifest(job)) mirror = m->ytdlp.version;
    std::string github = tag.value_or("");
    // A source that gave nothing is an empty text, which compares below any version with digits:
    // mirror "" against GitHub "9.10" picks GitHub. On a tie the mirror's text is taken.
    std::string remote = version_less(mirror, github) ? github : mirror;
    auto shown = [](std::string const& v) { return v.empty() ? std::string("连不上") : v; };
    job.log("自动检查 yt-dlp：本机 " + local + "，GitHub " + shown(github) + "，加速节点 " + shown(mirror));
    if (remote.empty() || !version_less(local, remote)) return;

    // GitHub is also marked failed when it answered without anything newer: with local 9.1, GitHub
    // 9.1 and mirror 9.2, just the mirror has the new version.
    if (!tag || !version_less(local, *tag)) job.github_state = GithubState::failed;
    job.log("开始自动更新 yt-dlp：" + local + " → " + remote);
    // Declared outside the block so that the result outlives the tool lock; the initial error is
    // overwritten before anything reads it.
    Result<std::string> updated = make_error("");
    {
        auto tool = lock_tool(dir, kYtdlp);
        updated = update_component(job, kYtdlp);
    }
    if (!updated) {
        job.log("自动更新 yt-dlp 失败：" + updated.error());
        // On the current state, so that versions written by another procedure meanwhile are kept.
        update_kernel_state(dir, [](json& state) {
            // With the stamp gone, the next run of this check is due at once instead of after a
            // day.
            state.erase("lastAutoCheck");
            return true;
        });
        return;
    }
    write_kernel_versions(dir, *updated, "");
}

}  // namespace vld::tools
