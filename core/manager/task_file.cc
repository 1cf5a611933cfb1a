#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/clock.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/base/thread_name.h"
#include "core/engine/naming.h"
#include "core/manager/manager.h"
#include "core/net/link_normalize.h"
#include "core/video/link_rules.h"
#include "platform/secret_store.h"

namespace vld::engine {

namespace {

bool is_secret_header(std::string_view name) {
    return text::iequals_ascii(name, "cookie") || text::iequals_ascii(name, "authorization");
}

TaskStatus restored_status(std::optional<std::string> const& word) {
    if (word == "done") return TaskStatus::Done;
    if (word == "error") return TaskStatus::Error;
    return TaskStatus::Paused;
}

// The row's headers with secret values opened, and the object to write back: sealed values are kept
// as they were, so an unchanged list gives an unchanged text; plain ones of an older file get sealed.
std::pair<net::HeaderList, json> restored_headers(json const& row) {
    net::HeaderList plain;
    json stored = json::object();
    auto it = row.find("headers");
    if (it == row.end() || !it->is_object()) return {plain, stored};
    for (auto const& [name, value] : it->items()) {
        if (!value.is_string()) continue;
        auto text = value.get<std::string>();
        if (is_secret_header(name)) {
            plain.emplace_back(name, platform::read_secret(text));
            stored[name] = platform::is_sealed(text) ? text : platform::seal_secret(text);
        } else {
            plain.emplace_back(name, text);
            stored[name] = text;
        }
    }
    return {plain, stored};
}

bool present(std::filesystem::path const& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Kept beside the list under a new name, so the next save cannot overwrite what did not read.
void set_aside(std::filesystem::path const& path) {
    auto aside = path;
    aside.replace_extension(".json.corrupt-" + std::to_string(now_unix_ms()));
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
}

// The least time between two saves of the saver thread.
constexpr auto kSaveGap = std::chrono::milliseconds(100);

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The rows of a list that does not read whole, each read on its own: an element's extent is found
// from brackets and strings alone, so a bad byte costs only the row it sits in, and a cut-off end
// only the row it cuts.
std::vector<json> readable_rows(std::string_view body) {
    std::vector<json> rows;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < body.size() && is_json_space(body[i])) ++i;
    };
    skip_space();
    if (i >= body.size() || body[i] != '[') return rows;
    ++i;
    for (;;) {
        skip_space();
        if (i >= body.size() || body[i] == ']') return rows;
        std::size_t start = i;
        int depth = 0;
        while (i < body.size()) {
            char c = body[i];
            if (c == '"') {
                i = json_string_end(body, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        if (i >= body.size()) return rows;
        if (auto doc = read_json(body.substr(start, i - start))) rows.push_back(std::move(doc->value));
        if (body[i] != ',') return rows;
        ++i;
    }
}

}  // namespace

std::uint64_t task_id_of(json const& v) { return json_u64(v, "id").value_or(0); }

json file_headers_object(net::HeaderList const& headers) {
    json out = json::object();
    for (auto const& [name, value] : headers) out[name] = value;
    for (auto& [name, value] : out.items())
        if (is_secret_header(name)) value = platform::seal_secret(value.get<std::string>());
    return out;
}

std::filesystem::path Manager::tasks_file_path() const { return data_dir_ / "tasks.json"; }

json Manager::http_row(HttpTask const& task) const {
    json row = task_to_json(task);
    row["url"] = task.url_initial;
    row["headers"] = task.file_headers;
    row["maxRate"] = task.max_rate();
    row["speed"] = 0;
    return row;
}

json Manager::video_row(video::YtdlpTask const& task, json const& headers) const {
    json row = video::ytdlp_task_to_json(task);
    auto saved = task.get_filename();
    row["headers"] = headers;
    row["formatSelector"] = task.format_selector;
    row["savedName"] = saved ? json(*saved) : json(nullptr);
    row["speed"] = 0;
    return row;
}

namespace {

std::uint64_t id_of(std::uint64_t id) { return id; }
template <class T>
std::uint64_t id_of(std::pair<std::uint64_t, T> const& p) {
    return p.first;
}

// Everything an HTTP row is made of that can change after the task is added; the row's text is
// rebuilt only when this differs from the one it was built from.
std::string http_row_key(HttpTask const& task) {
    std::string k;
    auto put = [&k](std::uint64_t v) { k.append(reinterpret_cast<char const*>(&v), sizeof v); };
    put(task.status.code());
    put(task.total_known.load() ? 1 : 0);
    put(task.total.load());
    put(task.single_downloaded.load());
    put(task.max_rate());
    auto name = task.get_filename();
    put(name.size());
    k += name;
    auto err = task.get_error();
    put(err ? err->size() + 1 : 0);
    if (err) k += *err;
    MutexLock lock(task.segments_m);
    put(task.segments.size());
    for (auto const& s : task.segments) {
        put(s->start);
        put(static_cast<std::uint64_t>(s->end));
        put(s->cur.load());
        put(s->done.load() ? 1 : 0);
    }
    return k;
}

// The same for a video row.
std::string video_row_key(video::YtdlpTask const& task) {
    std::string k;
    auto put = [&k](std::uint64_t v) { k.append(reinterpret_cast<char const*>(&v), sizeof v); };
    auto put_text = [&](std::optional<std::string> const& t) {
        put(t ? t->size() + 1 : 0);
        if (t) k += *t;
    };
    put(task.status.code());
    put(task.total_known.load() ? 1 : 0);
    put(task.total.load());
    put(task.downloaded.load());
    {
        MutexLock lock(task.progress_m);
        std::uint64_t bits;
        static_assert(sizeof bits == sizeof task.progress);
        std::memcpy(&bits, &task.progress, sizeof bits);
        put(bits);
    }
    put_text(task.get_filename());
    put_text(task.get_title());
    put_text(task.get_error());
    return k;
}

// A row as the pretty text of the whole list holds it: indented one level, without its separator.
std::string row_text(json const& row) {
    std::string whole = dump_pretty(json::array({row}));
    // "[\n" before the row and "\n]" after it.
    return whole.size() > 4 ? whole.substr(2, whole.size() - 4) : std::string();
}

// Brings a kept row up to its task; true when its text differs from before.
template <class Task, class Key, class Build>
bool refresh_row(KeptRow<Task>& cached, std::shared_ptr<Task> const& t, Key key_of, Build build) {
    auto key = key_of(*t);
    if (cached.task.lock() == t && cached.key == key) return false;
    auto text = build(*t);
    bool changed = cached.task.lock() != t || text != cached.text;
    // Kept as current only when nothing moved while the row was built, so a text never stands for a
    // state it was not made from.
    cached.task = t;
    cached.key = key_of(*t) == key ? std::move(key) : std::string();
    cached.text = std::move(text);
    return changed;
}

// Drops the kept rows of tasks that left the list; true when there were any.
template <class Cache, class List>
bool drop_gone(Cache& cache, List const& listed) {
    bool dropped = false;
    for (auto it = cache.begin(); it != cache.end();) {
        bool keep = std::binary_search(listed.begin(), listed.end(), it->first,
                                       [](auto const& a, auto const& b) { return id_of(a) < id_of(b); });
        if (!keep) dropped = true;
        it = keep ? std::next(it) : cache.erase(it);
    }
    return dropped;
}

}  // namespace

std::optional<std::string> Manager::changed_tasks_text() {
    std::vector<std::pair<std::uint64_t, HttpTaskPtr>> http;
    std::vector<std::pair<std::uint64_t, video::YtdlpTaskPtr>> videos;
    std::vector<json> video_headers;
    {
        MutexLock map(http_m_);
        http.assign(http_tasks_.begin(), http_tasks_.end());
    }
    {
        MutexLock map(ytdlp_m_);
        videos.assign(ytdlp_tasks_.begin(), ytdlp_tasks_.end());
        video_headers.reserve(videos.size());
        for (auto const& [id, t] : videos) {
            auto h = video_file_headers_.find(id);
            video_headers.push_back(h == video_file_headers_.end() ? json::object() : h->second);
        }
    }
    bool changed = !saved_once_;
    changed |= drop_gone(row_cache_, http);
    changed |= drop_gone(video_row_cache_, videos);
    std::vector<std::pair<std::uint64_t, std::string const*>> rows;
    rows.reserve(http.size() + videos.size());
    for (auto const& [id, t] : http) {
        auto& cached = row_cache_[id];
        changed |= refresh_row(cached, t, http_row_key, [&](HttpTask const& task) { return row_text(http_row(task)); });
        rows.emplace_back(id, &cached.text);
    }
    for (std::size_t i = 0; i < videos.size(); ++i) {
        auto const& [id, t] = videos[i];
        auto& cached = video_row_cache_[id];
        changed |= refresh_row(cached, t, video_row_key, [&](video::YtdlpTask const& task) {
            return row_text(video_row(task, video_headers[i]));
        });
        rows.emplace_back(id, &cached.text);
    }
    if (!changed) return std::nullopt;
    saved_once_ = true;
    std::stable_sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    if (rows.empty()) return std::string("[]");
    std::size_t size = 4;
    for (auto const& r : rows) size += r.second->size() + 2;
    std::string text;
    text.reserve(size);
    text += "[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) text += ",\n";
        text += *rows[i].second;
    }
    text += "\n]";
    return text;
}

void Manager::save_tasks() {
    // Held from building the text to the rename, so saves land in the order their texts were built.
    MutexLock lock(save_m_);
    // Unchanged rows give an unchanged text, so the text of the last save need not be kept to see
    // that. A write that fails is not retried until the list changes.
    auto text = changed_tasks_text();
    if (!text) return;
    // Nobody waits on a save to hear of a failure: the previous file stays until a later list lands.
    (void)files::make_dirs(data_dir_, 0700);
    (void)files::write_file_atomic(tasks_file_path(), *text, 0600);
}

void Manager::request_save() {
    MutexLock lock(saver_m_);
    if (saver_stop_) {
        // The manager is going away: no thread is left to hand the save to.
        lock.unlock();
        save_tasks();
        return;
    }
    // A save already asked for takes this change too; the saver needs no second wake-up for it.
    bool asked = save_wanted_;
    save_wanted_ = true;
    if (!saver_.joinable()) {
        saver_ = std::thread([this] {
            set_thread_name("vld-save");
            MutexLock l(saver_m_);
            for (;;) {
                saver_cv_.wait(l, [&]() REQUIRES(saver_m_) { return save_wanted_ || saver_stop_; });
                if (!save_wanted_) return;
                save_wanted_ = false;
                saving_ = true;
                l.unlock();
                save_tasks();
                l.lock();
                saving_ = false;
                saver_cv_.notify_all();
                // A steady stream of adds is saved a few times a second, not once per list build:
                // requests that arrive meanwhile are served by one save.
                saver_cv_.wait_for(l, kSaveGap, [&]() REQUIRES(saver_m_) { return saver_stop_; });
            }
        });
    }
    if (!asked) saver_cv_.notify_all();
}

void Manager::wait_saved() {
    MutexLock lock(saver_m_);
    saver_cv_.wait(lock, [&]() REQUIRES(saver_m_) { return (!save_wanted_ && !saving_) || !saver_.joinable(); });
}

void Manager::stop_saver() {
    {
        MutexLock lock(saver_m_);
        saver_stop_ = true;
    }
    saver_cv_.notify_all();
    // The thread saves what was asked for before it ends.
    if (saver_.joinable()) saver_.join();
}

void Manager::restore_tasks() {
    auto path = tasks_file_path();
    // Far above any real list, which grows by a few kilobytes a task.
    constexpr std::size_t kTaskFileLimit = 256u << 20;
    auto content = files::read_state_file(path, kTaskFileLimit);
    if (!content) {
        // A file that is there but cannot be read (or is no plain file, or is past the limit) would be
        // overwritten by the next save.
        if (present(path)) set_aside(path);
        return;
    }
    std::string_view body = *content;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    std::vector<json> rows;
    bool whole = false;
    if (text::is_valid_utf8(body)) {
        if (auto doc = read_json(body); doc && doc->value.is_array()) {
            rows = doc->value.get<std::vector<json>>();
            whole = true;
        }
    }
    if (!whole) rows = readable_rows(body);
    std::uint64_t max = 0;
    for (auto const& row : rows) {
        auto url = json_text(row, "url");
        if (!url || url->empty()) continue;
        std::optional<std::uint64_t> id;
        {
            auto given = json_u64(row, "id");
            MutexLock http_map(http_m_);
            MutexLock video_map(ytdlp_m_);
            bool held = given && (http_tasks_.count(*given) || ytdlp_tasks_.count(*given));
            if (given && *given > 0 && !held)
                id = given;
            else if (max < std::numeric_limits<std::uint64_t>::max())
                id = max + 1;
        }
        if (!id) {
            // Every id is taken: the row stays in the copy rather than wrap onto another task.
            whole = false;
            continue;
        }
        max = std::max(max, *id);
        std::string dir = json_text(row, "dir").value_or("");
        std::string filename = safe_file_name(json_text(row, "filename").value_or(""));
        auto status = restored_status(json_text(row, "status"));
        auto error = json_text(row, "error");
        auto total = json_u64(row, "total");
        auto downloaded = json_u64(row, "downloaded").value_or(0);
        auto [headers, stored_headers] = restored_headers(row);
        std::string kind = json_text(row, "kind").value_or("http");

        if (kind == "ytdlp" || kind == "hls" || kind == "dash") {
            std::optional<std::string> saved;
            if (row.contains("savedName")) {
                if (auto s = json_text(row, "savedName"); s && !s->empty()) saved = safe_file_name(*s);
            } else if (!filename.empty()) {
                saved = filename;
            }
            auto selector = json_text(row, "formatSelector");
            if (!selector || selector->empty()) selector = std::string(video::kDefaultFormatSelector);
            auto v = std::make_shared<video::YtdlpTask>(*id, *url, dir, saved, *selector, headers, std::nullopt);
            v->status.store(status);
            v->made_file.store(status == TaskStatus::Done);
            if (auto title = json_text(row, "title")) {
                MutexLock lock(v->title_m);
                v->title = *title;
            }
            if (total) {
                v->total.store(*total);
                v->total_known.store(true);
            }
            v->downloaded.store(downloaded);
            if (auto p = row.find("progress"); p != row.end() && p->is_number()) {
                MutexLock lock(v->progress_m);
                v->progress = p->get<double>();
            }
            if (status == TaskStatus::Error) v->set_error(error);
            MutexLock lock(ytdlp_m_);
            ytdlp_tasks_[*id] = v;
            video_file_headers_[*id] = std::move(stored_headers);
            continue;
        }

        std::uint32_t connections = 8;
        if (auto c = json_u64(row, "connections"))
            connections = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(*c), 1, 64);
        auto max_rate = json_u64(row, "maxRate").value_or(0);
        auto link = net::normalize_link(*url).value_or(*url);
        auto t = new_task(*id, std::move(link), dir, filename, connections, headers, max_rate, status);
        if (total) {
            t->total.store(*total);
            t->total_known.store(true);
        }
        t->single_downloaded.store(downloaded);
        if (status == TaskStatus::Error) t->set_error(error);
        t->file_headers = std::move(stored_headers);
        // A finished task holds no name: its file is on disk or was deleted by the user.
        if (!filename.empty() && status != TaskStatus::Done) (void)name_reservations().reserve(dir, filename, *id);
        MutexLock lock(http_m_);
        http_tasks_[*id] = t;
    }
    next_id_.store(max == std::numeric_limits<std::uint64_t>::max() ? 0 : max + 1);
    if (!whole) set_aside(path);
}

}  // namespace vld::engine
