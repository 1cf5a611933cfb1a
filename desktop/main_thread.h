#pragma once
// Every GTK and WebKit call runs on the thread that runs the main loop. Code on other threads posts
// its work there and, when it needs an answer, waits for it.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace vld::desktop {

// Marks the calling thread as the main thread; called once, before the main loop starts.
void bind_main_thread();
bool on_main_thread();

// Runs fn now on the main thread, else queues it for the main loop; never runs it anywhere else.
void run_on_main(std::function<void()> fn);

// Queues fn for a later turn of the main loop, also from the main thread itself.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result. From the main thread it runs at once.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    run_on_main([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<T>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return done.get();
}

}  // namespace vld::desktop
