#pragma once
#include <string_view>

#include "core/base/json.h"

namespace vld {

// What the task manager needs from the program around it: events to every window.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, json const& payload) = 0;
};

}  // namespace vld
