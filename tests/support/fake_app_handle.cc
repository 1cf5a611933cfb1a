/*
 * Records what the code under test asks of windows, dialogs, clipboard and opener, and replies
 * from values the test has scripted. One mutex guards the shared state, and a condition variable
 * wakes waiting tests when calls are recorded. The reading methods return copies, so a test can
 * examine them while other threads carry on. A test scripts its answers first, starts the work,
 * then waits for or reads the record.
 */
#include "tests/support/fake_app_handle.h"

namespace vld::test {

void FakeAppHandle::emit(std::string_view event, json const& payload) {
    std::lock_guard lock(m_);
    // The name is copied into a string because the view may not outlive the call.
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
}

bool FakeAppHandle::has_window(std::string_view label) const {
    std::lock_guard lock(m_);
    return open_.find(label) != open_.end();
}

Status FakeAppHandle::build_window(host::WindowSpec const& spec) {
    std::lock_guard lock(m_);
    // The scripted error comes before the duplicate check, and both return before anything is
    // recorded, so a failed build leaves no trace in the window lists.
    if (build_error_) return make_error(*build_error_);
    if (open_.find(spec.label) != open_.end())
        return make_error("a window with label `" + spec.label + "` already exists");
    // open_ holds the windows that exist now, while built_ keeps the history: closing a window
    // removes it from the first and not from the second.
    open_.emplace(spec.label, spec);
    built_.push_back(spec);
    ops_.push_back({"build", spec.label, std::chrono::steady_clock::now()});
    cv_.notify_all();
    return ok_status();
}

// The window methods below all end here, so the order of their calls is kept in one list with
// times. A call is recorded even when no window with that label is open. The names are also
// matched to update state, so a name changed in a wrapper must be changed here too.
void FakeAppHandle::op(std::string_view name, std::string_view label) {
    std::lock_guard lock(m_);
    ops_.push_back({std::string(name), std::string(label), std::chrono::steady_clock::now()});
    if (name == "on_top") on_top_.insert(std::string(label));
    if (name == "off_top") on_top_.erase(std::string(label));
    if (name == "close") {
        // Erasing by iterator avoids needing a string key; erasing directly by a string_view needs
        // C++23.
        if (auto it = open_.find(label); it != open_.end()) open_.erase(it);
        // Without this, a window built later under the same label would already count as on top.
        on_top_.erase(std::string(label));
    }
    cv_.notify_all();
}

void FakeAppHandle::unminimize_window(std::string_view label) { op("unminimize", label); }
void FakeAppHandle::show_window(std::string_view label) { op("show", label); }
void FakeAppHandle::hide_window(std::string_view label) { op("hide", label); }
void FakeAppHandle::focus_window(std::string_view label) { op("focus", label); }
// The flag is folded into the name: true is recorded as "on_top" and false as "off_top".
void FakeAppHandle::set_always_on_top(std::string_view label, bool on) { op(on ? "on_top" : "off_top", label); }
void FakeAppHandle::close_window(std::string_view label) { op("close", label); }

// With no scripted answer the dialog returns nullopt at once.
std::optional<std::string> FakeAppHandle::answer_dialog(std::function<std::optional<std::string>()> const& fn) {
    // Called without the lock: a scripted answer may hold the dialog open for a while.
    return fn ? fn() : std::nullopt;
}

std::optional<std::string> FakeAppHandle::pick_folder() {
    std::function<std::optional<std::string>()> fn;
    {
        std::lock_guard lock(m_);
        // Counted and announced before the answer runs, so a test can wait for the dialog to open
        // while the answer is still holding it.
        ++folder_picks_;
        // Copied under the lock, so on_pick_folder may install another answer while this one runs.
        fn = folder_answer_;
        cv_.notify_all();
    }
    return answer_dialog(fn);
}

std::optional<std::string> FakeAppHandle::pick_save_path(std::string const& proposed_name,
                                                         std::optional<std::string> const& start_dir) {
    std::function<std::optional<std::string>()> fn;
    {
        std::lock_guard lock(m_);
        // Keeps the arguments as received, so a test can check the proposed name and the starting
        // folder whatever the answer is.
        save_picks_.push_back({proposed_name, start_dir});
        fn = save_answer_;
        cv_.notify_all();
    }
    return answer_dialog(fn);
}

std::optional<std::string> FakeAppHandle::pick_open_file(std::string const& title,
                                                         std::vector<host::FileFilter> const& filters) {
    std::function<std::optional<std::string>()> fn;
    {
        std::lock_guard lock(m_);
        open_picks_.push_back({title, filters});
        // As with the other dialogs, the copy lets the answer run unlocked and call this object's
        // own methods.
        fn = open_answer_;
        cv_.notify_all();
    }
    return answer_dialog(fn);
}

std::string FakeAppHandle::clipboard_read() {
    std::lock_guard lock(m_);
    // A clipboard with no text reads as "" here; clipboard() keeps the two cases apart.
    return clipboard_.value_or("");
}

bool FakeAppHandle::clipboard_write(std::string const& text) {
    std::lock_guard lock(m_);
    // A refused write leaves the earlier text in place and wakes nobody.
    if (!clipboard_writable_) return false;
    clipboard_ = text;
    cv_.notify_all();
    return true;
}

Status FakeAppHandle::open_path(std::string const& path) {
    std::lock_guard lock(m_);
    // Recorded before the error is looked at, so failed attempts appear in the list as well,
    // unlike failed window builds.
    opened_paths_.push_back(path);
    cv_.notify_all();
    if (opener_error_) return make_error(*opener_error_);
    return ok_status();
}

Status FakeAppHandle::open_url(std::string const& url) {
    std::lock_guard lock(m_);
    opened_urls_.push_back(url);
    cv_.notify_all();
    // Shares its scripted error with open_path, so setting one makes both fail.
    if (opener_error_) return make_error(*opener_error_);
    return ok_status();
}

void FakeAppHandle::exit(int code) {
    std::lock_guard lock(m_);
    // Just stores the code and returns, so the test process keeps running. A second call
    // overwrites the first code.
    exit_code_ = code;
    cv_.notify_all();
}

void FakeAppHandle::on_pick_folder(std::function<std::optional<std::string>()> answer) {
    std::lock_guard lock(m_);
    // Applies to dialogs opened from now on; one already running goes on with its own copy.
    folder_answer_ = std::move(answer);
}

void FakeAppHandle::on_pick_save_path(std::function<std::optional<std::string>()> answer) {
    std::lock_guard lock(m_);
    save_answer_ = std::move(answer);
}

void FakeAppHandle::on_pick_open_file(std::function<std::optional<std::string>()> answer) {
    std::lock_guard lock(m_);
    open_answer_ = std::move(answer);
}

void FakeAppHandle::set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    // Sets the text directly, even while clipboard_write is set to refuse.
    clipboard_ = std::move(text);
}

