/*
 * Turns a callback into a shared one-shot answer. Resolve, reject and the destructor of the shared
 * State all go through give, which lets one of them pass; a default-constructed object has no
 * State and answers false throughout.
 */
#include "core/base/answer_once.h"

#include <atomic>

namespace vld {

struct AnswerOnce::State {
    Answer answer;
    std::string unanswered;
    std::atomic<bool> done{false};

    bool give(bool ok, json const& value) {
        // The exchange picks one winner among racing threads, and done is already set while the
        // callback runs.
        if (done.exchange(true)) return false;
        if (answer) answer(ok, value);
        return true;
    }
    ~State() { give(false, json(unanswered)); }
};

AnswerOnce::AnswerOnce(Answer answer, std::string unanswered) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    state_->unanswered = std::move(unanswered);
}

bool AnswerOnce::resolve(json value) const { return state_ && state_->give(true, value); }
bool AnswerOnce::reject(std::string text) const { return state_ && state_->give(false, json(std::move(text))); }
bool AnswerOnce::answered() const { return state_ && state_->done.load(); }

}  // namespace vld
