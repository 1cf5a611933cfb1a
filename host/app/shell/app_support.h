#pragma once
// Pieces of the program's frame that the start-up and shutdown use.
#include <functional>
#include <string>

#include "core/base/json.h"
#include "host/commands/host_state.h"

namespace vld::host {

// Runs fn on a new thread with the given stack size and waits for it; false when the thread could
// not be started.
bool run_on_sized_thread(std::size_t stack_bytes, std::function<void()> fn);

// Takes the data folder for this process; false when another process holds it. The lock lives on
// the open descriptor, so the kernel drops it however the process ends.
bool lock_data_folder(std::filesystem::path const& data_dir);

// Ends the yt-dlp children that still run: every video task's run, then any other child of ours
// that leads its own process group and runs yt-dlp (probes and version reads).
void end_ytdlp_children(manager::Manager const& mgr);

}  // namespace vld::host
