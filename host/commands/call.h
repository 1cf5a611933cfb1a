#pragma once
// One command call as a command body sees it: the injected state and the page arguments, taken
// strictly. A value that cannot be taken throws CallError, which the command table turns into the
// call's rejection before the body goes on; no other exception is part of a body's contract.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "host/commands/dispatcher.h"
#include "host/commands/host_state.h"

namespace vld::host {

class CallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Call {
public:
    Call(HostState state, Invocation invocation);

    std::string const& command() const { return inv_.command; }
    json const& args() const { return inv_.args; }
    Responder const& responder() const { return inv_.responder; }
    HostState const& state() const { return state_; }

    // Injected values; a state the host does not hold rejects the call.
    manager::Manager& mgr() const;
    SettingsCell& settings() const;
    PrefillStore& prefills() const;
    AppHandle& app() const;
    Runtime& runtime() const;
    WindowHost window_host() const;
    // The data folder of the host, else the settings' own.
    std::filesystem::path data_dir() const;
    // The calling window's label; rejects when the caller is no webview window.
    std::string const& window_label() const;

    // The body's reply is answered once the saves asked for so far are on disk, from the saver's
    // thread, so the calling thread (the windows' event loop) does not wait for the write.
    void answer_after_save() { answer_after_save_ = true; }
    bool answers_after_save() const { return answer_after_save_; }

    // Page arguments by their camelCase key. Absent or mistyped members reject.
    std::string text(std::string_view key) const;
    std::uint64_t id(std::string_view key) const;
    std::uint32_t count(std::string_view key) const;
    bool flag(std::string_view key) const;
    json value(std::string_view key) const;
    // Absent or null give none; a member of another type rejects.
    std::optional<std::string> opt_text(std::string_view key) const;
    std::optional<std::uint64_t> opt_id(std::string_view key) const;
    std::optional<std::uint32_t> opt_count(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::optional<json> opt_value(std::string_view key) const;

private:
    json const* member(std::string_view key) const;
    [[noreturn]] void missing(std::string_view key) const;
    [[noreturn]] void mistyped(std::string_view key, std::string_view want) const;
    [[noreturn]] void not_managed(std::string_view what) const;

    HostState state_;
    Invocation inv_;
    bool answer_after_save_ = false;
};

// The strict and the lenient readers of one JSON value live in base, beside the JSON reader.
using vld::as_count;
using vld::as_id;
using vld::opt_str;
using vld::opt_u64;

}  // namespace vld::host
