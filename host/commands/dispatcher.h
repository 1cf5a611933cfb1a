#pragma once
// The one handler of the pages' command calls: picks the command by name, takes its arguments and
// the managed state it needs, runs it at once or as a task on the runtime, and answers exactly once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/answer_once.h"
#include "core/base/json.h"
#include "host/commands/host_state.h"

namespace vld::host {

// Answers one page call exactly once (see AnswerOnce); a call that the command table drops unanswered
// (a task that the runtime never finished) is rejected when the last copy goes.
class Responder : public AnswerOnce {
public:
    Responder() = default;
    explicit Responder(Answer answer) : AnswerOnce(std::move(answer), "the command ended without an answer") {}
};

struct Invocation {
    std::string command;         // compared byte for byte
    json args = json::object();  // the page's argument object
    // The label of the calling webview window; none when the caller is no webview window.
    std::optional<std::string> window_label;
    Responder responder;
};

// False when no command has the name: the invocation is left as it was, unanswered, and the host
// rejects the call with its own error. True: the invocation has been taken over.
bool invoke_dispatcher(HostState const& state, Invocation&& invocation);

// The command names in the order they are compared.
std::vector<std::string_view> command_names();
// Whether the command runs as a task on the runtime (else it answers at once on the calling thread).
std::optional<bool> command_runs_as_task(std::string_view name);

}  // namespace vld::host
