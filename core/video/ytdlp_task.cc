/*
 * Keeps the state of one video task, shares it between threads and decides when its files on disk
 * may go. Text fields and progress sit behind small mutexes and are handed out as copies, while
 * the counters are atomics. A deletion asked for between begin_run and end_run is only noted;
 * end_run carries it out if the task is marked removed by then.
 */
#include "core/video/ytdlp_task.h"

#include <unistd.h>

#include <filesystem>

#include "core/engine/naming.h"
#include "core/video/link_rules.h"

namespace vld::video {

// Members initialise in declaration order, so source_url is already filled when canonical_url is
// derived from it; moving either declaration in the struct would break that.
YtdlpTask::YtdlpTask(std::uint64_t id_, std::string source_url_, std::string dir_, std::optional<std::string> filename_,
                     std::string format_selector_, net::HeaderList headers_, std::optional<std::string> cookie_file_)
    : source_url(std::move(source_url_)),
      canonical_url(normalize_video_url(source_url)),
      headers(std::move(headers_)),
      dir(std::move(dir_)),
      format_selector(std::move(format_selector_)),
      cookie_file(std::move(cookie_file_)),
      id(id_),
      filename(std::move(filename_)) {}

std::optional<std::string> YtdlpTask::get_filename() const {
    MutexLock lock(filename_m);
    return filename;
}
std::optional<std::string> YtdlpTask::get_title() const {
    MutexLock lock(title_m);
    return title;
}
std::optional<std::string> YtdlpTask::get_error() const {
    MutexLock lock(error_m);
    return error;
}
void YtdlpTask::set_error(std::optional<std::string> e) {
    MutexLock lock(error_m);
    error = std::move(e);
}
double YtdlpTask::get_progress() const {
    MutexLock lock(progress_m);
    return progress;
}
void YtdlpTask::set_progress(double p) {
    MutexLock lock(progress_m);
    progress = p;
}
void YtdlpTask::kill_process() {
    std::shared_ptr<platform::ChildProcess> p;
    {
        MutexLock lock(process_m);
        // The copied pointer keeps the child object alive after the lock is dropped, so kill()
        // runs without holding up other users of process_m.
        p = process;
    }
    if (p) p->kill();
}

std::filesystem::path YtdlpTask::work_dir() const {
    // With dir "/v" and id 7 this is "/v/.velodra-7"; an empty dir means the current folder.
    return std::filesystem::path(dir.empty() ? "." : dir) / (".velodra-" + std::to_string(id));
}

void YtdlpTask::delete_now() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
    auto name = get_filename();
    // A name alone proves nothing, since it may be just the requested one: made_file must say that
    // this task produced the file. A name that safe_file_name would change is left alone.
    if (made_file.load() && name && !name->empty() && engine::safe_file_name(*name) == *name)
        ::unlink((std::filesystem::path(dir.empty() ? "." : dir) / *name).c_str());
}

void YtdlpTask::delete_own_files() {
    MutexLock lock(life_m_);
    delete_requested_ = true;
    if (!running_) delete_now();
}

void YtdlpTask::delete_work_folder() {
    MutexLock lock(life_m_);
    work_delete_requested_ = true;
    if (running_) return;
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
}

void YtdlpTask::begin_run() {
    MutexLock lock(life_m_);
    running_ = true;
}

void YtdlpTask::end_run() {
    MutexLock lock(life_m_);
    running_ = false;
    if (!removed.load()) return;
    if (delete_requested_) {
        // Comes first because it covers the work folder too, so the lesser request needs no
        // separate handling when both were made.
        delete_now();
    } else if (work_delete_requested_) {
        std::error_code ec;
        std::filesystem::remove_all(work_dir(), ec);
    }
}

json ytdlp_task_to_json(YtdlpTask const& task) {
    json j = json::object();
    double progress = task.get_progress();
    auto filename = task.get_filename();
    auto error = task.get_error();
    auto title = task.get_title();
    bool known = task.total_known.load();
    auto total = task.total.load();
    auto downloaded = task.downloaded.load();
    j["id"] = task.id;
    j["kind"] = "ytdlp";
    j["url"] = task.source_url;
    j["filename"] = filename ? json(*filename) : json(nullptr);
    j["filepath"] = filename ? json((std::filesystem::path(task.dir) / *filename).string()) : json(nullptr);
    j["dir"] = task.dir;
    j["status"] = engine::status_word(task.status.code(), true);
    j["total"] = known ? json(total) : json(nullptr);
    j["downloaded"] = downloaded;
    j["speed"] = task.speed.load();
    j["error"] = error ? json(*error) : json(nullptr);
    // Byte counts win over the stored progress once a nonzero total is known: 50 of 200 gives
    // 0.25, and 210 of 200 is capped at 1.0.
    if (known && total > 0) progress = std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
    j["progress"] = progress;
    j["title"] = title ? json(*title) : json(nullptr);
    j["segments"] = json::array();
    return j;
}

}  // namespace vld::video
