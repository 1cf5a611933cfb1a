#include "host/app/shell/app_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/base/files.h"
#include "host/app/windows.h"

namespace vld::host {

void capture_fallback(HostState const& state, json const& body) {
    if (!body.is_object() || !body.contains("items") || !body["items"].is_array() || body["items"].empty()) return;
    auto const& items = body["items"];
    if (items.size() == 1 && items[0].is_object()) {
        json prefill = items[0];
        auto st = state.settings->copy();
        if (!prefill.contains("connections") || prefill["connections"].is_null()) prefill["connections"] = st.default_connections;
        if (!prefill.contains("dir") || prefill["dir"].is_null()) prefill["dir"] = st.default_dir;
        (void)open_new_download_window(state.window_host(), std::move(prefill));
        return;
    }
    state.app->emit("sniff:incoming", items);
}

bool run_on_sized_thread(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes);
    auto* heap = new std::function<void()>(std::move(fn));
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* f = static_cast<std::function<void()>*>(p);
            (*f)();
            delete f;
            return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

bool lock_data_folder(std::filesystem::path const& data_dir) {
    (void)files::make_dirs(data_dir, 0700);
    int fd = ::open((data_dir / "velodra.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // a folder we cannot write to is no sign of another process
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // kept open for the life of the process
}

void end_ytdlp_children(engine::Manager const& mgr) {
    auto list = mgr.list_tasks();
    if (list.is_array())
        for (auto const& snap : list)
            if (auto task = mgr.ytdlp_task(engine::task_id_of(snap))) task->kill_process();

    pid_t self = ::getpid();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = files::read_file(it->path() / "stat");
        if (!stat) continue;
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after the last ')'.
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (ppid != self || pgrp != pid) continue;
        auto cmdline = files::read_file(it->path() / "cmdline").value_or("");
        if (cmdline.find("yt-dlp") == std::string::npos) continue;
        ::kill(-pid, SIGKILL);
    }
}

}  // namespace vld::host
