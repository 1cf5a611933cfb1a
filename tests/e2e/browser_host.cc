// The browser test host: the program's embedded pages served over loopback HTTP, with the real
// command table behind them, so a real browser can drive the pages and bridge.js unchanged.
//
//   GET  /<asset>?label=L   the asset; HTML pages get the host page API in front (window label L)
//   POST /__vld/call        {label, kind: "invoke"|"host", name, args} -> {ok, value} | {ok:false, error}
//   GET  /__vld/events      server-sent events: every emit to all windows
//   GET  /__vld/record      what the fakes were asked: calls, host operations, windows, dialogs...
//   POST /__vld/fake        scripted answers: {failCommands: {name: text}, confirm, folder, clipboard,
//                           openerError, file}; folder and file answer the folder and file choosers
//                           (a path, or null: cancelled)
//   POST /__vld/emit        {event, payload}: an event to every window
//   GET  /__vld/info        {root, dataDir, downloads, fixtureBase}: the sandbox's folders
//   POST /__vld/fixture     {path, size?, body?, rate?, ranges?, acceptRanges?, contentLength?, status?,
//                           stallAfter?, dropAfter?, contentType?, disposition?, remove?} -> {url, sha256,
//                           size}: a file served by this host under /fx/<path> (size: seeded random bytes)
//   GET  /__vld/requests?path=/fx/...   the request log of a fixture path: [{method, range, headers}]
//   POST /__vld/tools       {release: "fake"|"dead", debian: bool, media: "hls"|"dash"|"mp4"}: the tool
//                           sources (a loopback release site of real archives, or a dead one), Debian's
//                           yt-dlp and ffmpeg linked into the tools folder (or removed), media made by
//                           ffmpeg served under /media/ -> {releaseBase, media}
//
// Prints "port N" on its first line, then serves until its standard input closes.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/manager/manager.h"
#include "core/settings/app_settings.h"
#include "core/tools/tool_paths.h"
#include "core/video/ytdlp_runner.h"
#include "host/commands/dispatcher.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/fixture_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"
#include "ui/context/assets.h"
#include "ui/context/context.h"

namespace vld::test {
namespace {

// The recording desktop whose events also go out to the pages.
class BrowserAppHandle : public FakeAppHandle {
public:
    // Records the event as the base class does, then queues it as one compact JSON text for
    // serve_events. Compact JSON has no raw line breaks, so each event fits on one "data:" line of
    // the stream.
    void emit(std::string_view event, json const& payload) override {
        FakeAppHandle::emit(event, payload);
        std::lock_guard lock(m);
        queue.push_back(dump_compact(json{{"event", std::string(event)}, {"payload", payload}}));
        ++seq;
        // Several pages may be listening at once, each in its own serve_events call, so all of
        // them are woken.
        cv.notify_all();
    }
    // Guards queue and seq. It is public, like the members below, because serve_events waits on it
    // directly.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;  // every event so far, in order
    // Equals queue.size(), as events are added and not removed. A listener can therefore use its
    // own count of sent events as its index into the queue.
    std::size_t seq = 0;
};

// State shared by the request handlers. Calls from the page append to it, /__vld/record reads it
// and /__vld/fake changes the scripted answers.
struct Host {
    ui::AppContext context = ui::build_context(ui::AssetTable::embedded());
    // A script that cannot be read becomes empty text, so the host still starts but its pages lack
    // that script.
    std::string page_api = files::read_file(std::string(VLD_SOURCE_DIR) + "/desktop/page_api.js").value_or("");
    std::string transport = files::read_file(std::string(VLD_SOURCE_DIR) + "/tests/e2e/transport_http.js").value_or("");
    std::shared_ptr<BrowserAppHandle> app = std::make_shared<BrowserAppHandle>();
    host::HostState state;

