#pragma once
// Things that stand where a state file should be: a FIFO (whose open waits for a writer), a link to
// an endless device, a link to a good file, a folder, a file far too big.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace vld::test {

enum class Oddity { Fifo, LinkToZero, LinkToFile, Folder, Huge };

inline char const* oddity_name(Oddity o) {
    switch (o) {
        case Oddity::Fifo:
            return "a FIFO";
        case Oddity::LinkToZero:
            return "a link to /dev/zero";
        case Oddity::LinkToFile:
            return "a link to a good file";
        case Oddity::Folder:
            return "a folder";
        case Oddity::Huge:
            return "a sparse file of huge_size bytes";
    }
    return "";
}

inline constexpr Oddity kOddities[] = {Oddity::Fifo, Oddity::LinkToZero, Oddity::LinkToFile, Oddity::Folder,
                                       Oddity::Huge};

// Puts the oddity at path (the folder must exist); good_text is what the linked file or the start of
// the huge one holds.
inline void make_odd(std::filesystem::path const& path, Oddity o, std::string const& good_text,
                     std::uint64_t huge_size = 1ull << 30) {
    std::filesystem::remove_all(path);
    switch (o) {
        case Oddity::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Oddity::LinkToZero:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case Oddity::LinkToFile: {
            auto target = path;
            target += ".real";
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, good_text.data(), good_text.size()), static_cast<ssize_t>(good_text.size()));
            ::close(fd);
            std::filesystem::create_symlink(target.filename(), path);
            break;
        }
        case Oddity::Folder:
            std::filesystem::create_directory(path);
            break;
        case Oddity::Huge: {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, good_text.data(), good_text.size()), static_cast<ssize_t>(good_text.size()));
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(huge_size)), 0);
            ::close(fd);
            break;
        }
    }
}

// Runs read and says whether it came back in time. A read stuck opening a FIFO at fifo is let go by
// opening the FIFO's other end, so a failing test still ends.
inline bool returns_promptly(std::function<void()> read, std::filesystem::path const& fifo,
                             std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto done = std::async(std::launch::async, std::move(read));
    if (done.wait_for(within) == std::future_status::ready) {
        done.get();
        return true;
    }
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    done.wait();
    return false;
}

}  // namespace vld::test
