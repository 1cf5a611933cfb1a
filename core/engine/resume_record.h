#pragma once
// The resume record beside a download (the file name plus ".vldpart"): the segment plan, so that a
// later run, also after a restart, continues where the plan stood.
#include <optional>
#include <string>
#include <vector>

#include "core/engine/task.h"

namespace vld::engine {

// The record's compact JSON text: connections, filename, segments (cur, done, end, start), total,
// url, and etag and lastModified when the server sent them. Positions and done flags are the
// flushed ones (Segment::synced), never bytes that only the page cache holds.
std::string resume_record_text(HttpTask const& task);

// Writes the record whole (temporary file, then rename). Nothing for a removed or unnamed task; a
// failure is ignored.
void save_resume_state(HttpTask& task);

// The first record of a new plan. It holds no position yet, so where no record is in the way it is
// written in place, without the temporary file and the flush: one that a crash tears is refused
// when read, and the plan is made anew, which is all it could have said.
void start_resume_record(HttpTask& task);

// The segments of the task's record, when the record fits: the same file name and size, the same
// content (the validators match; a record without validators must name the task's link), a plan that
// covers the file exactly, and a target file that is still there with that size. Done segments start
// past their end, ranged ones at their recorded position, open ones at 0. None: plan anew.
std::optional<std::vector<SegmentPtr>> load_resume_state(HttpTask const& task);

// Whether the task's record names validators (an entity tag or a date), so that a match vouches for
// its bytes. False when it names none or cannot be read.
bool record_has_validators(HttpTask const& task);

// The target file is present and, for a ranged plan, has the planned size; otherwise the data of
// done segments is gone and the plan no longer describes the file.
bool target_fits_plan(HttpTask const& task, std::vector<SegmentPtr> const& segments);

// Flushes the target file and then records the positions the segments had before the flush, so the
// record vouches only for bytes on the disk. False when nothing could be flushed.
bool checkpoint_resume_state(HttpTask& task);

// Raises the segment's flushed position to at least pos.
void raise_synced(Segment& seg, std::uint64_t pos);

// Deletes the target file and its record, ignoring failures, serialised with record writes.
// Leftover temporaries of the record go with them.
void delete_task_files(HttpTask& task);

// Deletes the record of a finished task and the leftovers of its writes, ignoring failures.
void delete_resume_record(HttpTask& task);

// Deletes the leftovers of the record's writes, unless another live task holds the name (they may
// be that task's writes under way).
void sweep_record_leftovers(HttpTask& task);

}  // namespace vld::engine
