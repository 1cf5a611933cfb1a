#include "desktop/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace vld::desktop {

namespace {

std::atomic<std::thread::id> g_main_id{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void bind_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // An idle source rather than g_main_context_invoke: before the loop runs, invoke would take the
    // free context and run the work on this very thread.
    post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), free_fn);
}

}  // namespace vld::desktop
