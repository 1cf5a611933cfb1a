/*
 * Changes environment variables for the lifetime of an object: set and unset first save the
 * current value, and the destructor replays the saved values.
 */
#pragma once
// Sets or clears environment variables for one test and puts the old values back afterwards.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vld::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // A copy would restore the same variables a second time.
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv() {
        // Newest first, so repeated changes unwind: LANG "a" set to "b" and then "c" saves "a" and
        // "b", and ends at "a" again.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(std::string const& name, std::string const& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(std::string const& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(std::string const& name) {
        char const* old = std::getenv(name.c_str());
        // Copies the text, since the next setenv may invalidate the pointer. nullopt means unset,
        // which differs from empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vld::test