void FakeAppHandle::set_clipboard_writable(bool ok) {
    std::lock_guard lock(m_);
    clipboard_writable_ = ok;
}

void FakeAppHandle::set_opener_error(std::optional<std::string> error) {
    std::lock_guard lock(m_);
    opener_error_ = std::move(error);
}

void FakeAppHandle::set_build_error(std::optional<std::string> error) {
    std::lock_guard lock(m_);
    // The error stays in force for each later build until it is reset with nullopt.
    build_error_ = std::move(error);
}

// Makes a window exist without a build: neither built() nor window_ops() shows it. An existing
// window with that label gets a fresh spec holding just the label.
void FakeAppHandle::add_window(std::string const& label) {
    std::lock_guard lock(m_);
    host::WindowSpec s;
    s.label = label;
    open_.insert_or_assign(label, s);
    cv_.notify_all();
}

// Makes a window disappear without close_window being called, so no operation is recorded. An
// unknown label is ignored.
void FakeAppHandle::remove_window(std::string_view label) {
    std::lock_guard lock(m_);
    if (auto it = open_.find(label); it != open_.end()) open_.erase(it);
    cv_.notify_all();
}

std::vector<FakeAppHandle::Event> FakeAppHandle::events() const {
    std::lock_guard lock(m_);
    // The copy is made before the guard unlocks, so the caller gets one consistent state.
    return events_;
}

