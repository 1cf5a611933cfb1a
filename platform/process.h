#pragma once
// Child processes: both output pipes read at once, the child in its own process group, the whole
// group ended to stop it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace vld::platform {

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args;                               // without argv[0]
    std::vector<std::pair<std::string, std::string>> extra_env;  // added to the inherited environment
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Reads both pipes until they close, calling back with each chunk (from the calling thread for
    // stdout and a helper thread for stderr, or both from one poll loop), then reaps the child.
    // Returns the exit code, or -1 when the child was killed by a signal.
    virtual int pump(std::function<void(std::string_view)> on_stdout,
                     std::function<void(std::string_view)> on_stderr) = 0;
    // Ends the child's process group; safe from any thread, also after the child has ended.
    virtual void kill() = 0;
    virtual int pid() const = 0;
};

Result<std::shared_ptr<ChildProcess>> spawn_process(SpawnOptions const& options);

struct RunOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Ends the process group of every child that is still running (at exit, so none outlives the program).
void kill_all_children();

// Runs to the end, collecting both streams.
Result<RunOutput> run_and_collect(SpawnOptions const& options);

}  // namespace vld::platform
