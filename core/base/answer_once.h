#pragma once
// The answer to one call, given exactly once: the first resolve or reject counts and later ones are
// dropped. Copies share the answer and any thread may give it. A call dropped without an answer (a
// task that never finished, say) is rejected with a text of the caller's when the last copy goes, so
// nobody waits forever.
#include <functional>
#include <memory>
#include <string>

#include "core/base/json.h"

namespace vld {

class AnswerOnce {
public:
    // ok: resolved with the value; otherwise rejected with it, always a text.
    using Answer = std::function<void(bool ok, json const& value)>;

    AnswerOnce() = default;
    AnswerOnce(Answer answer, std::string unanswered);

    // Whether this was the answer.
    bool resolve(json value) const;
    bool reject(std::string text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vld
