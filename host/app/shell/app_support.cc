#include "host/app/shell/app_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/base/files.h"
#include "platform/process.h"

namespace vld::host {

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
    // A folder that cannot be made fails the open below, which is handled there.
    (void)files::make_dirs(data_dir, 0700);
    int fd = ::open((data_dir / "velodra.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // a folder we cannot write to is no sign of another process
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // kept open for the life of the process
}

void end_ytdlp_children(manager::Manager const& mgr) {
    auto list = mgr.list_tasks();
    if (list.is_array())
        for (auto const& snap : list)
            if (auto task = mgr.ytdlp_task(manager::task_id_of(snap))) task->kill_process();
    // Probes and version reads have no task; every child we started is in the process layer's table.
    platform::kill_all_children();
}

}  // namespace vld::host