std::vector<FakeAppHandle::Event> FakeAppHandle::events_named(std::string_view name) const {
    std::lock_guard lock(m_);
    std::vector<Event> out;
    for (auto const& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<FakeAppHandle::WindowOp> FakeAppHandle::window_ops() const {
    std::lock_guard lock(m_);
    return ops_;
}

std::vector<FakeAppHandle::WindowOp> FakeAppHandle::window_ops_for(std::string_view label) const {
    std::lock_guard lock(m_);
    std::vector<WindowOp> out;
    for (auto const& o : ops_)
        if (o.label == label) out.push_back(o);
    return out;
}

std::vector<host::WindowSpec> FakeAppHandle::built() const {
    std::lock_guard lock(m_);
    return built_;
}

std::optional<host::WindowSpec> FakeAppHandle::spec(std::string_view label) const {
    std::lock_guard lock(m_);
    // Finds open windows only; the spec of a closed one is still in built().
    if (auto it = open_.find(label); it != open_.end()) return it->second;
    return std::nullopt;
}

std::set<std::string> FakeAppHandle::open_windows() const {
    std::lock_guard lock(m_);
    std::set<std::string> out;
    for (auto const& [label, spec] : open_) out.insert(label);
    return out;
}

bool FakeAppHandle::on_top(std::string_view label) const {
    std::lock_guard lock(m_);
    return on_top_.find(label) != on_top_.end();
}

std::vector<FakeAppHandle::SavePick> FakeAppHandle::save_picks() const {
    std::lock_guard lock(m_);
    return save_picks_;
}

std::vector<FakeAppHandle::OpenPick> FakeAppHandle::open_picks() const {
    std::lock_guard lock(m_);
    return open_picks_;
}

std::size_t FakeAppHandle::folder_picks() const {
    std::lock_guard lock(m_);
    return folder_picks_;
}

std::vector<std::string> FakeAppHandle::opened_paths() const {
    std::lock_guard lock(m_);
    return opened_paths_;
}

std::vector<std::string> FakeAppHandle::opened_urls() const {
    std::lock_guard lock(m_);
    return opened_urls_;
}

std::optional<std::string> FakeAppHandle::clipboard() const {
    std::lock_guard lock(m_);
    return clipboard_;
}

std::optional<int> FakeAppHandle::exit_code() const {
    // Has no value until exit has been called, which tells "not yet" apart from code 0.
    std::lock_guard lock(m_);
    return exit_code_;
}

void FakeAppHandle::clear_events() {
    std::lock_guard lock(m_);
    // Forgets events alone; window operations, picks and opened paths stay. Useful before
    // wait_event, which also matches events already recorded.
    events_.clear();
}

std::optional<FakeAppHandle::Event> FakeAppHandle::wait_event(std::string_view name,
                                                              std::function<bool(json const&)> pred,
                                                              std::chrono::milliseconds timeout) const {
    // pred runs with this lock held, so it must judge by the payload and not call back into this
    // object. An empty pred accepts any payload.
    std::unique_lock lock(m_);
    std::optional<Event> found;
    // The list is searched before the first wait, so an event emitted earlier returns at once. If
    // several match, the oldest is returned.
    cv_.wait_for(lock, timeout, [&] {
        for (auto const& e : events_)
            if (e.name == name && (!pred || pred(e.payload))) {
                found = e;
                return true;
            }
        return false;
    });
    // Still empty if the time ran out without a match.
    return found;
}

bool FakeAppHandle::wait(std::function<bool(FakeAppHandle const&)> const& pred,
                         std::chrono::milliseconds timeout) const {
    // pred reads through the public accessors, which take the lock themselves, so poll instead of
    // holding the lock around it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred(*this)) return true;
        std::unique_lock lock(m_);
        // Sleeps at most 20 ms at a time, because a change that lands between pred and this lock
        // would notify nobody. With a 50 ms timeout and no notifications, the waits end at about
        // 20, 40 and 50 ms.
        if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(20))) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            break;
    }
    // One last look, for a change made during the final wait.
    return pred(*this);
}

}  // namespace vld::test
