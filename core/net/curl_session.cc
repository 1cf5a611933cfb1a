#include "core/net/curl_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread_name.h"

namespace vld::net {

CurlShare::CurlShare() {
    sh_ = curl_share_init();
    if (!sh_) fatal("curl_share_init failed");
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() { curl_share_cleanup(sh_); }

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->m_[static_cast<std::size_t>(data) % kLocks].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->m_[static_cast<std::size_t>(data) % kLocks].unlock();
}

namespace {

// curl's own sockets are inherited by every child: a process the web view starts while a download
// runs would keep its connections open after a pause, and the server would never see them end.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The sockets open in this process, as descriptor and inode, in order.
std::vector<std::pair<int, ino_t>> open_sockets() {
    std::vector<std::pair<int, ino_t>> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        struct stat st;
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.emplace_back(fd, st.st_ino);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// curl_multi_init makes a socket pair to wake the handle with, inheritable, and no option names it:
// the sockets that appear meanwhile become close-on-exec. One call at a time, so that two do not take
// each other's for old ones; another thread's new socket may be among them, which it should be anyway.
CURLM* new_multi() {
    static Mutex one_at_a_time;
    MutexLock lock(one_at_a_time);
    auto const before = open_sockets();
    CURLM* m = curl_multi_init();
    for (auto const& s : open_sockets()) {
        if (std::binary_search(before.begin(), before.end(), s)) continue;
        int flags = ::fcntl(s.first, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(s.first, F_SETFD, flags | FD_CLOEXEC);
    }
    return m;
}

void open_sockets_close_on_exec(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

namespace {

// What every user of a pooled handle gets; curl_easy_reset clears it with the rest.
void set_session_defaults(CURL* easy) {
    open_sockets_close_on_exec(easy);
#ifdef VLD_TEST_HOOKS
    // Test builds only: the network tests trust a certificate authority of their own, made at test
    // time, in place of the system's. Release builds always verify against the system's store.
    if (char const* ca = std::getenv("VELODRA_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
#endif
}

}  // namespace

CurlSession::CurlSession(CURLM* m, CURL* e, std::shared_ptr<CurlShare> s) : multi(m), easy(e), share(std::move(s)) {
    set_session_defaults(easy);
}

CurlSession::~CurlSession() {
    detach();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}

void CurlSession::reset() {
    detach();
    curl_easy_reset(easy);
    set_session_defaults(easy);
    curl_slist_free_all(headers);
    headers = nullptr;
    errbuf[0] = 0;
}

void CurlSession::detach() {
    if (!attached) return;
    curl_multi_remove_handle(multi, easy);
    attached = false;
}

SessionPool::SessionPool(std::shared_ptr<CurlShare> share, std::chrono::milliseconds idle_life)
    : share_(std::move(share)), idle_life_(idle_life) {}

SessionPool::~SessionPool() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

std::vector<std::unique_ptr<CurlSession>> SessionPool::take_expired(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<CurlSession>> out;
    auto keep =
        std::partition(idle_.begin(), idle_.end(), [&](auto const& s) { return now - s->idle_since < idle_life_; });
    std::move(keep, idle_.end(), std::back_inserter(out));
    idle_.erase(keep, idle_.end());
    return out;
}

std::unique_ptr<CurlSession> SessionPool::acquire(std::string const& key) {
    std::unique_ptr<CurlSession> found;
    std::vector<std::unique_ptr<CurlSession>> expired;
    {
        std::lock_guard lock(m_);
        expired = take_expired(std::chrono::steady_clock::now());
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if ((*it)->key != key) continue;
            found = std::move(*it);
            idle_.erase(std::next(it).base());
            break;
        }
    }
    expired.clear();
    if (found) {
        found->reset();
        return found;
    }
    CURLM* m = new_multi();
    if (!m) return nullptr;
    CURL* e = curl_easy_init();
    if (!e) {
        curl_multi_cleanup(m);
        return nullptr;
    }
    return std::make_unique<CurlSession>(m, e, share_);
}

void SessionPool::release(std::unique_ptr<CurlSession> s, std::string key) {
    s->detach();
    s->key = std::move(key);
    s->idle_since = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<CurlSession>> closing;
    {
        std::lock_guard lock(m_);
        if (stopping_) return;
        closing = take_expired(s->idle_since);
        auto same = std::count_if(idle_.begin(), idle_.end(), [&](auto const& o) { return o->key == s->key; });
        if (static_cast<std::size_t>(same) >= kMaxPerHost) {
            auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](auto const& o) { return o->key == s->key; });
            closing.push_back(std::move(*oldest));
            idle_.erase(oldest);
        } else if (idle_.size() >= kMaxIdle) {
            closing.push_back(std::move(idle_.front()));
            idle_.erase(idle_.begin());
        }
        idle_.push_back(std::move(s));
        if (!reaper_.joinable()) {
            try {
                reaper_ = std::thread([this] { reap_loop(); });
            } catch (std::system_error const&) {
                // Without the reaper, expired sessions close at the next acquire or release.
            }
        }
    }
}

void SessionPool::reap_loop() {
    set_thread_name("vld-http-idle");
    std::unique_lock lock(m_);
    while (!stopping_) {
        // Nobody wakes the reaper when a session comes back: one that comes back while the reaper
        // sleeps expires after the reaper's next look, which then waits for it.
        auto due = std::chrono::steady_clock::now() + idle_life_;
        for (auto const& s : idle_) due = std::min(due, s->idle_since + idle_life_);
        cv_.wait_until(lock, due);
        auto expired = take_expired(std::chrono::steady_clock::now());
        // Closing a connection may wait on the socket; the pool stays usable meanwhile.
        lock.unlock();
        expired.clear();
        lock.lock();
    }
}

std::string connection_key(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return {};
    auto scheme_view = u->scheme();
    auto host_view = u->encoded_host();
    auto port_view = u->port();
    std::string scheme = text::to_lower_ascii(std::string_view(scheme_view.data(), scheme_view.size()));
    std::string port(port_view.data(), port_view.size());
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return scheme + "://" + text::to_lower_ascii(std::string_view(host_view.data(), host_view.size())) + ":" + port;
}

}  // namespace vld::net
