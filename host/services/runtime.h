#pragma once
// The async runtime of the host: an io_context run by a few threads for tasks and timers, and a
// separate pool for blocking jobs (native dialogs, child processes, hashing), so a job that waits on
// the user never holds up a task that only needs a moment.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vld::host {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(std::size_t async_threads = 4, std::size_t blocking_threads = 32);
    // Stops both pools and joins their threads; work still queued is dropped.
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }

    // Starts a detached task. An exception that escapes it ends at the task, reported on stderr.
    void spawn(Task<void> task);
    void post(std::function<void()> fn);
    // Runs fn on a runtime thread after the delay; nothing waits for it.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

    // Runs f on a blocking worker; the awaiting task resumes on the runtime's own threads with the
    // result (or the exception f threw). Pass a named job (std::move(job)): this compiler destroys
    // temporaries inside a co_await expression twice, so none with a destructor may appear there.
    template <class F>
    auto blocking(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using Fn = std::decay_t<F>;
        using T = std::invoke_result_t<Fn&>;
        Fn fn(std::forward<F>(f));
        if constexpr (std::is_void_v<T>) {
            co_await on_pool<T>(fn);
        } else {
            auto r = co_await on_pool<T>(fn);
            co_return std::move(*r);
        }
    }

    // Stops accepting work and joins the threads; called by the destructor. Safe to call twice.
    void stop();

private:
    // The job's value arrives wrapped in optional: the completion needs a value even when the job
    // threw, and T need not be default-constructible. The job is taken by reference and moved out,
    // so no parameter object lives in the awaiting expression.
    template <class T, class Fn>
    auto on_pool(Fn& fn) {
        using Value = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
            [this](auto handler, Fn job) {
                asio::post(blocking_, [this, job = std::move(job), handler = std::move(handler)]() mutable {
                    std::exception_ptr e;
                    Value value{};
                    try {
                        if constexpr (std::is_void_v<T>) {
                            job();
                            value = true;
                        } else {
                            value.emplace(job());
                        }
                    } catch (...) {
                        e = std::current_exception();
                    }
                    asio::post(io_, [handler = std::move(handler), e, value = std::move(value)]() mutable {
                        std::move(handler)(e, std::move(value));
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vld::host
