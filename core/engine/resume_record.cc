#include "core/engine/resume_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/base/fd.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/engine/naming.h"

namespace vld::engine {

namespace {

// A plan this engine could have made: one open segment from 0, or closed segments that follow one
// another from 0 to the last byte of the file.
bool plan_is_sound(std::vector<SegmentPtr> const& segs, bool total_known, std::uint64_t total) {
    if (segs.empty()) return false;
    if (segs.size() == 1 && segs[0]->start == 0 && segs[0]->end < 0) return true;
    if (!total_known || total == 0) return false;
    std::uint64_t next = 0;
    for (auto const& s : segs) {
        if (s->end < 0 || s->start != next || static_cast<std::uint64_t>(s->end) < s->start) return false;
        next = static_cast<std::uint64_t>(s->end) + 1;
    }
    return next == total;
}

// The record describes the content the task is about to fetch: the same validators when the record
// has any, else the same link. Size and name alone would let another file of that size take over
// the bytes of this one.
bool same_content(json const& rec, HttpTask const& task) {
    auto etag = json_text(rec, "etag").value_or("");
    auto modified = json_text(rec, "lastModified").value_or("");
    MutexLock lock(task.url_m);
    if (!etag.empty() || !modified.empty()) return etag == task.etag && modified == task.last_modified;
    auto url = json_text(rec, "url");
    return url && (*url == task.url || *url == task.url_initial);
}

// Temporaries of record writes that a kill cut short: the record's name, ".tmp-" and the twelve
// hexadecimal digits that the atomic write appends. Taken once per name and at the task's end, so
// the folder is not listed at every write.
void sweep_leftovers(HttpTask& task, bool again) REQUIRES(task.record_m) {
    auto name = task.get_filename();
    if (name.empty() || (!again && task.swept_for == name) || task.made_record_for == name) return;
    task.swept_for = name;
    std::string prefix = name + ".vldpart.tmp-";
    DIR* d = ::opendir(task.dir.empty() ? "." : task.dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() != prefix.size() + 12 || !n.starts_with(prefix)) continue;
        auto digits = n.substr(prefix.size());
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

std::string resume_record_text(HttpTask const& task) {
    // Written straight out, in the key order of the JSON library's own dump, which reads it back;
    // only the texts go through the library, for their escapes.
    auto text_of = [](std::string const& v) { return dump_compact(json(v)); };
    std::string out = "{\"connections\":" + std::to_string(task.connections);
    std::string url, etag, modified;
    {
        MutexLock lock(task.url_m);
        url = task.url;
        etag = task.etag;
        modified = task.last_modified;
    }
    if (!etag.empty()) out += ",\"etag\":" + text_of(etag);
    out += ",\"filename\":" + text_of(task.get_filename());
    if (!modified.empty()) out += ",\"lastModified\":" + text_of(modified);
    out += ",\"segments\":[";
    {
        MutexLock lock(task.segments_m);
        bool first = true;
        for (auto const& s : task.segments) {
            // Only flushed bytes count: the record must hold after a crash of the whole machine.
            auto synced = s->synced.load();
            bool done = s->done.load() && synced >= s->cur.load();
            out += first ? "{\"cur\":" : ",{\"cur\":";
            first = false;
            out += std::to_string(synced);
            out += done ? ",\"done\":true,\"end\":" : ",\"done\":false,\"end\":";
            out += s->end < 0 ? std::string("null") : std::to_string(s->end);
            out += ",\"start\":" + std::to_string(s->start) + "}";
        }
    }
    out += "],\"total\":";
    out += task.total_known.load() ? std::to_string(task.total.load()) : std::string("null");
    out += ",\"url\":" + text_of(url) + "}";
    return out;
}

void save_resume_state(HttpTask& task) {
    MutexLock lock(task.record_m);
    if (task.removed.load() || task.get_filename().empty()) return;
    // A record that cannot be written costs only the resume after a restart; the download goes on.
    (void)files::write_file_atomic(part_file_path(task), resume_record_text(task), 0600);
    sweep_leftovers(task, false);
}

void start_resume_record(HttpTask& task) {
    MutexLock lock(task.record_m);
    if (task.removed.load() || task.get_filename().empty()) return;
    auto text = resume_record_text(task);
    files::UniqueFd fd(
        ::open(part_file_path(task).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool made = static_cast<bool>(fd);
    if (!(fd && files::write_all(fd.get(), text) && fd.close()))
        // Whatever is there already is replaced whole.
        (void)files::write_file_atomic(part_file_path(task), text, 0600);
    if (made)
        task.made_record_for = task.get_filename();
    else
        task.made_record_for.clear();
    sweep_leftovers(task, false);
}

bool record_has_validators(HttpTask const& task) {
    auto text = files::read_file(part_file_path(task));
    if (!text) return false;
    auto doc = read_json(*text);
    if (!doc || !doc->value.is_object()) return false;
    return !json_text(doc->value, "etag").value_or("").empty() ||
           !json_text(doc->value, "lastModified").value_or("").empty();
}

bool target_fits_plan(HttpTask const& task, std::vector<SegmentPtr> const& segments) {
    struct stat st;
    if (::stat(task_file_path(task).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bool ranged = !segments.empty() && segments.front()->end >= 0;
    if (ranged && task.total_known.load() && static_cast<std::uint64_t>(st.st_size) != task.total.load()) return false;
    return true;
}

std::optional<std::vector<SegmentPtr>> load_resume_state(HttpTask const& task) {
    auto text = files::read_state_file(part_file_path(task));
    if (!text) return std::nullopt;
    auto doc = read_json(*text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    json const& rec = doc->value;
    auto rec_total = json_u64(rec, "total");
    bool known = task.total_known.load();
    if (rec_total.has_value() != known || (known && *rec_total != task.total.load())) return std::nullopt;
    if (json_text(rec, "filename") != task.get_filename()) return std::nullopt;
    if (!same_content(rec, task)) return std::nullopt;
    auto it = rec.find("segments");
    // Each unfinished segment gets a thread and a connection of its own: never more than a task may have.
    if (it == rec.end() || !it->is_array() || it->size() > kMaxConnections) return std::nullopt;
    std::vector<SegmentPtr> segs;
    for (auto const& e : *it) {
        std::uint64_t start = json_u64(e, "start").value_or(0);
        std::int64_t end = -1;
        if (auto v = json_u64(e, "end")) {
            if (*v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            end = static_cast<std::int64_t>(*v);
        }
        auto seg = std::make_shared<Segment>(start, end);
        if (json_bool(e, "done").value_or(false)) {
            seg->done.store(true);
            if (end >= 0) seg->cur.store(static_cast<std::uint64_t>(end) + 1);
        } else if (auto cur = json_u64(e, "cur");
                   cur && end >= 0 && *cur > start && *cur <= static_cast<std::uint64_t>(end) + 1) {
            // A ranged segment goes on from its flushed position; an open one can only start over.
            seg->cur.store(*cur);
        }
        seg->synced.store(seg->cur.load());
        segs.push_back(std::move(seg));
    }
    if (!plan_is_sound(segs, known, task.total.load())) return std::nullopt;
    if (!target_fits_plan(task, segs)) return std::nullopt;
    return segs;
}

void raise_synced(Segment& seg, std::uint64_t pos) {
    auto old = seg.synced.load();
    while (old < pos && !seg.synced.compare_exchange_weak(old, pos)) {
    }
}

bool checkpoint_resume_state(HttpTask& task) {
    if (task.removed.load() || task.get_filename().empty()) return false;
    std::vector<std::pair<SegmentPtr, std::uint64_t>> at;
    {
        MutexLock lock(task.segments_m);
        for (auto const& s : task.segments) at.emplace_back(s, s->cur.load());
    }
    if (at.empty()) return false;
    int fd = ::open(task_file_path(task).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int rc;
    {
        MutexLock lock(task.sync_m);
        rc = ::fdatasync(fd);
    }
    ::close(fd);
    if (rc != 0) return false;
    for (auto& [s, pos] : at) raise_synced(*s, pos);
    save_resume_state(task);
    return true;
}

void delete_task_files(HttpTask& task) {
    MutexLock lock(task.record_m);
    if (task.get_filename().empty()) return;
    ::unlink(task_file_path(task).c_str());
    ::unlink(part_file_path(task).c_str());
    sweep_leftovers(task, true);
}

void delete_resume_record(HttpTask& task) {
    MutexLock lock(task.record_m);
    if (task.get_filename().empty()) return;
    ::unlink(part_file_path(task).c_str());
    sweep_leftovers(task, true);
}

void sweep_record_leftovers(HttpTask& task) {
    MutexLock lock(task.record_m);
    auto name = task.get_filename();
    if (name.empty() || name_reservations().held_by_other(task.dir, name, task.id)) return;
    sweep_leftovers(task, true);
}

}  // namespace vld::engine
