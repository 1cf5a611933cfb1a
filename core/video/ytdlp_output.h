#pragma once
// yt-dlp's output as the runner reads it: bytes into lines, progress lines into numbers, and the
// lines that name the file being written.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vld::video {

// Turns a byte stream into lines: each piece up to a line feed is decoded as UTF-8 (invalid
// sequences replaced), split at every CR and LF, trimmed; empty parts are dropped.
class LineReader {
public:
    explicit LineReader(std::function<void(std::string const&)> on_line) : on_line_(std::move(on_line)) {}
    void feed(std::string_view bytes);
    // The end of the stream: whatever is left is the last piece.
    void finish();

    // A piece that never ends is cut here so that a child cannot make us hold unbounded memory.
    static constexpr std::size_t kMaxPiece = 1 << 20;

private:
    void emit_piece(std::string_view piece);
    std::function<void(std::string const&)> on_line_;
    std::string pending_;
};

re2::RE2 const& ytdlp_progress_regex();
re2::RE2 const& format_part_regex();

// value × the unit's factor, rounded; NaN and negatives give 0, too large gives the largest value.
std::uint64_t parse_size_with_unit(double value, std::string_view unit);

// A line that is not logged: it holds "[download]", "%" and " of ".
bool is_progress_line(std::string_view line);

struct ProgressUpdate {
    double progress = 0.0;  // 0..1
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> speed;  // bytes per second, when the line has a speed
    bool estimated = false;              // "of ~": a fragmented stream's guess, 100 % not being its end
};
std::optional<ProgressUpdate> parse_progress_line(std::string_view line);

// The file name that a destination, merge or already-downloaded line names, if any.
std::optional<std::string> captured_output_name(std::string_view line);
bool is_merger_line(std::string_view line);

// The progress of the whole task over every stream yt-dlp downloads for it (a video and an audio
// stream one after the other, each printing its own 0 to 100 %), counted in bytes. Streams not yet
// begun are taken to be as large as the average of those seen so far.
class StreamProgress {
public:
    // Any standard-output line: the number of streams and where each begins.
    void on_line(std::string_view line);
    void on_progress(ProgressUpdate const& p);

    double fraction() const { return fraction_; }  // 0..1, never lower than before
    std::uint64_t total() const;                   // the estimate of all streams together
    bool total_known() const { return seen_total_; }
    // The bytes that arrived in this run. A stream's first figure is what it started from (on a
    // resume yt-dlp counts what is already on disk), so only what each stream gains after it counts.
    std::uint64_t received() const { return received_; }
    // A stream is under way and not complete: a silence now means nothing arrives.
    bool in_stream() const { return current_ && !current_complete_; }

private:
    void close_current();
    void recompute();

    std::size_t expected_ = 1;
    std::size_t finished_ = 0;
    std::uint64_t finished_bytes_ = 0;
    bool current_ = false;
    bool current_complete_ = false;
    std::uint64_t current_total_ = 0;
    std::uint64_t current_done_ = 0;
    std::optional<std::uint64_t> current_top_;  // the most this stream has reported; none before its first figure
    bool seen_total_ = false;
    double fraction_ = 0.0;
    std::uint64_t received_ = 0;
};

// The last component of a path as yt-dlp printed it (either separator).
std::string file_name_from_output(std::string_view path);
// An intermediate single-format file of yt-dlp (".f137." in its name).
bool has_format_part(std::string_view name);

}  // namespace vld::video
