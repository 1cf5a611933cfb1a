#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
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

namespace vld::manager {

namespace {

bool is_secret_header(std::string_view name) {
    return text::iequals_ascii(name, "cookie") || text::iequals_ascii(name, "authorization");
}

engine::TaskStatus restored_status(std::optional<std::string> const& word) {
    if (word == "done") return engine::TaskStatus::Done;
    if (word == "error") return engine::TaskStatus::Error;
    return engine::TaskStatus::Paused;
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

json Manager::http_row(engine::HttpTask const& task) const {
    json row = engine::task_to_json(task);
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

void put(std::string& k, std::uint64_t v) { k.append(reinterpret_cast<char const*>(&v), sizeof v); }

void put_text(std::string& k, std::optional<std::string> const& t) {
    put(k, t ? t->size() + 1 : 0);
    if (t) k += *t;
}

// Everything a row is made of that can change after its task is added, in two parts: what only the
// progress of a running task moves, and the rest. The row's text is rebuilt only when one differs
// from the one it was built from.
struct RowKeys {
    std::string state;
    std::string progress;
};

RowKeys http_row_keys(engine::HttpTask const& task) {
    RowKeys k;
    put(k.state, task.status.code());
    put(k.state, task.total_known.load() ? 1 : 0);
    put(k.state, task.total.load());
    put(k.state, task.max_rate());
    put_text(k.state, task.get_filename());
    put_text(k.state, task.get_error());
    put(k.progress, task.single_downloaded.load());
    MutexLock lock(task.segments_m);
    put(k.state, task.segments.size());
    for (auto const& s : task.segments) {
        put(k.state, s->start);
        put(k.state, static_cast<std::uint64_t>(s->end));
        put(k.progress, s->cur.load());
        put(k.progress, s->done.load() ? 1 : 0);
    }
    return k;
}

// The same for a video row. Its size is read from yt-dlp's progress lines, which estimate it anew
// with every fragment, so it counts as progress once it is known.
RowKeys video_row_keys(video::YtdlpTask const& task) {
    RowKeys k;
    put(k.state, task.status.code());
    put(k.state, task.total_known.load() ? 1 : 0);
    put_text(k.state, task.get_filename());
    put_text(k.state, task.get_title());
    put_text(k.state, task.get_error());
    put(k.progress, task.total.load());
    put(k.progress, task.downloaded.load());
    MutexLock lock(task.progress_m);
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof task.progress);
    std::memcpy(&bits, &task.progress, sizeof bits);
    put(k.progress, bits);
    return k;
}

// A row as the pretty text of the whole list holds it: indented one level, without its separator.
std::string row_text(json const& row) {
    std::string whole = dump_pretty(json::array({row}));
    // "[\n" before the row and "\n]" after it.
    return whole.size() > 4 ? whole.substr(2, whole.size() - 4) : std::string();
}

enum class RowChange { none, progress, state };

template <class Task>
RowChange row_change(KeptRow<Task> const& kept, std::shared_ptr<Task> const& t, RowKeys const& keys) {
    if (kept.task.lock() != t || kept.state != keys.state) return RowChange::state;
    return kept.progress == keys.progress ? RowChange::none : RowChange::progress;
}

// Brings a kept row up to its task. The keys are those read before the text was built: should the
// task move meanwhile, the next save sees a difference and builds the row again.
template <class Task, class Build>
void refresh_row(KeptRow<Task>& kept, std::shared_ptr<Task> const& t, RowKeys&& keys, Build build) {
    kept.text = build(*t);
    kept.task = t;
    kept.state = std::move(keys.state);
    kept.progress = std::move(keys.progress);
}

// One task to look at, with the keys read from it.
template <class Task>
struct Looked {
    std::uint64_t id;
    std::shared_ptr<Task> task;
    RowKeys keys;
    RowChange change = RowChange::none;
};

// Adds the ids of kept rows whose task is not among the looked ones (both in id order): tasks that
// left the list.
template <class Cache, class List>
void gone_rows(Cache const& cache, List const& looked, std::vector<std::uint64_t>& gone) {
    auto l = looked.begin();
    for (auto const& [id, row] : cache) {
        while (l != looked.end() && l->id < id) ++l;
        if (l == looked.end() || l->id != id) gone.push_back(id);
    }
}

}  // namespace

std::optional<std::string> Manager::changed_tasks_text(bool every_task, bool wait_for_progress) {
    // Until the list is written once, the kept rows do not hold every task.
    if (!saved_once_) every_task = true;
    std::set<std::uint64_t> marked;
    {
        // Taken before any task is read: a change made after this is marked for the next save.
        MutexLock lock(queue_m_);
        marked.swap(changed_ids_);
        if (!every_task) marked.insert(started_ids_.begin(), started_ids_.end());
    }
    std::vector<Looked<engine::HttpTask>> http;
    std::vector<Looked<video::YtdlpTask>> videos;
    std::vector<json> video_headers;
    std::vector<std::uint64_t> gone;
    {
        MutexLock map(http_m_);
        if (every_task) {
            http.reserve(http_tasks_.size());
            for (auto const& [id, t] : http_tasks_) http.push_back({id, t, {}});
        } else {
            for (auto id : marked)
                if (auto it = http_tasks_.find(id); it != http_tasks_.end()) http.push_back({id, it->second, {}});
        }
    }
    {
        MutexLock map(ytdlp_m_);
        auto add = [&](std::uint64_t id, video::YtdlpTaskPtr const& t) REQUIRES(ytdlp_m_) {
            videos.push_back({id, t, {}});
            auto h = video_file_headers_.find(id);
            video_headers.push_back(h == video_file_headers_.end() ? json::object() : h->second);
        };
        if (every_task) {
            for (auto const& [id, t] : ytdlp_tasks_) add(id, t);
        } else {
            std::size_t h = 0;
            for (auto id : marked) {
                while (h < http.size() && http[h].id < id) ++h;
                if (h < http.size() && http[h].id == id) continue;
                if (auto it = ytdlp_tasks_.find(id); it != ytdlp_tasks_.end())
                    add(id, it->second);
                else
                    gone.push_back(id);
            }
        }
    }
    if (every_task) {
        gone_rows(row_cache_, http, gone);
        gone_rows(video_row_cache_, videos, gone);
    }

    bool write = !saved_once_;
    bool progress = false;
    for (auto id : gone) write |= (row_cache_.erase(id) + video_row_cache_.erase(id)) > 0;
    auto look = [&](auto& looked, auto& cache, auto keys_of) {
        for (auto& l : looked) {
            l.keys = keys_of(*l.task);
            auto kept = cache.find(l.id);
            l.change = kept == cache.end() ? RowChange::state : row_change(kept->second, l.task, l.keys);
            write |= l.change == RowChange::state;
            progress |= l.change == RowChange::progress;
        }
    };
    look(http, row_cache_, http_row_keys);
    look(videos, video_row_cache_, video_row_keys);
    auto now = std::chrono::steady_clock::now();
    if (!write && progress) write = !wait_for_progress || now - last_write_ >= progress_save_interval_;
    if (!write) {
        if (progress) {
            // Progress not written yet is looked at again, also once its run has ended.
            MutexLock lock(queue_m_);
            for (auto const& l : http)
                if (l.change == RowChange::progress) changed_ids_.insert(l.id);
            for (auto const& l : videos)
                if (l.change == RowChange::progress) changed_ids_.insert(l.id);
        }
        return std::nullopt;
    }
    for (auto& l : http) {
        if (l.change == RowChange::none) continue;
        refresh_row(row_cache_[l.id], l.task, std::move(l.keys),
                    [&](engine::HttpTask const& task) { return row_text(http_row(task)); });
    }
    for (std::size_t i = 0; i < videos.size(); ++i) {
        auto& l = videos[i];
        if (l.change == RowChange::none) continue;
        refresh_row(video_row_cache_[l.id], l.task, std::move(l.keys),
                    [&](video::YtdlpTask const& task) { return row_text(video_row(task, video_headers[i])); });
    }
    saved_once_ = true;
    last_write_ = now;
    if (row_cache_.empty() && video_row_cache_.empty()) return std::string("[]");
    std::size_t size = 4;
    for (auto const& [id, row] : row_cache_) size += row.text.size() + 2;
    for (auto const& [id, row] : video_row_cache_) size += row.text.size() + 2;
    std::string text;
    text.reserve(size);
    text += "[";
    bool first = true;
    auto append = [&](std::string const& row) {
        text += first ? "\n" : ",\n";
        first = false;
        text += row;
    };
    // Both kept maps are in id order; merged, they give the list's order.
    auto h = row_cache_.begin();
    auto v = video_row_cache_.begin();
    while (h != row_cache_.end() || v != video_row_cache_.end()) {
        if (v == video_row_cache_.end() || (h != row_cache_.end() && h->first < v->first))
            append((h++)->second.text);
        else
            append((v++)->second.text);
    }
    text += "\n]";
    return text;
}

void Manager::save_tasks() { save_list(true, false); }

void Manager::set_progress_save_interval(std::chrono::milliseconds interval) {
    MutexLock lock(save_m_);
    progress_save_interval_ = interval;
}

void Manager::save_list(bool every_task, bool wait_for_progress) {
    // Held from building the text to the rename, so saves land in the order their texts were built.
    MutexLock lock(save_m_);
    // Unchanged rows give an unchanged text, so the text of the last save need not be kept to see
    // that. A write that fails is not retried until the list changes.
    auto text = changed_tasks_text(every_task, wait_for_progress);
    if (!text) return;
    // Nobody waits on a save to hear of a failure: the previous file stays until a later list lands.
    (void)files::make_dirs(data_dir_, 0700);
    (void)files::write_file_atomic(tasks_file_path(), *text, 0600);
    text.reset();
    if (trim_after_save_) {
        trim_after_save_ = false;
        (void)::malloc_trim(0);
    }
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
    bool asked = saves_asked_ > saves_taken_;
    ++saves_asked_;
    if (!saver_.joinable()) {
        saver_ = std::thread([this] {
            set_thread_name("vld-save");
            MutexLock l(saver_m_);
            for (;;) {
                saver_cv_.wait(l, [&]() REQUIRES(saver_m_) { return saves_asked_ > saves_taken_ || saver_stop_; });
                if (saves_asked_ == saves_taken_) return;
                saves_taken_ = saves_asked_;
                auto hook = save_hook_;
                l.unlock();
                if (hook) hook();
                save_list(false, false);
                l.lock();
                saves_done_ = saves_taken_;
                saver_cv_.notify_all();
                std::vector<std::function<void()>> ready;
                while (!save_waiters_.empty() && save_waiters_.front().first <= saves_done_) {
                    ready.push_back(std::move(save_waiters_.front().second));
                    save_waiters_.pop_front();
                }
                if (!ready.empty()) {
                    l.unlock();
                    for (auto& done : ready) done();
                    ready.clear();
                    l.lock();
                }
                // Requests that nobody waits for are gathered for a moment, so a steady stream of adds
                // is saved a few times a second; a caller that waits is served at once, together with
                // every add that came in while the last save was written.
                saver_cv_.wait_for(l, kSaveGap,
                                   [&]() REQUIRES(saver_m_) { return saver_stop_ || save_awaited_ > saves_taken_; });
            }
        });
    }
    if (!asked) saver_cv_.notify_all();
}

void Manager::wait_saved() {
    MutexLock lock(saver_m_);
    auto ticket = saves_asked_;
    if (saves_done_ >= ticket) return;
    if (ticket > save_awaited_) {
        save_awaited_ = ticket;
        saver_cv_.notify_all();
    }
    saver_cv_.wait(lock, [&]() REQUIRES(saver_m_) { return saves_done_ >= ticket; });
}

void Manager::when_saved(std::function<void()> done) {
    MutexLock lock(saver_m_);
    auto ticket = saves_asked_;
    if (saves_done_ < ticket) {
        save_waiters_.emplace_back(ticket, std::move(done));
        if (ticket > save_awaited_) {
            save_awaited_ = ticket;
            saver_cv_.notify_all();
        }
        return;
    }
    lock.unlock();
    done();
}

void Manager::set_save_hook(std::function<void()> hook) {
    MutexLock lock(saver_m_);
    save_hook_ = std::move(hook);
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
            rows = std::move(doc->value.get_ref<json::array_t&>());
            whole = true;
        }
    }
    if (!whole) rows = readable_rows(body);
    // The text is read; only the rows are needed from here on.
    content->clear();
    content->shrink_to_fit();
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
        std::string filename = engine::safe_file_name(json_text(row, "filename").value_or(""));
        auto status = restored_status(json_text(row, "status"));
        auto error = json_text(row, "error");
        auto total = json_u64(row, "total");
        auto downloaded = json_u64(row, "downloaded").value_or(0);
        auto [headers, stored_headers] = restored_headers(row);
        std::string kind = json_text(row, "kind").value_or("http");