    // Guards the recorded lists, `fail` and `confirm_answer`. It is not recursive, so a function
    // must release it before it calls another that takes it.
    std::mutex m;
    json calls = json::array();
    json host_ops = json::array();
    json messages = json::array();
    std::map<std::string, std::string> fail;
    bool confirm_answer = true;
    std::unique_ptr<FakeGithub> github;  // made on first use: building its archives takes a moment
};

// Seeded bytes, so a test can ask for the same file twice.
std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // A xorshift generator turns a zero state into zero for ever, so seed 0 is replaced by a fixed
    // non-zero one. With seed 1 the first round gives 0x2001, unchanged by the right shift, then
    // 0x42021, so the first byte is 0x21.
    std::uint32_t x = seed ? seed : 0x9e3779b9u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// Turns the JSON description into a served resource and answers with its address, digest and size,
// so that a test can compare a finished download without holding the bytes. Keys left out take the
// defaults given here.
json add_fixture(FixtureServer& server, json const& f) {
    std::string path = "/fx/" + f.value("path", "file.bin");
    // Removal answers with the address alone, as there is no content to describe. The other keys
    // are ignored.
    if (f.value("remove", false)) {
        server.remove(path);
        return {{"url", server.url(path)}};
    }
    Resource r;
    // A text body wins over size and seed. Without either, the file is 1024 bytes made from seed
    // 1, the same on every call.
    if (f.contains("body") && f["body"].is_string())
        r.body = f["body"].get<std::string>();
    else
        r.body = seeded_bytes(f.value("size", std::size_t{1024}), f.value("seed", 1u));
    r.rate = f.value("rate", std::uint64_t{0});
    r.ranges = f.value("ranges", true);
    // Follows `ranges` unless given, so a test can make the server announce one thing and do
    // another.
    r.accept_ranges = f.value("acceptRanges", r.ranges);
    r.content_length = f.value("contentLength", true);
    r.status = f.value("status", 0);
    r.content_type = f.value("contentType", std::string("application/octet-stream"));
    r.content_disposition = f.value("disposition", std::string());
    // Set only when the key is present, which keeps "not asked for" apart from an offset of 0.
    if (f.contains("stallAfter")) r.stall_after = f["stallAfter"].get<std::uint64_t>();
    if (f.contains("dropAfter")) r.drop_after = f["dropAfter"].get<std::uint64_t>();
    // Size and digest are taken before the body is moved into the server.
    auto size = r.body.size();
    auto digest = sha256_of(r.body);
    server.add(path, std::move(r));
    return {{"url", server.url(path)}, {"sha256", digest}, {"size", size}};
}

// Builds a fresh tool environment on each call, then changes only what the request names: without
// "debian" the tools folder is left alone, and without "media" nothing new is served. The caller
// holds the setup lock, which keeps two requests from building the same things at once.
json set_tools(Host& h, FixtureServer& server, Sandbox const& sandbox, json const& t) {
    json out = json::object();
    auto env = test_env(sandbox.data_dir(), h.app);
    auto release = t.value("release", std::string("dead"));
    if (release == "fake") {
        // The release site and its archives are built once and kept in Host, so later calls reuse
        // them at the same address.
        if (!h.github) {
            h.github = std::make_unique<FakeGithub>();
            h.github->publish_ytdlp(debian_ytdlp_folder_zip());
            h.github->publish_ffmpeg(debian_ffmpeg_tar_xz());
            h.github->publish_deno(fake_deno_zip());
        }
        env.github_base = h.github->base();
    }
    // Read before the environment is moved away in the next step.
    out["releaseBase"] = env.github_base;
    // A new object replaces the old one instead of being edited in place. Code that still holds
    // the earlier pointer keeps a complete, unchanged environment.
    h.state.tool_env = std::make_shared<tools::ToolEnv const>(std::move(env));
    if (t.contains("debian")) {
        std::error_code ec;
        // The folder is emptied in both cases: for false that is the whole job, for true it gives
        // a fresh start. With the error code, a folder that does not exist does not throw.
        fs::remove_all(sandbox.data_dir() / "bin", ec);
        if (t.value("debian", false)) install_debian_tools(sandbox.data_dir());
    }
    if (t.contains("media")) {
        auto kind = t.value("media", std::string("hls"));
        auto dir = sandbox.root() / ("media-" + kind);
        // Making media takes ffmpeg runs, so each kind is made once and its folder is reused. A
        // kind other than "hls" or "dash" gets the mp4 clip.
        if (!fs::exists(dir)) {
            fs::create_directories(dir);
            if (kind == "hls")
                make_hls_ladder(dir);
            else if (kind == "dash")
                make_dash(dir);
            else
                make_mp4(dir / "clip.mp4");
        }
        server.serve_dir("/media/" + kind + "/", dir);
        out["media"] = server.url("/media/" + kind + "/");
    }
    return out;
}

std::string label_of(Request const& r) {
    auto v = r.query_param("label");
    // A page opened without a label acts as the main window.
    std::string label = v ? ui::percent_decode_lossy(*v) : "main";
    return label;
}

void send_json(Response& res, json const& v) {
    res.status(200);
    res.header("Content-Type", "application/json; charset=utf-8");
    // The same addresses are asked again and again with changing answers, so the browser must not
    // keep them.
    res.header("Cache-Control", "no-store");
    res.send(dump_compact(v));
}

// The shape page scripts get for every call: "value" on success, "error" on failure, not both.
json envelope(bool ok, json const& v) {
    return ok ? json{{"ok", true}, {"value", v}} : json{{"ok", false}, {"error", v}};
}

// Answers the operations a page asks of its window rather than of the command table. The request
// is recorded first, so even a refused one shows up in the record; then the program's own access
// rules decide, and only then does a fake answer.
json host_operation(Host& h, std::string const& label, std::string const& name, json const& args) {
    {
        // The inner block ends the lock early, because the dialog branches below take the same
        // mutex again.
        std::lock_guard lock(h.m);
        h.host_ops.push_back({{"label", label}, {"name", name}, {"args", args}});
    }
    if (!h.context.access.window_may(label, name))
        return envelope(false, "the window `" + label + "` may not use " + name);
    if (name == "app.version") return envelope(true, h.context.identity.version_text);
    if (name == "window.is_maximized") return envelope(true, false);
    if (name == "dialog.message") {
        std::lock_guard lock(h.m);
        h.messages.push_back(args.value("text", ""));
        return envelope(true, nullptr);
    }
    // No box is shown: the text is kept for the record and the scripted answer, true unless
    // changed, is returned at once.
    if (name == "dialog.confirm") {
        std::lock_guard lock(h.m);
        h.messages.push_back(args.value("text", ""));
        return envelope(true, h.confirm_answer);
    }
    if (name == "opener.open") {
        auto url = args.value("url", "");
        // The address is checked against the real rules before the fake opener sees it, so a
        // refused address is not among the opened ones.
        if (!h.context.access.opener_allows(url)) return envelope(false, "the opener does not open " + url);
        auto opened = h.app->open_url(url);
        return opened ? envelope(true, nullptr) : envelope(false, opened.error());
    }
    if (name == "window.close") {
        h.app->close_window(label);
        return envelope(true, nullptr);
    }
    // Any other operation the window is allowed to use succeeds with null and leaves its trace in
    // host_ops.
    return envelope(true, nullptr);
}

// Runs a command through the real dispatcher and waits for its answer, so that one HTTP request
// carries one call even though the command may answer later from another thread.
json invoke(Host& h, std::string const& label, std::string const& name, json const& args) {
    {
        std::lock_guard lock(h.m);
        h.calls.push_back({{"label", label}, {"name", name}, {"args", args}});
        // A scripted failure returns here, after the call was recorded, and the real command does
        // not run.
        if (auto f = h.fail.find(name); f != h.fail.end()) return envelope(false, f->second);
    }
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        std::optional<json> value;
    };
    // Shared with the responder, since a command may answer after the 30-second wait has given up.
    // The late answer is then stored in an object that still exists.
    auto answer = std::make_shared<Answer>();
    host::Invocation inv;
    inv.command = name;
    // Arguments that are not an object, such as null, are passed on as an empty object.
    inv.args = args.is_object() ? args : json::object();
    inv.window_label = label;
    inv.responder = host::Responder([answer](bool ok, json const& v) {
        std::lock_guard lock(answer->m);
        answer->value = envelope(ok, v);
        answer->cv.notify_all();
    });
    // `inv` is moved into the dispatcher, so a copy of the responder is kept. If the dispatcher
    // does not know the command, rejecting through the copy fills the answer and the wait below
    // ends at once.
    auto keep = inv.responder;
    if (!host::invoke_dispatcher(h.state, std::move(inv))) keep.reject("command " + name + " not found");
    std::unique_lock lock(answer->m);
    // The predicate is tested before sleeping, so an answer given during the dispatch itself is
    // not missed.
    if (!answer->cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer->value.has_value(); }))
        return envelope(false, "the command did not answer");
    return *answer->value;
}

