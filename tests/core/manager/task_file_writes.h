#pragma once
// Counts the saves that land on a folder's tasks.json: each is a rename of a complete temporary file
// over it, which inotify reports as a move into the folder.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>

namespace vld::test {

class TaskFileWrites {
public:
    // The folder is made here when missing: a watch needs it to be there before the first save.
    explicit TaskFileWrites(std::filesystem::path const& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::filesystem::create_directories(dir);
        // The temporary file's own events sit between two moves, which inotify would merge otherwise.
        if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO) >= 0;
    }
    ~TaskFileWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    TaskFileWrites(TaskFileWrites const&) = delete;
    TaskFileWrites& operator=(TaskFileWrites const&) = delete;

    bool ok() const { return watching_; }
    // The saves since the last call.
    int take() {
        alignas(inotify_event) char buf[4096];
        int n = 0;
        for (;;) {
            auto got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (char* p = buf; p < buf + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if ((e->mask & IN_MOVED_TO) && e->len && std::string_view(e->name) == "tasks.json") ++n;
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    int fd_;
    bool watching_ = false;
};

}  // namespace vld::test
