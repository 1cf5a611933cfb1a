/*
 * Installs one tool by trying its sources in turn: the offline package, the GitHub release, then
 * the mirror nodes, fastest probe first. An expected SHA-256 has to be known before a file is
 * downloaded or installed. KernelJob carries what was learned from one call to the next: a GitHub
 * failure and the outcome of the mirror manifest fetch are kept there, so later tools in the same
 * job skip both steps. Success returns a version text, and failure returns a message that can be
 * passed on to the user.
 */
#include "core/tools/tool_sources.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/base/thread_name.h"
#include "core/tools/tool_download.h"
#include "core/tools/tool_files.h"
#include "core/tools/tool_install.h"

namespace vld::tools {

namespace {

using Steady = std::chrono::steady_clock;

std::string name_of(KernelComponent const& tool) { return std::string(tool.display_name); }

// The words are views into line, so its text must outlive them. Runs of spaces yield no empty
// words.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !text::is_ascii_space(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The underscore counts as a word character, as in a regex \b test, so 64 hex digits followed by
// "_x" are not a lone hash.
bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The matches of (?i)\b[0-9a-f]{64}\b: word runs of exactly 64 hex digits.
std::vector<std::string_view> lone_hashes(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_word_char(text[j])) ++j;
        auto run = text.substr(i, j - i);
        // The length is tested on the whole run, so a 128-digit hash is rejected instead of being
        // taken as two of 64.
        if (run.size() == 64 && std::all_of(run.begin(), run.end(), is_hex)) out.push_back(run);
        i = j;
    }
    return out;
}

struct Candidate {
    std::string url;
    std::string sha256;
};

// A file of the offline package copied into the tools folder while it is hashed, so that what is
// installed is what was checked.
struct HashedCopy {
    TempFile file;
    std::string sha256;
};

// One pass feeds the same buffer to the digest and to the temporary file, so the hash describes
// the bytes of the copy even if the package file changes meanwhile.
Result<HashedCopy> copy_and_hash(fs::path const& source, fs::path const& bin, std::string_view base) {
    files::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return make_error(files::errno_text(errno));
    auto tmp = TempFile::create(bin, base);
    if (!tmp) return Error{tmp.error()};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::string buf(1 << 20, '\0');
    for (;;) {
        auto n = files::read_some(fd.get(), buf.data(), buf.size());
        if (!n) return Error{n.error()};
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
        if (auto st = tmp->write(buf.data(), *n); !st) return Error{st.error()};
    }
    fd.reset();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // SHA-256 gives 32 bytes, so this is 64 lower-case hex digits, the form the caller compares
    // against.
    return HashedCopy{std::move(*tmp), codec::hex_lower(std::string_view(reinterpret_cast<char const*>(md), len))};
}

// Sets told when the package's files were there but could not be checked or put in place: the
// text the user hears about it, even when the network fails too.
Result<std::string> install_offline(KernelJob& job, KernelComponent const& tool, std::optional<std::string>& told) {
    // The returns before the loop leave told empty: a missing package, a bad manifest or a missing
    // entry reaches the log through the caller but does not replace the later network message.
    auto pkg = offline_package_manifest(job.env.program_dir);
    if (!pkg) return make_error("没有离线内核包");
    auto text = read_text_file(*pkg / "manifest.json");
    if (!text) return Error{text.error()};
    auto manifest = parse_manifest(*text);
    if (!manifest) return make_error("离线包清单格式不对：" + manifest.error());
    auto const* entry = manifest->entry_for(tool);
    if (!entry) return make_error("离线包里没有 Deno");
    auto bin = job.bin();
    for (auto const& source : entry->sources) {
        // Without a full-length hash there is nothing to check the file against, so the source is
        // passed over.
        if (source.sha256.size() != 64) continue;
        std::string_view name = source.url;
        // The query is cut before the last "/" is searched for, since it may hold a slash itself:
        // "host/a/tool.zip?p=x/y" gives "tool.zip". Names with ".." are refused below, so the
        // lookup stays directly inside the package folder.
        name = name.substr(0, name.find('?'));
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
        if (name.empty() || text::contains(name, "..")) continue;
        auto file = *pkg / std::string(name);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        job.progress(tool.progress_base, "正在从离线包安装 " + name_of(tool) + "…");
        auto copy = copy_and_hash(file, bin, std::string(tool.exe) + ".offline");
        // A read or write error ends the offline attempt at once, whereas a wrong hash only moves
        // on to the next source.
        if (!copy) {
            told = copy.error();
            return Error{copy.error()};
        }
        if (copy->sha256 != text::to_lower_ascii(source.sha256)) {
            told = "离线包 " + std::string(name) + " 校验不通过（文件可能损坏）";
            job.log(*told);
            continue;
        }
        bool archive = is_archive_name(name);
        job.progress(tool.progress_base + tool.progress_span * 0.5, "正在解压 " + name_of(tool) + "…");
        Status placed = ok_status();
        // A plain program file needs no unpacking, so the checked temporary file itself becomes
        // the program. place_as runs only after finish succeeded, so a failed finish does not
        // touch the installed program.
        if (!tool.folder && !archive) {
            placed = copy->file.finish(0755);
            if (placed) placed = copy->file.place_as(bin / tool.exe);
        } else {
            // Passing the descriptor of the hashed copy avoids opening a path again. The installer
            // reads from the start, so it does not matter that the copy was just written to its
            // end.
            placed = install_downloaded_file_fd(copy->file.fd(), bin, tool, archive, job.env.timings.max_install_bytes);
        }
        if (!placed) {
            told = placed.error();
            return Error{placed.error()};
        }
        job.log(name_of(tool) + " 已从离线包安装：" + std::string(name) + "（sha256=" + copy->sha256 + "）");
        return entry->version.empty() ? std::string("offline") : entry->version;
    }
    return make_error("离线包里没有可用的文件");
}

}  // namespace

