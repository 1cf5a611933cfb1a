#include "host/services/runtime.h"

#include <cstdio>
#include <memory>

namespace vld::host {

Runtime::Runtime(std::size_t async_threads, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (async_threads == 0) async_threads = 1;
    threads_.reserve(async_threads);
    for (std::size_t i = 0; i < async_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_.exchange(true)) return;
    guard_.reset();
    io_.stop();
    // The last owner may let go on one of the runtime's own threads; that thread cannot join itself.
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    blocking_.stop();
    blocking_.join();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (std::exception const& ex) {
            std::fprintf(stderr, "[runtime] task failed: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "[runtime] task failed\n");
        }
    });
}

void Runtime::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code const& ec) {
        if (!ec) fn();
    });
}

}  // namespace vld::host
