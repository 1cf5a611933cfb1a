// A download in a process of its own, for tests that kill it, limit the size of its files or take
// away its right to bypass file permissions (which root has):
//   engine_child DATA_DIR DIR URL CONNECTIONS [MAX_FILE_BYTES|0] [no-dac]
// Restores the task list and resumes what is not done, or adds URL when the list is empty; runs until
// every task is done or failed; saves; prints each task's snapshot on a line; exits 0 when all are done.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "core/manager/manager.h"

namespace {

class QuietSink final : public vld::EventSink {
public:
    void emit(std::string_view, vld::json const&) override {}
};

// Gives up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so that a folder's mode holds also for root.
// Called before any thread starts, so every thread of the process is without them.
bool drop_dac() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
        data[cap / 32].inheritable &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &head, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vld::engine;
    if (argc < 5) {
        std::fprintf(stderr, "usage: engine_child DATA_DIR DIR URL CONNECTIONS [MAX_FILE_BYTES|0] [no-dac]\n");
        return 2;
    }
    if (argc > 6 && std::string(argv[6]) == "no-dac" && !drop_dac()) return 3;
    if (argc > 5 && std::stoull(argv[5]) > 0) {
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
    auto m = std::make_shared<vld::manager::Manager>(vld::net::build_http_client(std::nullopt), argv[1], options);
    m->set_max_concurrent(8);
    m->restore_tasks();
    auto restored = m->list_tasks();
    if (restored.empty()) {
        m->add_http({.url = argv[3], .dir = argv[2], .connections = static_cast<std::uint32_t>(std::stoul(argv[4]))});
    } else {
        for (auto const& t : restored)
            if (t["status"] != "done") m->resume_task(vld::manager::task_id_of(t));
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
