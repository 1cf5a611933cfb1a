// A download in a process of its own, for tests that kill it or limit the size of its files:
//   engine_child DATA_DIR DIR URL CONNECTIONS [MAX_FILE_BYTES]
// Restores the task list and resumes what is not done, or adds URL when the list is empty; runs until
// every task is done or failed; saves; prints each task's snapshot on a line; exits 0 when all are done.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "core/manager/manager.h"

namespace {

class QuietSink final : public vld::engine::EventSink {
public:
    void emit(std::string_view, vld::json const&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    using namespace vld::engine;
    if (argc < 5) {
        std::fprintf(stderr, "usage: engine_child DATA_DIR DIR URL CONNECTIONS [MAX_FILE_BYTES]\n");
        return 2;
    }
    if (argc > 5) {
        // Writes past the limit fail with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = std::stoull(argv[5]);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    }
    EngineOptions options;
    options.backoff_unit = std::chrono::milliseconds(2);
    options.retry_after_progress = std::chrono::milliseconds(10);
    options.early_end_wait = std::chrono::milliseconds(10);
    options.resign_wait = std::chrono::milliseconds(10);
    auto m = std::make_shared<Manager>(vld::net::build_http_client(std::nullopt), argv[1], options);
    m->set_max_concurrent(8);
    m->restore_tasks();
    auto restored = m->list_tasks();
    if (restored.empty()) {
        m->add_http({.url = argv[3], .dir = argv[2], .connections = static_cast<std::uint32_t>(std::stoul(argv[4]))});
    } else {
        for (auto const& t : restored)
            if (t["status"] != "done") m->resume_task(task_id_of(t));
    }
    m->set_app(std::make_shared<QuietSink>());
    m->schedule();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool busy = false;
        for (auto const& t : m->list_tasks()) busy = busy || (t["status"] != "done" && t["status"] != "error");
        if (!busy || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m->wait_idle(std::chrono::seconds(10));
    m->save_tasks();
    bool all_done = true;
    for (auto const& t : m->list_tasks()) {
        all_done = all_done && t["status"] == "done";
        std::printf("%s\n", vld::dump_compact(t).c_str());
    }
    std::fflush(stdout);
    return all_done ? 0 : 1;
}
