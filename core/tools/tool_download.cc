/*
 * A component file is streamed into a temporary file in the tools folder, hashed on the way,
 * compared with the expected SHA-256 and then handed to an installer or renamed into place. The
 * HTTP client drives this through on_head, on_data and should_stop, which share local variables by
 * reference: a callback ends the transfer with its bool and leaves the reason in those variables,
 * and the code after perform turns them into one error. Small texts take the same route in
 * fetch_text, but into memory.
 */
#include "core/tools/tool_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/tools/kernel_state.h"
#include "core/tools/tool_files.h"
#include "core/tools/tool_install.h"

namespace vld::tools {

namespace {

using Steady = std::chrono::steady_clock;

// Bounds memory, since fetch_text holds the whole body in one string: 16 << 20 is 16,777,216
// bytes, and a chunk that would pass it is refused before it is appended.
constexpr std::size_t kMaxTextBody = 16 << 20;

// A running SHA-256 over OpenSSL's EVP interface, so data can be hashed chunk by chunk without
// being held in memory.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(char const* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
    // Finalises the context, so it is called once, after the last update. SHA-256 yields 32 bytes,
    // hence 64 hex digits.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return codec::hex_lower(std::string_view(reinterpret_cast<char const*>(md), len));
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Latin-1 byte values equal their code points, so a byte from 0x80 up becomes exactly two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The body as text: UTF-8 with bad bytes replaced, unless the response names a Latin-1 charset.
std::string decode_body(std::string_view body, std::optional<std::string> const& content_type) {
    if (content_type) {
        auto ct = text::to_lower_ascii(*content_type);
        auto at = ct.find("charset=");
        if (at != std::string::npos) {
            auto cs = std::string_view(ct).substr(at + 8);
            // Later parameters are cut off before trimming and unquoting, so charset="ISO-8859-1";
            // x=y still compares as iso-8859-1. Without a semicolon find gives npos and the rest
            // of the header is kept.
            cs = cs.substr(0, cs.find(';'));
            cs = text::trim_ascii(cs);
            if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
            if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1") return latin1_to_utf8(body);
        }
    }
    return text::lossy_utf8(body);
}

// The bytes a transfer received over its last whole window, from samples taken as it goes.
class TrickleWatch {
public:
    TrickleWatch(std::chrono::milliseconds window, std::uint64_t floor) : window_(window), floor_(floor) {}
    // Must run before too_slow can judge anything: the sample of zero bytes at t is the first
    // baseline, and an empty deque means no verdict.
    void start(Steady::time_point t) {
        samples_.clear();
        samples_.push_back({t, 0});
    }
    // The average over the last window when it is below the floor; none otherwise, also before a
    // whole window has passed and when nothing at all came (that is the stall rule's).
    std::optional<double> too_slow(Steady::time_point now, std::uint64_t count) {
        if (window_.count() <= 0 || samples_.empty()) return std::nullopt;
        // Samples are kept at least 1/32 window apart, which bounds the deque however small the
        // chunks are. With a 30000 ms window that is one sample per 937 ms at most.
        if (now - samples_.back().first >= window_ / 32) samples_.push_back({now, count});
        // The front becomes the newest sample that is at least one window old. With a 30 s window
        // and samples at 0, 1 and 2 s, a call at 31.5 s has its edge at 1.5 s, drops the sample at
        // 0 and measures from 1 s, over 30.5 s.
        auto const edge = now - window_;
        while (samples_.size() > 1 && samples_[1].first <= edge) samples_.pop_front();
        auto const [t0, c0] = samples_.front();
        if (t0 > edge || count == c0) return std::nullopt;
        // 15360 bytes over 30 s give 512 bytes/s, which is below a floor of 1024 and is returned.
        // The divisor is at least the window, so it cannot be zero here.
        double avg = static_cast<double>(count - c0) / std::chrono::duration<double>(now - t0).count();
        if (avg >= static_cast<double>(floor_)) return std::nullopt;
        return avg;
    }

private:
    std::chrono::milliseconds window_;
    std::uint64_t floor_;
    std::deque<std::pair<Steady::time_point, std::uint64_t>> samples_;
};

std::string slow_text(double bytes_per_s) {
    return "速度过慢（" + format_size(static_cast<std::uint64_t>(bytes_per_s)) + "/s）";
}

std::string timed_out_text(std::chrono::milliseconds limit) {
    return "operation timed out after " + std::to_string(limit.count()) + " milliseconds";
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
    static char const* const units[] = {"B", "KB", "MB", "GB"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    // Stops at GB, the last unit, so larger values just grow: 1 TiB prints as 1024.0GB.
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", v, units[unit]);
    return buf;
}

std::optional<std::string> slow_speed_error(std::uint64_t count, std::chrono::nanoseconds elapsed,
                                            ToolTimings const& timings) {
    // Returning early up to the limit also keeps a zero elapsed time out of the division below.
    // With the default timings, 800000 bytes after 16 s average 50000 bytes/s, under the floor of
    // 51200, and the text says 48.8KB/s.
    if (elapsed <= timings.slow_check_after) return std::nullopt;
    double secs = std::chrono::duration<double>(elapsed).count();
    double avg = static_cast<double>(count) / secs;
    if (avg >= static_cast<double>(timings.slow_floor_bytes_per_s)) return std::nullopt;
    return slow_text(avg);
}

std::string download_too_large_text(std::uint64_t max_bytes) {
    return "下载的文件超过上限（" + format_size(max_bytes) + "），已停止下载";
}

// The callbacks record why they stopped, and the checks after perform pick the error. Nothing is
// decoded until the whole body has arrived, so a multi-byte character split between two chunks
// does no harm.
Result<std::string> fetch_text(net::HttpClient const& client, std::string const& url, std::chrono::milliseconds limit,
                               std::atomic<bool> const* cancel) {
    auto deadline = Steady::now() + limit;
    bool timed_out = false;
    bool too_big = false;
    long bad_status = 0;
    std::optional<std::string> content_type;
    std::string body;

    net::HttpRequest req;
    req.url = url;
    // One second beyond the limit, so that the deadline in should_stop is reached first and the
    // caller gets the timeout text with the configured number.
    req.stall_timeout = limit + std::chrono::seconds(1);
    net::Transfer t;
    t.on_head = [&](net::HttpResponse const& r) {
        if (r.status < 200 || r.status > 299) {
            bad_status = r.status;
            return false;
        }
        content_type = r.header("content-type");
        return true;
    };
    t.on_data = [&](char const* p, std::size_t n) {
        if (body.size() + n > kMaxTextBody) {
            too_big = true;
            return false;
        }
        body.append(p, n);
        return true;
    };
    t.should_stop = [&] {
        // Cancellation is tested before the deadline, so a request found cancelled here is not
        // marked as timed out.
        if (cancel && cancel->load()) return true;
        if (Steady::now() < deadline) return false;
        timed_out = true;
        return true;
    };
    auto r = client.perform(req, t);
    // The deadline's own text takes precedence over whatever the client reports for the stopped
    // transfer.
    if (timed_out) return make_error(timed_out_text(limit));
    if (!r) return Error{r.error()};
    if (r->aborted && cancel && cancel->load()) return make_error("cancelled");
    if (bad_status) return make_error("HTTP " + std::to_string(bad_status));
    if (too_big) return make_error("response body too large");
    if (r->status < 200 || r->status > 299) return make_error("HTTP " + std::to_string(r->status));
    // The byte order mark is stripped after decoding, when it is sure to be in its UTF-8 form if
    // there is one.
    return std::string(strip_bom(decode_body(body, content_type)));
}

Result<std::string> sha256_file(std::filesystem::path const& path) {
    auto opened = open_for_reading(path);
    if (!opened) return Error{opened.error()};
    // open_for_reading hands out a bare descriptor; wrapping it at once closes it on each return
    // below.
    files::UniqueFd fd(*opened);
    Sha256 sha;
    std::string buf(1 << 20, '\0');
    for (;;) {
        auto n = files::read_some(fd.get(), buf.data(), buf.size());
        if (!n) return Error{n.error()};
        if (*n == 0) break;
        sha.update(buf.data(), *n);
    }
    return sha.hex();
}

// Runs in three stages: the transfer with its limits, the checksum, the installation. Until the
// last stage the bytes exist solely in the temporary file, which TempFile unlinks on return unless
// it was placed, so a failed download leaves the installed tool as it was.
Status download_component_file(KernelJob& job, KernelComponent const& tool, std::string const& url,
                               std::string const& expected_sha256, std::string const& source_label, bool slow_check,
                               FailureKind* kind) {
    auto const& timings = job.env.timings;
    // Every failure return goes through here so that kind is set along with the error. On success
    // kind is left untouched.
    auto failed = [&](FailureKind k, Error e) -> Status {
        if (kind) *kind = k;
        return e;
    };
    // Set by the callbacks when the trouble is the size cap or the local disk, not the source; it
    // selects FailureKind::install for a recorded failure after the transfer.
    bool install_failure = false;
    auto bin = job.bin();
    std::string temp_base = std::string(tool.exe) + ".download";
    // The prefix matches any temporary download of this tool, including one still being written,
    // which is why the caller has to hold the tool's lock.
    remove_leftovers(bin, temp_base);
    bool const archive = is_archive_name(url);
    auto const call_start = Steady::now();
    auto last_progress = call_start;
    auto last_chunk = call_start;
    auto transfer_start = call_start;

    // Stays empty until on_head accepts the response, so a refused status or an oversized
    // announcement creates no file. on_data relies on it being filled.
    std::optional<TempFile> file;
    Sha256 sha;
    std::uint64_t count = 0;
    // None when the response has no usable Content-Length or announces zero; then the progress
    // fraction stays 0 and the completeness checks are skipped.
    std::optional<std::uint64_t> size;
    std::optional<std::string> failure;
    bool head_seen = false;
    bool stalled = false;
    TrickleWatch trickle(timings.trickle_window, timings.trickle_floor_bytes_per_s);
    auto const max_bytes = timings.max_download_bytes;

    auto emit_download_progress = [&] {
        double fraction = size ? static_cast<double>(count) / static_cast<double>(*size) : 0.0;
        std::string sizes = size ? format_size(count) + " / " + format_size(*size) : format_size(count);
        // The transfer fills 95 % of the tool's span. With a base of 10 and a span of 40, half a
        // download shows 0.5 * 40 * 0.95 + 10 = 29, and the later install step shows 10 + 40 *
        // 0.97 = 48.8.
        job.progress(fraction * tool.progress_span * 0.95 + tool.progress_base,
                     "正在下载 " + std::string(tool.display_name) + "（" + source_label + "）  " + sizes);
    };

    net::HttpRequest req;
    req.url = url;
    // Our own stall rule below decides; the client's is only a backstop.
    req.stall_timeout = timings.stall_limit + std::chrono::seconds(2);
    net::Transfer t;
    t.on_head = [&](net::HttpResponse const& r) {
        head_seen = true;
        if (r.status < 200 || r.status > 299) {
            failure = "HTTP " + std::to_string(r.status);
            return false;
        }
        if (auto cl = r.header("content-length")) {
            auto n = text::parse_u64(text::trim_ascii(*cl));
            if (n && *n > 0) size = *n;
        }
        // An announced length over the cap fails before anything is written. A body without a
        // length, or longer than announced, is caught chunk by chunk in on_data.
        if (size && *size > max_bytes) {
            failure = download_too_large_text(max_bytes);
            install_failure = true;
            return false;
        }
        auto created = TempFile::create(bin, temp_base);
        if (!created) {
            failure = created.error();
            install_failure = true;
            return false;
        }
        file.emplace(std::move(*created));
        // Both speed rules count from here, after the headers came and the file was created, so
        // connecting and redirects do not lower the averages.
        transfer_start = Steady::now();
        trickle.start(transfer_start);
        return true;
    };
    t.on_data = [&](char const* p, std::size_t n) {
        auto now = Steady::now();
        last_chunk = now;
        // Written as a subtraction so that no sum can overflow. count never exceeds max_bytes,
        // because each accepted chunk passed this test: with a cap of 100 and 90 received, 10 more
        // bytes fit and 11 are refused unwritten.
        if (n > max_bytes - count) {
            failure = download_too_large_text(max_bytes);
            install_failure = true;
            return false;
        }
        if (auto st = file->write(p, n); !st) {
            failure = st.error();
            install_failure = true;
            return false;
        }
        // Hash and count advance after a successful write, so both describe exactly what is in the
        // file.
        sha.update(p, n);
        count += n;
        // Limits events to one per interval, but the chunk that completes a known size is reported
        // even if the last event was just sent.
        if (now - last_progress > timings.progress_interval || (size && count == *size)) {
            last_progress = now;
            emit_download_progress();
        }
        if (slow_check) {
            if (auto slow = slow_speed_error(count, now - transfer_start, timings)) {
                failure = *slow;
                return false;
            }
        }
        // Applies whether or not slow_check is on. should_stop asks the same question, so a
        // transfer can also be judged while no chunk arrives.
        if (auto avg = trickle.too_slow(now, count)) {
            failure = slow_text(*avg);
            return false;
        }
        return true;
    };
    t.should_stop = [&] {
        auto now = Steady::now();
        // last_chunk starts as the time of the call, so waiting for the connection and the headers
        // counts towards the stall limit too.
        if (now - last_chunk > timings.stall_limit) {
            stalled = true;
            return true;
        }
        // Before the headers are accepted the trickle watch has not been started, and only the
        // stall rule applies.
        if (!file) return false;
        if (auto avg = trickle.too_slow(now, count)) {
            failure = slow_text(*avg);
            return true;
        }
        return false;
    };

    auto r = job.client->perform(req, t);
    auto const connection = FailureKind::connection;
    auto const install = FailureKind::install;
    // The recorded reasons come before the client's result, since a transfer ended by a callback
    // would otherwise be reported by its generic outcome.
    if (stalled) return failed(connection, make_error("下载卡住超过 30 秒"));
    if (failure) return failed(install_failure ? install : connection, make_error(*failure));
    if (!r) {
        // A connection that closes before the announced length is a short body, not a transport fault.
        if (head_seen && file && size && count < *size)
            return failed(connection,
                          make_error("下载不完整（" + std::to_string(count) + " / " + std::to_string(*size) + "）"));
        return failed(connection, Error{r.error()});
    }
    if (!file) return failed(connection, make_error("HTTP " + std::to_string(r->status)));
    // The same shortfall can also come with a result that is not an error, so it is tested again
    // before the checksum.
    if (size && count < *size)
        return failed(connection,
                      make_error("下载不完整（" + std::to_string(count) + " / " + std::to_string(*size) + "）"));

    // This digest was built from the chunks as they were written; the file is not read again. The
    // comparison is exact, so an expected value in upper case fails.
    auto actual = sha.hex();
    if (expected_sha256.empty() || expected_sha256 != actual)
        return failed(install, make_error("文件校验不通过（期望 " + expected_sha256 + " 实际 " + actual + "）"));

    double const install_pct = tool.progress_base + tool.progress_span * 0.97;
    Status placed = ok_status();
    // Both installers get the descriptor of the file just written and rewind it themselves,
    // because its position is at the end after the writes. The temporary file is removed when this
    // function returns.
    if (tool.folder) {
        job.progress(install_pct, "正在安装 " + std::string(tool.display_name) + "…");
        placed = install_tool_folder_fd(file->fd(), bin, *tool.folder, tool.exe, archive, timings.max_install_bytes);
    } else if (archive) {
        job.progress(install_pct, "正在解压 " + std::string(tool.display_name) + "…");
        placed = extract_named_files_fd(file->fd(), bin, tool.files, timings.max_install_bytes);
    } else {
        // finish comes before place_as so that the mode is set and the data flushed before the
        // program's name points to the new file.
        placed = file->finish(0755);
        if (placed) placed = file->place_as(bin / tool.exe);
    }
    if (!placed) return failed(install, Error{placed.error()});

    job.log(std::string(tool.display_name) + " 安装完成：" + url + "（sha256=" + actual + "）");
    return ok_status();
}

}  // namespace vld::tools