        if (kind == "ytdlp" || kind == "hls" || kind == "dash") {
            std::optional<std::string> saved;
            if (row.contains("savedName")) {
                if (auto s = json_text(row, "savedName"); s && !s->empty()) saved = engine::safe_file_name(*s);
            } else if (!filename.empty()) {
                saved = filename;
            }
            auto selector = json_text(row, "formatSelector");
            if (!selector || selector->empty()) selector = std::string(video::kDefaultFormatSelector);
            auto v = std::make_shared<video::YtdlpTask>(*id, *url, dir, saved, *selector, headers, std::nullopt);
            v->status.store(status);
            v->made_file.store(status == engine::TaskStatus::Done);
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
            if (status == engine::TaskStatus::Error) v->set_error(error);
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
        auto t = engine::new_task(*id, std::move(link), dir, filename, connections, headers, max_rate, status);
        if (total) {
            t->total.store(*total);
            t->total_known.store(true);
        }
        t->single_downloaded.store(downloaded);
        if (status == engine::TaskStatus::Error) t->set_error(error);
        t->file_headers = std::move(stored_headers);
        // A finished task holds no name: its file is on disk or was deleted by the user.
        if (!filename.empty() && status != engine::TaskStatus::Done)
            (void)engine::name_reservations().reserve(dir, filename, *id);
        MutexLock lock(http_m_);
        http_tasks_[*id] = t;
    }
    rows = {};
    next_id_.store(max == std::numeric_limits<std::uint64_t>::max() ? 0 : max + 1);
    if (!whole) set_aside(path);
    // What parsing took is free now but lies between the tasks, and the first save, which builds
    // every row's text, is the rest of the load: handing their pages back keeps a long list restored
    // at the size it has when built by adds.
    (void)::malloc_trim(0);
    MutexLock lock(save_m_);
    trim_after_save_ = true;
}

}  // namespace vld::manager
