#pragma once
// One planning step from a page's options to a task, shared by the command table, the capture
// intake and velodra-fetch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/manager/manager.h"
#include "core/settings/app_settings.h"

namespace vld::manager {

struct TaskAddPlan {
    bool video = false;  // the yt-dlp path, else HTTP
    AddHttpOptions http;
    AddYtdlpOptions ytdlp;
};
// The options object of the pages turned into the manager's options, with the settings' defaults;
// an error when no url can be read. data_dir holds the user's cookie file.
Result<TaskAddPlan> plan_task_add(json const& opts, settings::AppSettings const& st,
                                  std::filesystem::path const& data_dir);

// The refusal of a link of another scheme than http and https ("javascript:", "file:", "magnet:"...);
// none for a web link and for a text without a scheme, which becomes an https link.
std::optional<std::string> link_scheme_error(std::string_view url);

// The folder of a new task: one that is not absolute lies under the default download folder, as
// typed (the default folder itself when none is given).
std::string task_dir(std::string_view dir, settings::AppSettings const& st);

// A link whose lower-cased text carries one of the Hugging Face match words.
bool is_hugging_face_link(std::string_view url);
// A link whose normal form (the form its transfer is given) has one of the service's own hosts or
// a name below one as its host.
bool is_hugging_face_host(std::string_view url);

}  // namespace vld::manager
