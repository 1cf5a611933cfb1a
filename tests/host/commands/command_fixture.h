#pragma once
// Calls the command table the way a page does: a command name and the argument object as JSON text,
// with the managed state of a test host (a real Manager on a private data folder, the settings in
// their cell, a real runtime and a recording desktop).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/manager/manager.h"
#include "core/settings/app_settings.h"
#include "host/commands/dispatcher.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/sandbox.h"

namespace vld::test {

// What the page's promise saw.
struct PageAnswer {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    int answers = 0;
    bool ok = false;
    json value;

    // Waits for the first answer; false on timeout.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return answers > 0; });
    }
    bool answered() const {
        std::lock_guard lock(m);
        return answers > 0;
    }
};

class CommandTest : public SandboxTest {
protected:
    CommandTest() {
        app = std::make_shared<FakeAppHandle>();
        runtime = std::make_shared<host::Runtime>(2, 8);
        mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        state.mgr = mgr;
        state.settings = std::make_shared<host::SettingsCell>();
        state.prefills = std::make_shared<host::PrefillStore>();
        state.app = app;
        state.runtime = runtime;
        state.data_dir = sandbox.data_dir();
    }
    ~CommandTest() override {
        if (mgr) {
            mgr->stop_tick();
            mgr->wait_idle(std::chrono::seconds(10));
        }
        runtime->stop();
    }

    // Connects the manager to the desktop: from here on it schedules and announces.
    void connect_app() { mgr->set_app(app); }

    settings::AppSettings& settings_value() { return state.settings->value; }

    // Sends the call; the answer arrives at once or later, from the runtime.
    std::shared_ptr<PageAnswer> send(std::string const& name, std::string const& args_json = "{}",
                                     std::optional<std::string> window = std::string("main")) {
        auto answer = std::make_shared<PageAnswer>();
        host::Invocation inv;
        inv.command = name;
        auto doc = read_json(args_json);
        EXPECT_TRUE(doc.ok()) << args_json;
        if (doc) inv.args = doc->value;
        inv.window_label = std::move(window);
        inv.responder = host::Responder([answer](bool ok, json const& v) {
            std::lock_guard lock(answer->m);
            if (++answer->answers == 1) {
                answer->ok = ok;
                answer->value = v;
            }
            answer->cv.notify_all();
        });
        known = host::invoke_dispatcher(state, std::move(inv));
        // As the host does: a name that no command has is rejected with the host's own text.
        if (!known) inv.responder.reject("command " + name + " not found");
        return answer;
    }

    // The resolved value; fails the test on a rejection.
    json ok(std::string const& name, std::string const& args_json = "{}",
            std::optional<std::string> window = std::string("main")) {
        auto a = send(name, args_json, std::move(window));
        EXPECT_TRUE(a->wait()) << name << " did not answer";
        std::lock_guard lock(a->m);
        EXPECT_TRUE(a->ok) << name << " " << args_json << " rejected: " << a->value.dump();
        EXPECT_EQ(a->answers, 1);
        return a->value;
    }

    // The rejection text; fails the test when the call resolves.
    std::string rejected(std::string const& name, std::string const& args_json = "{}",
                         std::optional<std::string> window = std::string("main")) {
        auto a = send(name, args_json, std::move(window));
        EXPECT_TRUE(a->wait()) << name << " did not answer";
        std::lock_guard lock(a->m);
        EXPECT_FALSE(a->ok) << name << " " << args_json << " resolved: " << a->value.dump();
        EXPECT_EQ(a->answers, 1);
        return a->value.is_string() ? a->value.get<std::string>() : a->value.dump();
    }

    // The list as saved once the saves that commands asked for are written.
    std::string tasks_file() const {
        if (mgr) mgr->wait_saved();
        return sandbox.read(sandbox.data_dir() / "tasks.json");
    }
    json tasks_rows() const {
        auto doc = read_json(tasks_file());
        return doc ? doc->value : json();
    }

    std::shared_ptr<FakeAppHandle> app;
    std::shared_ptr<host::Runtime> runtime;
    std::shared_ptr<manager::Manager> mgr;
    host::HostState state;
    bool known = false;
};

}  // namespace vld::test
