#pragma once

// The render engine's errors: a message over the messages that caused it,
// outermost first ("Failed to render video frame" over "Failed to render
// layers at time 1" over the layer's error).

#include <string>
#include <vector>

#include "quorel_time/ticks.hpp"

namespace quorel_render {

struct RenderError {
    std::vector<std::string> chain;

    static RenderError of(std::string message) { return RenderError{{std::move(message)}}; }
    RenderError context(std::string outer) &&;
    // The chain joined by ": ".
    std::string text() const;
};

// A time in seconds as the engine's messages print it: the shortest decimal
// form that reads back to the same value, never with an exponent, without a
// fraction when whole ("1", "0.5", "-2").
std::string time_text(double seconds);
// A timeline time in seconds, likewise.
std::string time_text(quorel_time::Ticks t);

}  // namespace quorel_render
