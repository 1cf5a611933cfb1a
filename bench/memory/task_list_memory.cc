// velodra-task-memory: what the task manager holds once a long list is in memory, built by adds or
// restored from the task file, each in a process of its own.
//
//   velodra-task-memory adds N DIR     adds N paused HTTP tasks with data folder DIR, saves the list
//   velodra-task-memory restore DIR    restores DIR's tasks.json, then saves as the first tick does
//   velodra-task-memory answers DIR    restores DIR's tasks.json, then adds 21 tasks one after another,
//                                      each waited for as a page's add is answered (DIR's list grows)
//
// Prints one line: the mode, the number of tasks, the resident memory (VmRSS, MiB) once the list
// stands, once its first save is written, once the whole list was listed as the main window's first
// download_list asks for it and 2.5 s later (the tick runs meanwhile), and the peak (VmHWM); with
// answers, the median and the longest time from an add to its answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/manager/manager.h"
#include "core/net/http_client.h"

namespace {

double status_mib(std::string const& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "adds" && argc == 4) || ((mode == "restore" || mode == "answers") && argc == 3))) {
        std::fprintf(stderr, "usage: velodra-task-memory adds N DIR | restore DIR | answers DIR\n");
        return 2;
    }
    std::string dir = argv[argc - 1];
    auto m = std::make_shared<vld::manager::Manager>(vld::net::build_http_client(std::nullopt), dir);
    double loaded = 0;
    if (mode == "adds") {
        auto n = std::stoull(argv[2]);
        for (std::uint64_t i = 1; i <= n; ++i) {
            auto name = "file-" + std::to_string(i) + ".bin";
            m->add_http({.url = "http://127.0.0.1:9/files/" + name,
                         .dir = dir + "/downloads",
                         .headers = {{"Referer", "http://127.0.0.1:9/"}},
                         .filename = name,
                         .start_paused = true});
        }
        loaded = status_mib("VmRSS");
        m->wait_saved();
    } else {
        m->restore_tasks();
        loaded = status_mib("VmRSS");
        // On a thread of its own, as the tick's first save is.
        std::thread([&] { m->save_tasks(); }).join();
    }
    double saved = status_mib("VmRSS");
    if (mode == "answers") {
        std::vector<double> ms;
        for (int i = 0; i < 21; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            m->add_http({.url = "http://127.0.0.1:9/more/" + std::to_string(i), .dir = dir, .start_paused = true});
            m->wait_saved();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("answers %zu tasks: median %.1f ms, longest %.1f ms from an add to its answer\n",
                    m->list_tasks().size(), ms[ms.size() / 2], ms.back());
        return 0;
    }
    std::size_t n = 0;
    m->start_tick();
    {
        // As the main window's first download_list: every snapshot, as the text the page receives.
        auto list = m->list_tasks();
        n = list.size();
        auto text = vld::dump_compact(list);
    }
    double listed = status_mib("VmRSS");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::printf("%s %zu tasks: rss %.1f MiB loaded, %.1f saved, %.1f listed, %.1f 2.5 s later; peak %.1f MiB\n",
                mode.c_str(), n, loaded, saved, listed, status_mib("VmRSS"), status_mib("VmHWM"));
    return 0;
}
