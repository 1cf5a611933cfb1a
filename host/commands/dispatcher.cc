/*
 * Matches a page call to a row of one constant table by name and runs that row's body, either
 * directly on the calling thread or as a coroutine spawned on the runtime. Both paths wrap the
 * state and the invocation in a Call, which the body reads its arguments from, and both turn the
 * returned Reply or a thrown exception into the responder's resolve or reject. The table never
 * changes, so lookups need no lock.
 */
#include "host/commands/dispatcher.h"

#include <cstdio>

#include "host/commands/call.h"
#include "host/commands/commands.h"

namespace vld::host {

namespace {

using AtOnce = cmd::Reply (*)(Call&);
using AsTask = Task<cmd::Reply> (*)(Call&);

// Each row sets exactly one of the two pointers. invoke_dispatcher tests at_once first and
// otherwise calls task without a check, so a row with neither would call a null function.
struct Command {
    std::string_view name;
    AtOnce at_once = nullptr;
    AsTask task = nullptr;
};

// The table, in the order the names are compared.
Command const kCommands[] = {
    {"app_version", cmd::app_version},
    {"download_add", cmd::download_add},
    {"download_pause", cmd::download_pause},
    {"download_resume", cmd::download_resume},
    {"download_set_rate", cmd::download_set_rate},
    {"download_remove", cmd::download_remove},
    {"download_list", cmd::download_list},
    {"default_download_dir", cmd::default_download_dir},
    {"tasks_add", cmd::tasks_add},
    {"tasks_remove_all", cmd::tasks_remove_all},
    {"is_ytdlp", cmd::is_ytdlp},
    {"ytdlp_probe", nullptr, cmd::ytdlp_probe},
    {"ytdlp_build_selector", cmd::ytdlp_build_selector},
    {"kernel_ready", cmd::kernel_ready},
    {"kernel_install", nullptr, cmd::kernel_install},
    {"kernel_update", nullptr, cmd::kernel_update},
    {"choose_dir", nullptr, cmd::choose_dir},
    {"choose_save_as", nullptr, cmd::choose_save_as},
    {"yt_cookies_status", cmd::yt_cookies_status},
    {"yt_cookies_clear", cmd::yt_cookies_clear},
    {"yt_cookies_import", nullptr, cmd::yt_cookies_import},
    {"yt_cookies_import_text", cmd::yt_cookies_import_text},
    {"clipboard_read", cmd::clipboard_read},
    {"clipboard_write", cmd::clipboard_write},
    {"open_path", cmd::open_path},
    {"open_url", cmd::open_url},
    {"settings_get", cmd::settings_get},
    {"settings_save", cmd::settings_save},
    {"win_new_download", nullptr, cmd::win_new_download},
    {"win_take_prefill", cmd::win_take_prefill},
    {"win_open_progress", nullptr, cmd::win_open_progress},
    {"win_open_quality", nullptr, cmd::win_open_quality},
    {"win_open_dialog", nullptr, cmd::win_open_dialog},
    {"win_open_settings", nullptr, cmd::win_open_settings},
    {"app_quit", cmd::app_quit},
};

Command const* find_command(std::string_view name) {
    for (auto const& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// A null JSON value still resolves; only a Reply that holds an error rejects.
void answer(Responder const& r, cmd::Reply const& reply) {
    if (reply)
        r.resolve(*reply);
    else
        r.reject(reply.error());
}

// Exceptions stop here: an argument that cannot be taken, a state that is not managed, or a fault
// inside a body all become the call's rejection.
void run_at_once(Command const& c, Call& call) {
    try {
        auto reply = c.at_once(call);
        // The answer runs later on another thread, when this Call is gone, so the callback owns
        // its own responder copy and the reply. download_add takes this path for a new id, but a
        // refused link is answered at once.
        if (call.answers_after_save()) {
            call.mgr().when_saved([r = call.responder(), reply = std::move(reply)] { answer(r, reply); });
            return;
        }
        answer(call.responder(), reply);
    } catch (CallError const& e) {
        // CallError derives from std::exception, so it has to be caught first; that keeps bad page
        // arguments out of the stderr log.
        call.responder().reject(e.what());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "[commands] %s failed: %s\n", call.command().c_str(), e.what());
        call.responder().reject(e.what());
    }
}

// State and invocation are taken by value because the coroutine can outlive invoke_dispatcher. The
// Call lives in this coroutine's frame, so the reference given to the body stays valid across its
// suspensions.
Task<void> run_task(AsTask body, HostState state, Invocation inv) {
    Call call(std::move(state), std::move(inv));
    // Stays empty when the body throws; failure then holds the text to reject with.
    std::optional<cmd::Reply> reply;
    std::string failure;
    try {
        auto r = co_await body(call);
        reply.emplace(std::move(r));
    } catch (CallError const& e) {
        failure = e.what();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "[commands] %s failed: %s\n", call.command().c_str(), e.what());
        failure = e.what();
    }
    if (reply)
        answer(call.responder(), *reply);
    else
        call.responder().reject(failure);
}

}  // namespace

bool invoke_dispatcher(HostState const& state, Invocation&& invocation) {
    auto const* c = find_command(invocation.command);
    if (!c) return false;
    if (c->at_once) {
        Call call(state, std::move(invocation));
        run_at_once(*c, call);
        return true;
    }
    // The name is known, so the call is answered here and true is returned; false would make the
    // host reject it a second time.
    if (!state.runtime) {
        invocation.responder.reject("state not managed for command " + invocation.command + ": Runtime");
        return true;
    }
    auto runtime = state.runtime;
    runtime->spawn(run_task(c->task, state, std::move(invocation)));
    return true;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> out;
    for (auto const& c : kCommands) out.push_back(c.name);
    return out;
}

// An unknown name gives none, distinct from false: "app_version" gives false, "choose_dir" true.
std::optional<bool> command_runs_as_task(std::string_view name) {
    auto const* c = find_command(name);
    if (!c) return std::nullopt;
    return c->task != nullptr;
}

}  // namespace vld::host