// Looks first for a line "hash name" with the wanted name. Failing that, it accepts the only lone
// hash in the text, which covers a checksum file without a usable name column. Two or more hashes
// would be ambiguous and give none.
std::optional<std::string> find_release_checksum(std::string_view text, std::string_view asset_name) {
    std::string_view rest = text;
    while (true) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto words = split_words(line);
        if (words.size() >= 2) {
            // sha256sum puts "*" before the name of a file read in binary mode, which is not part
            // of the name.
            auto file = words[1];
            while (file.starts_with('*')) file.remove_prefix(1);
            if (file == asset_name && words[0].size() == 64) return text::to_lower_ascii(words[0]);
        }
        // Tested after the line was examined, so a last line without a newline still counts. Going
        // on would also never end, because npos + 1 wraps to 0 and removes nothing.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    auto hashes = lone_hashes(text);
    if (hashes.size() == 1) return text::to_lower_ascii(hashes[0]);
    return std::nullopt;
}

// Text that does not parse as a URL with a host is returned whole, so messages still identify the
// node.
std::string host_label(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return std::string(url);
    return std::string(u->encoded_host());
}

// Asks for a single byte and stops once the response head arrives, so elapsed measures the time to
// the head. A server that ignores Range and answers 200 with the full file is therefore not
// downloaded from.
ProbeResult probe_range(net::HttpClient const& client, std::string const& url, std::chrono::milliseconds limit) {
    auto start = Steady::now();
    auto deadline = start + limit;
    long status = 0;
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"Range", "bytes=0-0"}};
    // One second longer than the limit, so the deadline in should_stop is what normally ends a
    // silent probe.
    req.stall_timeout = limit + std::chrono::seconds(1);
    net::Transfer t;
    t.on_head = [&](net::HttpResponse const& r) {
        status = r.status;
        return false;
    };
    t.should_stop = [&] { return Steady::now() >= deadline; };
    auto r = client.perform(req, t);
    ProbeResult out;
    out.elapsed = Steady::now() - start;
    out.reachable = r.ok() && status >= 200 && status <= 299;
    return out;
}

// Reachable nodes come first, the quicker ones ahead: 80 ms, then 200 ms, then an unreachable node
// even if it failed after 5 ms. Two unreachable nodes compare as equal, which keeps this a valid
// sort order.
bool by_probe_latency(ProbeResult const& a, ProbeResult const& b) {
    if (a.reachable != b.reachable) return a.reachable;
    return a.reachable && a.elapsed < b.elapsed;
}