// Sends an asset as the program embeds it. HTML gets one extra script tag in front; other types go
// out unchanged.
void serve_page(Host& h, Request const& r, Response& res) {
    auto served = ui::serve_asset(h.context.assets, r.path);
    if (!served) {
        res.status(404);
        res.send(served.error());
        return;
    }
    std::string body = std::move(served->bytes);
    if (served->content_type.starts_with("text/html")) {
        // The host's page scripts, before any script of the page.
        std::string label = label_of(r);
        // The label is passed on as it stood in the query, still percent-encoded, and is decoded
        // when host.js is requested.
        std::string inject =
            "<script src=\"/__vld/host.js?label=" + r.query_param("label").value_or("main") + "\"></script>";
        auto head = body.find("<head>");
        // 6 is the length of "<head>", so the tag lands directly behind it, ahead of the page's
        // own scripts. A page without that tag gets the script at its very start.
        body.insert(head == std::string::npos ? 0 : head + 6, inject);
    }
    res.status(200);
    res.header("Content-Type", served->content_type);
    res.header("Cache-Control", "no-store");
    res.send(body);
}

// Holds the request open and passes on each event until the host stops or the page goes away,
// which shows as a failed write.
void serve_events(Host& h, Response& res) {
    res.status(200);
    res.header("Content-Type", "text/event-stream");
    res.header("Cache-Control", "no-store");
    // A line that starts with a colon is a comment in an event stream. It tells the browser at
    // once that the stream is open.
    if (!res.write(": open\n\n")) return;
    std::size_t sent;
    {
        std::lock_guard lock(h.app->m);
        sent = h.app->seq;  // only what is emitted from now on
    }
    while (!res.stopping()) {
        std::vector<std::string> out;
        {
            std::unique_lock lock(h.app->m);
            // The time limit brings the loop back to stopping() at least every half second, even
            // when no event comes.
            h.app->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return h.app->seq > sent; });
            // Events are copied under the lock and written after it is released, so a slow page
            // does not hold up emit.
            for (; sent < h.app->seq; ++sent) out.push_back(h.app->queue[sent]);
        }
        for (auto const& e : out)
            if (!res.write("data: " + e + "\n\n")) return;
        // With nothing to send, a comment is written instead; its failure is how a closed page is
        // noticed in quiet times.
        if (out.empty() && !res.write(": ping\n\n")) return;
    }
}

