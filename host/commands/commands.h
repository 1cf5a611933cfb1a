#pragma once
// The bodies of the command table. Each takes its injected values and page arguments from the call
// in the order of its parameters, then works; its own failures are its Result's error texts.
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/manager/manager.h"
#include "core/manager/task_plan.h"
#include "core/settings/app_settings.h"
#include "host/commands/call.h"
#include "host/services/runtime.h"

namespace vld::host::cmd {

using Reply = Result<json>;

// Tasks, settings, version and quit: all answer at once.
Reply app_version(Call& c);
Reply download_add(Call& c);
Reply download_pause(Call& c);
Reply download_resume(Call& c);
Reply download_set_rate(Call& c);
Reply download_remove(Call& c);
Reply download_list(Call& c);
Reply default_download_dir(Call& c);
Reply tasks_add(Call& c);
Reply tasks_remove_all(Call& c);
Reply is_ytdlp(Call& c);
Reply kernel_ready(Call& c);
Reply settings_get(Call& c);
Reply settings_save(Call& c);
Reply app_quit(Call& c);

// Video and tools.
Task<Reply> ytdlp_probe(Call& c);
Reply ytdlp_build_selector(Call& c);
Task<Reply> kernel_install(Call& c);
Task<Reply> kernel_update(Call& c);

// Dialogs, clipboard, opener, cookie file.
Task<Reply> choose_dir(Call& c);
Task<Reply> choose_save_as(Call& c);
Reply yt_cookies_status(Call& c);
Reply yt_cookies_clear(Call& c);
Task<Reply> yt_cookies_import(Call& c);
Reply yt_cookies_import_text(Call& c);
Reply clipboard_read(Call& c);
Reply clipboard_write(Call& c);
Reply open_path(Call& c);
Reply open_url(Call& c);

// Windows.
Task<Reply> win_new_download(Call& c);
Reply win_take_prefill(Call& c);
Task<Reply> win_open_progress(Call& c);
Task<Reply> win_open_quality(Call& c);
Task<Reply> win_open_dialog(Call& c);
Task<Reply> win_open_settings(Call& c);

// The planning step of tasks_add lives in the core, beside the manager it plans for.
using manager::is_hugging_face_host;
using manager::is_hugging_face_link;
using manager::plan_task_add;
using manager::TaskAddPlan;

}  // namespace vld::host::cmd
