#pragma once
// One planning step from a page's options to a task, shared by the command table, the capture
// intake and velodra-fetch.
#include <filesystem>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/manager/manager.h"
#include "core/settings/app_settings.h"

namespace vld::engine {

struct TaskAddPlan {
    bool video = false;  // the yt-dlp path, else HTTP
    AddHttpOptions http;
    AddYtdlpOptions ytdlp;
};
// The options object of the pages turned into the manager's options, with the settings' defaults;
// an error when no url can be read. data_dir holds the user's cookie file.
Result<TaskAddPlan> plan_task_add(json const& opts, settings::AppSettings const& st,
                                  std::filesystem::path const& data_dir);

// A link whose lower-cased text carries one of the Hugging Face match words.
bool is_hugging_face_link(std::string_view url);
// A link whose normal form (the form its transfer is given) has one of the service's own hosts or
// a name below one as its host.
bool is_hugging_face_host(std::string_view url);

}  // namespace vld::engine