// Takes one snapshot of everything asked so far. The lists are not cleared, so a test that wants
// only new entries has to compare with an earlier record.
json record(Host& h) {
    std::lock_guard lock(h.m);
    json windows = json::array();
    for (auto const& spec : h.app->built())
        windows.push_back({{"label", spec.label}, {"page", spec.page}, {"title", spec.title}});
    json events = json::array();
    for (auto const& e : h.app->events()) events.push_back({{"event", e.name}, {"payload", e.payload}});
    json ops = json::array();
    for (auto const& op : h.app->window_ops()) ops.push_back({{"op", op.op}, {"label", op.label}});
    return {{"calls", h.calls},
            {"hostOps", h.host_ops},
            {"messages", h.messages},
            {"windows", windows},
            {"windowOps", ops},
            {"events", events},
            {"openedUrls", h.app->opened_urls()},
            {"openedPaths", h.app->opened_paths()},
            {"clipboard", h.app->clipboard().value_or("")},
            {"prefills", h.state.prefills->size()}};
}

// Changes only the answers whose keys are present; the others keep their earlier script.
void set_fakes(Host& h, json const& f) {
    std::lock_guard lock(h.m);
    if (f.contains("failCommands") && f["failCommands"].is_object()) {
        // The given set replaces the old one, so an empty object lets all commands run again.
        h.fail.clear();
        for (auto const& [k, v] : f["failCommands"].items())
            h.fail[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    if (f.contains("confirm")) h.confirm_answer = f.value("confirm", true);
    if (f.contains("folder")) {
        // Anything but a string leaves this empty, which the chooser takes as cancelled. The
        // lambda holds its own copy, because it is called long after this function has returned.
        std::optional<std::string> folder;
        if (f["folder"].is_string()) folder = f["folder"].get<std::string>();
        h.app->on_pick_folder([folder] { return folder; });
    }
    if (f.contains("file")) {
        std::optional<std::string> file;
        if (f["file"].is_string()) file = f["file"].get<std::string>();
        h.app->on_pick_open_file([file] { return file; });
    }
    if (f.contains("clipboard"))
        h.app->set_clipboard(f["clipboard"].is_string() ? std::optional(f["clipboard"].get<std::string>())
                                                        : std::nullopt);
    if (f.contains("openerError"))
        h.app->set_opener_error(f["openerError"].is_string() ? std::optional(f["openerError"].get<std::string>())
                                                             : std::nullopt);
}

// Builds the core on a private folder, puts the fake desktop under it, registers the routes and
// then serves until standard input ends. The local objects outlive the server's work, since the
// handlers refer to them.
int run() {
    Sandbox sandbox;  // private data folder and XDG folders for the host's own core
    Host h;
    auto runtime = std::make_shared<host::Runtime>(2, 8);
    auto mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    h.state.mgr = mgr;
    h.state.settings = std::make_shared<host::SettingsCell>();
    h.state.settings->value.default_dir = sandbox.downloads().string();
    h.state.prefills = std::make_shared<host::PrefillStore>();
    h.state.app = h.app;
    h.state.runtime = runtime;
    h.state.data_dir = sandbox.data_dir();
    // A short hold, so tests do not have to sit through a longer one.
    h.state.on_top_hold = std::chrono::milliseconds(10);
    h.state.tool_env = std::make_shared<tools::ToolEnv const>(test_env(sandbox.data_dir(), h.app));
    // The main window is entered by hand, as nothing in this host opens it.
    h.app->add_window("main");
    mgr->set_ytdlp_runner(video::ytdlp_runner(sandbox.data_dir()));
    mgr->set_app(h.app);

    // Declared after the objects its handlers capture by reference, so it is destroyed before
    // them.
    FixtureServer server;
    std::mutex setup_m;  // fixtures and tools are set up one request at a time
    server.handle("/__vld/info", [&](Request const&, Response& res) {
        send_json(res, {{"root", sandbox.root().string()},
                        {"dataDir", sandbox.data_dir().string()},
                        {"downloads", sandbox.downloads().string()},
                        {"fixtureBase", server.url("/fx/")}});
    });
    server.handle("/__vld/fixture", [&](Request const& r, Response& res) {
        auto doc = read_json(r.body);
        if (!doc || !doc->value.is_object()) return send_json(res, envelope(false, "a fixture must be a JSON object"));
        std::lock_guard lock(setup_m);
        send_json(res, add_fixture(server, doc->value));
    });
    server.handle("/__vld/requests", [&](Request const& r, Response& res) {
        // Decoded first, because the log is searched by the plain path.
        auto path = ui::percent_decode_lossy(r.query_param("path").value_or(""));
        json out = json::array();
        for (auto const& q : server.requests_for(path)) {
            json headers = json::object();
            // A header that occurs more than once keeps its last value, since the names become
            // object keys.
            for (auto const& [k, v] : q.headers) headers[k] = v;
            out.push_back({{"method", q.method}, {"range", q.header("range").value_or("")}, {"headers", headers}});
        }
        send_json(res, out);
    });
    server.handle("/__vld/tools", [&](Request const& r, Response& res) {
        auto doc = read_json(r.body);
        std::lock_guard lock(setup_m);
        // A body that is not an object counts as an empty one, which selects the dead release site
        // and touches neither tools nor media.
        send_json(res, set_tools(h, server, sandbox, doc && doc->value.is_object() ? doc->value : json::object()));
    });
    server.handle("/__vld/host.js", [&h](Request const& r, Response& res) {
        res.status(200);
        res.header("Content-Type", "text/javascript; charset=utf-8");
        // The label comes first because the scripts after it may use it. Written as a JSON string,
        // its quotes and backslashes are escaped and it stays one JavaScript literal.
        res.send("const __vldLabel = " + dump_compact(json(label_of(r))) + ";\n" + h.transport + "\n" + h.page_api);
    });
    server.handle("/__vld/call", [&h](Request const& r, Response& res) {
        auto doc = read_json(r.body);
        if (!doc || !doc->value.is_object())
            return send_json(res, envelope(false, "a page call must be a JSON object"));
        auto const& m = doc->value;
        auto label = m.value("label", "");
        auto name = m.value("name", "");
        json args = m.contains("args") ? m["args"] : json::object();
        // Only "host" leads to the window operations; every other kind, or none, is run as a
        // command.
        send_json(res,
                  m.value("kind", "") == "host" ? host_operation(h, label, name, args) : invoke(h, label, name, args));
    });
    server.handle("/__vld/events", [&h](Request const&, Response& res) { serve_events(h, res); });
    server.handle("/__vld/record", [&h](Request const&, Response& res) { send_json(res, record(h)); });
    server.handle("/__vld/fake", [&h](Request const& r, Response& res) {
        // A body that does not parse changes nothing, and the answer is still true.
        if (auto doc = read_json(r.body)) set_fakes(h, doc->value);
        send_json(res, true);
    });
    server.handle("/__vld/emit", [&h](Request const& r, Response& res) {
        // An event without a payload goes out with null.
        if (auto doc = read_json(r.body))
            h.app->emit(doc->value.value("event", ""), doc->value.value("payload", json()));
        send_json(res, true);
    });
    // The root prefix takes the paths not named above, which are the assets.
    server.handle_prefix("/", [&h](Request const& r, Response& res) { serve_page(h, r, res); });

    // std::endl flushes, so a parent reading through a pipe gets the port at once.
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    // Lines are read and dropped; only the end of input matters, and it comes even when the parent
    // process dies.
    while (std::getline(std::cin, line)) {
    }
    // The order runs from the outside in: first no new calls come in, then the manager's tick
    // stops and its running work gets up to five seconds, and last the runtime that may carry that
    // work is stopped.
    server.stop();
    mgr->stop_tick();
    mgr->wait_idle(std::chrono::seconds(5));
    runtime->stop();
    return 0;
}

}  // namespace
}  // namespace vld::test

int main() { return vld::test::run(); }
