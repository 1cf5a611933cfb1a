#pragma once
// The resume record beside a download (the file name plus ".vldpart"): the segment plan, so that a
// later run, also after a restart, continues where the plan stood.
#include <optional>
#include <string>
#include <vector>

#include "core/engine/task.h"

namespace vld::engine {

// The record's compact JSON text: connections, filename, segments (done, end, start), total, url.
std::string resume_record_text(HttpTask const& task);

// Writes the record whole (temporary file, then rename). Nothing for a removed or unnamed task; a
// failure is ignored.
void save_resume_state(HttpTask& task);

// The segments of the task's record, when the record fits: the same file name and size, a plan that
// covers the file exactly, and a target file that is still there with that size. Done segments start
// past their end, the others at their start. None: plan anew.
std::optional<std::vector<SegmentPtr>> load_resume_state(HttpTask const& task);

// The target file is present and, for a ranged plan, has the planned size; otherwise the data of
// done segments is gone and the plan no longer describes the file.
bool target_fits_plan(HttpTask const& task, std::vector<SegmentPtr> const& segments);

// Deletes the target file and its record, ignoring failures, serialised with record writes.
void delete_task_files(HttpTask& task);

}  // namespace vld::engine
