/*
 * Keeps the shared state of an HTTP download and turns it into JSON snapshots for the event sink.
 * Status changes go through a cell whose mutex and condition variable let a sleeping thread wake
 * on them. A snapshot holds the segment lock while it counts bytes and reads the name, error and
 * URL under their own locks. Emission wraps that in the emission lock, so a caller must hold none
 * of these locks when it emits or fails a task.
 */
#include "core/engine/task.h"

#include "core/engine/rate_limiter.h"

namespace vld::engine {

// The views point at string literals, so they stay valid after the call. Code 5 is the one value
// for which video matters: "merging" when true, "error" when false.
std::string_view status_word(std::uint8_t code, bool video) {
    switch (code) {
        case 0:
            return "connecting";
        case 1:
            return "downloading";
        case 2:
            return "paused";
        case 3:
            return "done";
        case 4:
            return "error";
        case 5:
            return video ? "merging" : "error";
        case 6:
            return "queued";
        default:
            return "error";
    }
}

void StatusCell::store(TaskStatus s) {
    {
        // The value is atomic, yet the lock is needed: without it a change could land between a
        // sleeper's test of the status and its wait, and the notification would be lost.
        MutexLock lock(m_);
        v_.store(static_cast<std::uint8_t>(s));
    }
    cv_.notify_all();
}

bool StatusCell::transition(TaskStatus from, TaskStatus to) {
    bool changed;
    {
        MutexLock lock(m_);
        auto expected = static_cast<std::uint8_t>(from);
        // The strong form doesn't fail spuriously, so false means the status really differed. On
        // failure the call overwrites expected with the current value, which is dropped here.
        changed = v_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
    }
    if (changed) cv_.notify_all();
    return changed;
}

bool StatusCell::transition_any(std::initializer_list<TaskStatus> from, TaskStatus to) {
    bool changed = false;
    {
        MutexLock lock(m_);
        // A separate load and store suffice because store and both transitions write under m_, so
        // the status can't change in between. An empty list matches nothing and returns false.
        auto now = v_.load();
        for (auto f : from) {
            if (now == static_cast<std::uint8_t>(f)) {
                v_.store(static_cast<std::uint8_t>(to));
                changed = true;
                break;
            }
        }
    }
    if (changed) cv_.notify_all();
    return changed;
}

bool StatusCell::sleep_while(TaskStatus while_status, std::chrono::nanoseconds d) const {
    auto want = static_cast<std::uint8_t>(while_status);
    MutexLock lock(m_);
    // The predicate is tested before waiting, so a status that already differs returns at once,
    // and spurious wake-ups go back to sleep. The result is read afresh under the lock.
    cv_.wait_for(lock, d, [&] { return v_.load() != want; });
    return v_.load() == want;
}

// url_initial is declared before url, so it copies url_ before the move empties it. Reordering
// those members would leave it reading a moved-from string.
HttpTask::HttpTask(std::uint64_t id_, std::string url_, std::string dir_, std::string filename_,
                   std::uint32_t connections_, net::HeaderList headers_, std::uint64_t max_rate_, TaskStatus status_)
    : url_initial(url_),
      headers(std::move(headers_)),
      dir(std::move(dir_)),
      id(id_),
      url(std::move(url_)),
      filename(std::move(filename_)),
      limiter(std::make_shared<RateLimiter>(max_rate_)),
      connections(connections_),
      status(status_) {}

std::string HttpTask::get_url() const {
    MutexLock lock(url_m);
    return url;
}

std::uint64_t HttpTask::max_rate() const { return limiter->rate(); }

std::string HttpTask::get_filename() const {
    MutexLock lock(filename_m);
    return filename;
}

std::optional<std::string> HttpTask::get_error() const {
    MutexLock lock(error_m);
    return error;
}

void HttpTask::set_error(std::optional<std::string> e) {
    MutexLock lock(error_m);
    error = std::move(e);
}

HttpTaskPtr new_task(std::uint64_t id, std::string url, std::string dir, std::string filename,
                     std::uint32_t connections, net::HeaderList headers, std::uint64_t max_rate, TaskStatus status) {
    return std::make_shared<HttpTask>(id, std::move(url), std::move(dir), std::move(filename), connections,
                                      std::move(headers), max_rate, status);
}

// Expects segments_m held, so a snapshot can count without locking twice. A plan with no segments
// uses the single counter. For a segment 100 to 199, done counts 199 - 100 + 1 = 100 bytes, while
// an unfinished one with cur at 150 counts 50. An open end (-1) has no length to compute, so it
// counts by cur even when done.
static std::uint64_t downloaded_locked(HttpTask const& task) REQUIRES(task.segments_m) {
    if (task.segments.empty()) return task.single_downloaded.load();
    std::uint64_t sum = 0;
    for (auto const& s : task.segments) {
        if (s->done.load() && s->end >= 0)
            sum += static_cast<std::uint64_t>(s->end) - s->start + 1;
        else {
            auto cur = s->cur.load();
            sum += cur > s->start ? cur - s->start : 0;
        }
    }
    return sum;
}

std::uint64_t task_downloaded_bytes(HttpTask const& task) {
    MutexLock lock(task.segments_m);
    return downloaded_locked(task);
}

json task_to_json(HttpTask const& task) {
    MutexLock lock(task.segments_m);
    auto filename = task.get_filename();
    bool known = task.total_known.load();
    auto total = task.total.load();
    auto downloaded = downloaded_locked(task);
    double progress = 0.0;
    // An unknown or zero total leaves progress at 0 and avoids dividing by zero; the cap keeps it
    // at 1 if more bytes are counted than the total.
    if (known && total > 0) progress = std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
    json segs = json::array();
    segs.get_ref<json::array_t&>().reserve(task.segments.size());
    for (auto const& s : task.segments) {
        json::object_t seg;
        seg.emplace_hint(seg.end(), "cur", s->cur.load());
        seg.emplace_hint(seg.end(), "done", s->done.load());
        seg.emplace_hint(seg.end(), "end", s->end < 0 ? json(nullptr) : json(s->end));
        seg.emplace_hint(seg.end(), "start", s->start);
        segs.push_back(std::move(seg));
    }
    auto err = task.get_error();
    // Built in key order, each key placed at the end: a snapshot is made for every change of every
    // task, and lookups for each key cost more than the values.
    json::object_t o;
    auto put = [&o](char const* key, json value) { o.emplace_hint(o.end(), key, std::move(value)); };
    put("connections", task.connections);
    put("dir", task.dir);
    put("downloaded", downloaded);
    put("error", err ? json(std::move(*err)) : json(nullptr));
    // Must be built before filename is moved away below. With no name yet the path is null rather
    // than the bare folder.
    json path = filename.empty() ? json(nullptr) : json((std::filesystem::path(task.dir) / filename).string());
    put("filename", std::move(filename));
    put("filepath", std::move(path));
    put("id", task.id);
    put("kind", "http");
    put("progress", progress);
    put("segments", std::move(segs));
    put("speed", task.speed.load());
    put("status", status_word(task.status.code(), false));
    put("total", known ? json(total) : json(nullptr));
    put("url", task.get_url());
    return json(std::move(o));
}

void emit_task_update(EventSink* app, HttpTask const& task) {
    // A cheap exit without the lock; the test repeated under emit_m is the one that decides.
    if (!app || task.removed.load()) return;
    // Built under the lock too, so snapshots reach the pages in the order the task changed.
    MutexLock lock(task.emit_m);
    if (task.removed.load()) return;
    auto snapshot = task_to_json(task);
    try {
        app->emit("task:update", snapshot);
    } catch (...) {
        // A failed emission is not the download's problem.
    }
}

void fail_task(HttpTask& task, EventSink* app, std::string message) {
    {
        MutexLock lock(task.error_m);
        // Changing the status under error_m makes a reader who sees this Error wait in get_error
        // until the text is set. A caller that loses the transition leaves the earlier text alone.
        // The lock is released before emitting, since the snapshot takes error_m itself.
        if (!task.status.transition(TaskStatus::Downloading, TaskStatus::Error)) return;
        task.error = std::move(message);
    }
    emit_task_update(app, task);
}

std::filesystem::path task_file_path(HttpTask const& task) {
    return std::filesystem::path(task.dir) / task.get_filename();
}

std::filesystem::path part_file_path(HttpTask const& task) {
    auto p = task_file_path(task);
    // Appends to the name itself, where the / operator would add a path level: "a.zip" becomes
    // "a.zip.vldpart" in the same folder.
    p += ".vldpart";
    return p;
}

}  // namespace vld::engine
