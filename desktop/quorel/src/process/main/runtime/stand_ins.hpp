#pragma once

// The printing stand-in for the runtime's source detect actor, until it
// exists: it has the request queue of its actor's capacity and shows what it
// receives through the stand-in loop's log and observer. The real actor
// replaces it at its step of the runtime.

#include <cstddef>
#include <string>
#include <string_view>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::stand_ins {

// A request as a stand-in sees it: its name and its fields as a JSON object
// (empty for none).
struct Request {
    std::string name;
    std::string fields;
};

using StandInSender = quorel_async::mpsc::Sender<Request>;

inline constexpr std::size_t kSourceDetectCapacity = 8;

// Starts the loop of `actor` over a queue of `capacity`; returns its sender.
StandInSender spawn(const quorel_async::Executor& executor, std::string_view actor, std::size_t capacity);

}  // namespace quorel::process::main::runtime::stand_ins