// Asks all endpoints at once and takes the first manifest that parses, so one slow or broken
// endpoint does not hold back a good one.
Result<ManifestDe> fetch_mirror_manifest(KernelJob& job) {
    if (job.mirror_manifest) return *job.mirror_manifest;
    auto const& endpoints = job.env.mirror_endpoints;
    std::optional<Result<ManifestDe>> result;
    std::string winner;
    // Handled apart because with no threads there would be no last_error to report.
    if (endpoints.empty()) {
        result = Result<ManifestDe>(make_error("no mirror endpoint is configured"));
    } else {
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            std::optional<ManifestDe> manifest;
            std::string winner;
            std::string last_error;
            std::size_t pending = 0;
            std::atomic<bool> cancel{false};
        };
        auto shared = std::make_shared<Shared>();
        shared->pending = endpoints.size();
        std::vector<std::thread> threads;
        for (auto const& endpoint : endpoints) {
            // The closure holds its own reference to shared and a copy of the endpoint, so the
            // cancel flag it points to lives as long as the fetch.
            threads.emplace_back([shared, endpoint, client = job.client, limit = job.env.timings.manifest_fetch_limit] {
                auto text = fetch_text(*client, endpoint, limit, &shared->cancel);
                Result<ManifestDe> parsed = text ? parse_manifest(*text) : Result<ManifestDe>(Error{text.error()});
                std::lock_guard lock(shared->m);
                // The count and the manifest change under one lock. Otherwise the waiting caller
                // could see pending at 0 before the last manifest was stored and report a failure.
                --shared->pending;
                // Later manifests are dropped, so manifest and winner stay a matching pair.
                if (parsed && !shared->manifest) {
                    shared->manifest = std::move(*parsed);
                    shared->winner = endpoint;
                    shared->cancel = true;
                } else if (!parsed && !shared->manifest) {
                    shared->last_error = parsed.error();
                }
                shared->cv.notify_all();
            });
        }
        {
            std::unique_lock lock(shared->m);
            // The condition is checked before sleeping, so a thread that finished earlier is not
            // missed. A pending count of 0 ends the wait when all endpoints failed.
            shared->cv.wait(lock, [&] { return shared->manifest || shared->pending == 0; });
            shared->cancel = true;
        }
        // The threads must be joined before the vector is destroyed, or the program would
        // terminate. The cancel flag is already set, so the slower fetches can give up early.
        // After the joins shared is read without the lock.
        for (auto& t : threads) t.join();
        if (shared->manifest) {
            result = Result<ManifestDe>(std::move(*shared->manifest));
            winner = shared->winner;
        } else {
            result = Result<ManifestDe>(make_error(shared->last_error));
        }
    }
    if (*result)
        job.log("使用自建节点清单：" + winner);
    else
        job.log("自建节点清单都拿不到：" + result->error());
    // A failure is stored too, so the next tool in this job gets the same error at once instead of
    // waiting for the endpoints again.
    job.mirror_manifest = *result;
    return *result;
}

