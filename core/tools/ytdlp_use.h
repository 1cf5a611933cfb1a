#pragma once
// Linux lets a program's folder be renamed while the program runs, so the tools folder cannot rely
// on the system to refuse replacing a busy yt-dlp. Every yt-dlp child (download, probe, version
// read) is held under a YtdlpUseGuard for its whole life, and the folder swap runs only while no
// guard exists. Header-only so that the video room can hold one without linking the tools room.
#include <cstddef>
#include <mutex>

namespace vld::tools {

class YtdlpUse {
public:
    // Runs swap while no yt-dlp child is registered, and keeps new ones from starting meanwhile.
    // Returns false, without running it, when one is registered.
    template <class F>
    static bool run_if_idle(F&& swap) {
        std::lock_guard lock(mutex());
        if (count() > 0) return false;
        swap();
        return true;
    }
    static std::size_t active() {
        std::lock_guard lock(mutex());
        return count();
    }

private:
    friend class YtdlpUseGuard;
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::size_t& count() {
        static std::size_t n = 0;
        return n;
    }
};

// Take it before starting a yt-dlp child and keep it until the child has been reaped. Waits
// while a swap of the yt-dlp folder is under way.
class YtdlpUseGuard {
public:
    YtdlpUseGuard() {
        std::lock_guard lock(YtdlpUse::mutex());
        ++YtdlpUse::count();
    }
    ~YtdlpUseGuard() {
        std::lock_guard lock(YtdlpUse::mutex());
        --YtdlpUse::count();
    }
    YtdlpUseGuard(YtdlpUseGuard const&) = delete;
    YtdlpUseGuard& operator=(YtdlpUseGuard const&) = delete;
};

}  // namespace vld::tools
