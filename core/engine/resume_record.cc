#include "core/engine/resume_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/json.h"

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

}  // namespace

std::string resume_record_text(HttpTask const& task) {
    json segs = json::array();
    {
        std::lock_guard lock(task.segments_m);
        for (auto const& s : task.segments) {
            segs.push_back({{"done", s->done.load()},
                            {"end", s->end < 0 ? json(nullptr) : json(s->end)},
                            {"start", s->start}});
        }
    }
    json j = json::object();
    j["connections"] = task.connections;
    j["filename"] = task.get_filename();
    j["segments"] = std::move(segs);
    j["total"] = task.total_known.load() ? json(task.total.load()) : json(nullptr);
    j["url"] = task.get_url();
    return dump_compact(j);
}

void save_resume_state(HttpTask& task) {
    std::lock_guard lock(task.record_m);
    if (task.removed.load() || task.get_filename().empty()) return;
    (void)files::write_file_atomic(part_file_path(task), resume_record_text(task), 0600);
}

bool target_fits_plan(HttpTask const& task, std::vector<SegmentPtr> const& segments) {
    struct stat st;
    if (::stat(task_file_path(task).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bool ranged = !segments.empty() && segments.front()->end >= 0;
    if (ranged && task.total_known.load() && static_cast<std::uint64_t>(st.st_size) != task.total.load()) return false;
    return true;
}

std::optional<std::vector<SegmentPtr>> load_resume_state(HttpTask const& task) {
    auto text = files::read_file(part_file_path(task));
    if (!text) return std::nullopt;
    auto doc = read_json(*text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    json const& rec = doc->value;
    auto rec_total = json_u64(rec, "total");
    bool known = task.total_known.load();
    if (rec_total.has_value() != known || (known && *rec_total != task.total.load())) return std::nullopt;
    if (json_text(rec, "filename") != task.get_filename()) return std::nullopt;
    auto it = rec.find("segments");
    if (it == rec.end() || !it->is_array()) return std::nullopt;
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
        }
        segs.push_back(std::move(seg));
    }
    if (!plan_is_sound(segs, known, task.total.load())) return std::nullopt;
    if (!target_fits_plan(task, segs)) return std::nullopt;
    return segs;
}

void delete_task_files(HttpTask& task) {
    std::lock_guard lock(task.record_m);
    if (task.get_filename().empty()) return;
    ::unlink(task_file_path(task).c_str());
    ::unlink(part_file_path(task).c_str());
}

}  // namespace vld::engine