namespace {

// earlier: what went wrong with the tool's files before (offline), told instead of the network
// text when the mirrors cannot be reached either.
Result<std::string> update_component_after(KernelJob& job, KernelComponent const& tool,
                                           std::optional<std::string> earlier) {
    auto const& timings = job.env.timings;
    // The state belongs to the job, so a GitHub failure met with one tool sends the following ones
    // straight to the mirrors.
    if (job.github_state != GithubState::failed) {
        job.progress(tool.progress_base, "正在连接 GitHub 官方源（" + name_of(tool) + "）…");
        std::string github_error;
        // The checksum comes first because the download needs its value, and when it cannot be
        // fetched the large file is not attempted.
        auto sums = fetch_text(*job.client, job.env.github_base + std::string(tool.github_checksum_path),
                               timings.checksum_fetch_limit);
        if (!sums) {
            job.github_state = GithubState::failed;
            github_error = "GitHub 无法连接：" + sums.error();
        } else {
            job.github_state = GithubState::reachable;
            auto sha = find_release_checksum(*sums, tool.asset_name);
            if (!sha) {
                github_error = "GitHub 校验文件里没有对应条目";
            } else {
                auto kind = FailureKind::connection;
                auto st = download_component_file(job, tool, job.env.github_base + std::string(tool.github_zip_path),
                                                  *sha, "GitHub 官方源", true, &kind);
                if (st) return std::string("github-latest");
                github_error = st.error();
                // Only an install failure replaces the earlier text. A connection failure says
                // nothing about the file, so what the offline package reported is kept.
                if (kind == FailureKind::install) earlier = github_error;
            }
        }
        job.log(name_of(tool) + " GitHub 失败：" + github_error + "，切换自建节点");
        // Set for each kind of failure on this path, also when GitHub answered but had no matching
        // entry or the install failed.
        job.github_state = GithubState::failed;
    }

    job.progress(tool.progress_base, "已切换到 VLD 加速节点（" + name_of(tool) + "）…");
    auto manifest = fetch_mirror_manifest(job);
    // The network text only when the network is all that failed: a file that came but could not be
    // installed says so.
    if (!manifest) return make_error(earlier ? *earlier : "无法连接 VLD 加速节点，请检查网络或代理设置后重试");
    auto const* entry = manifest->entry_for(tool);
    if (!entry) return make_error("加速节点暂未提供 Deno");
    std::vector<Candidate> candidates;
    // Sources without a full-length hash are left out, so from here on indexes refer to candidates
    // and not to entry->sources.
    for (auto const& s : entry->sources)
        if (s.sha256.size() == 64) candidates.push_back({s.url, text::to_lower_ascii(s.sha256)});
    if (candidates.empty()) return make_error("加速节点清单缺少校验值");

    job.progress(tool.progress_base, "正在选择最快的加速节点（" + name_of(tool) + "）…");
    std::vector<ProbeResult> probes(candidates.size());
    {
        // A manifest may list any number of sources; the probes share a few threads, each timing its
        // own request, so a long list waits longer but never exhausts the process's threads.
        std::atomic<std::size_t> next{0};
        // fetch_add hands each index to one thread, which writes only its own slot of the presized
        // vector, so no lock is needed. With 3 candidates and 2 threads, whichever thread is free
        // first takes the third.
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();)
                probes[i] = probe_range(*job.client, candidates[i].url, timings.probe_limit);
        };
        // The list is not empty here, which clamp needs for its upper bound of at least 1. With 3
        // candidates a setting of 8 gives 3 threads, and a setting of 0 gives 1.
        std::size_t want = std::clamp<std::size_t>(timings.max_probe_threads, 1, candidates.size());
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < want; ++n) {
            // Starting a thread can fail when the system has none to spare. The threads already
            // running share the whole list, so fewer of them still finish it; with none at all,
            // the calling thread probes.
            try {
                threads.emplace_back([&] {
                    set_thread_name("vld-tool-probe");
                    work();
                });
            } catch (std::system_error const&) {
                break;
            }
        }
        if (threads.empty()) work();
        for (auto& t : threads) t.join();
    }
    // Indexes are sorted instead of the candidates, so each probe result stays matched to its
    // candidate. The stable sort leaves ties in manifest order.
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return by_probe_latency(probes[a], probes[b]); });

    std::vector<std::string> failures;
    // The probe decides only the order: nodes that did not answer it are still tried, after the
    // others.
    for (auto i : order) {
        auto const& c = candidates[i];
        auto host = host_label(c.url);
        job.log(name_of(tool) + " 尝试加速节点：" + c.url);
        auto st = download_component_file(job, tool, c.url, c.sha256, "加速节点 " + host, false);
        if (st) return entry->version;
        job.log(name_of(tool) + " 节点 " + host + " 失败：" + st.error());
        job.progress(tool.progress_base, host + " 不可用，正在换下一个节点…");
        failures.push_back(host + "：" + st.error());
    }
    std::string joined;
    for (auto const& f : failures) {
        if (!joined.empty()) joined += "；";
        joined += f;
    }
    return make_error(name_of(tool) + " 所有加速节点都失败了：" + joined);
}

}  // namespace

Result<std::string> update_component(KernelJob& job, KernelComponent const& tool) {
    return update_component_after(job, tool, std::nullopt);
}

Result<std::string> install_component(KernelJob& job, KernelComponent const& tool) {
    if (!offline_package_manifest(job.env.program_dir)) return update_component(job, tool);
    std::optional<std::string> told;
    auto offline = install_offline(job, tool, told);
    if (offline) return offline;
    job.log(name_of(tool) + " 离线包安装失败：" + offline.error() + "，改为联网下载");
    // told is empty unless package files were found but failed to copy, check or install, and then
    // it takes the place of the network message if no mirror manifest can be fetched.
    return update_component_after(job, tool, std::move(told));
}

}  // namespace vld::tools
