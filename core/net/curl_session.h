#pragma once
// libcurl handles that outlive one request: the share of a client, a reusable transfer handle, and
// the idle handles of a client by host.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vld::net {

// Makes the handle open its sockets close-on-exec, so no child process keeps a connection alive;
// curl_easy_reset undoes it. Every session of the pool has it.
void open_sockets_close_on_exec(CURL* easy);
// curl_multi_init with the handle's own sockets close-on-exec; nullptr when out of memory. In place of
// curl_easy_perform, whose multi handle of its own would hand them to every child.
CURLM* new_multi();

// DNS answers and TLS sessions shared by every transfer of one client, with the locks curl asks for.
// The connection cache is not shared: libcurl does not support that across threads.
class CurlShare {
public:
    CurlShare();
    ~CurlShare();
    CurlShare(CurlShare const&) = delete;
    CurlShare& operator=(CurlShare const&) = delete;
    CURLSH* get() const { return sh_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* sh_;
    std::array<std::mutex, kLocks> m_;
};

// One easy handle on a multi handle of its own, used by one thread at a time. The multi handle
// holds the connection cache, so a session back in the pool keeps its connection for the next user.
struct CurlSession {
    CurlSession(CURLM* m, CURL* e, std::shared_ptr<CurlShare> s);
    ~CurlSession();
    CurlSession(CurlSession const&) = delete;
    CurlSession& operator=(CurlSession const&) = delete;

    // Forgets every option of the last user: headers, range, credentials, callbacks, method, body.
    // Connections, DNS answers and TLS sessions stay.
    void reset();
    // Takes the easy handle off the multi handle; an unfinished transfer closes its connection.
    void detach();

    CURLM* multi;
    CURL* easy;
    bool attached = false;
    curl_slist* headers = nullptr;  // the request's lines; curl reads them until the transfer ends
    char errbuf[CURL_ERROR_SIZE] = {};
    std::shared_ptr<CurlShare> share;  // the easy handle points into it
    std::string key;
    std::string url;  // the address key was made from
    std::chrono::steady_clock::time_point idle_since;
};

// Idle sessions of one client, by connection_key: at most a few per host and in all, each closed
// after a while unused.
class SessionPool {
public:
    explicit SessionPool(std::shared_ptr<CurlShare> share, std::chrono::milliseconds idle_life = kIdleLife);
    ~SessionPool();
    SessionPool(SessionPool const&) = delete;
    SessionPool& operator=(SessionPool const&) = delete;

    // The most recently used idle session of this key, else a new one; nullptr when out of memory.
    std::unique_ptr<CurlSession> acquire(std::string const& key);
    // Back to the pool after a transfer that ended cleanly, filed under the host it last spoke to.
    void release(std::unique_ptr<CurlSession> s, std::string key);

    static constexpr std::size_t kMaxPerHost = 8;
    static constexpr std::size_t kMaxIdle = 32;
    static constexpr std::chrono::seconds kIdleLife{30};

private:
    void reap_loop();
    // Moves the sessions idle longer than idle_life_ out of idle_; the caller closes them unlocked.
    std::vector<std::unique_ptr<CurlSession>> take_expired(std::chrono::steady_clock::time_point now);

    std::shared_ptr<CurlShare> share_;
    std::chrono::milliseconds const idle_life_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<CurlSession>> idle_;  // oldest first
    bool stopping_ = false;
    std::thread reaper_;
};

// "scheme://host:port" of a URL, lower-case, the default port filled in; "" when it does not parse.
std::string connection_key(std::string_view url);

}  // namespace vld::net
