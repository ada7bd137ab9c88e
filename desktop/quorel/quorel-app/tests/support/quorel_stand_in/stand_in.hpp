#pragma once

// The loop behind the actors' printing stand-ins (`actors.hpp`), for the
// developer tools, benchmarks and tests that run the command actor without
// the other actors. Each stand-in starts this one loop over the real
// actor's request channel. The loop logs each request at debug level (and
// shows it to a developer tool's observer), then gives a request that
// awaits a reply the plainest success: a new window id, an empty reply, a
// granted lock.
//
// The loop is not a template: each actor turns its typed requests into a
// `Call` (the request's snake-case name, its fields as a JSON object, what
// answering it does) inside its `Next` function.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::stand_in {

struct Call {
    std::string_view request;
    // A compact JSON object, or empty for a request without fields.
    std::string fields;
    // Answers the request (a reply, or the stand-in's one effect); empty
    // when there is nothing to do.
    std::move_only_function<void()> answer;
};

// The next request of the channel as a `Call`, or nothing once the channel
// has ended.
using Next = std::move_only_function<boost::asio::awaitable<std::optional<Call>>()>;

struct StopTokens {
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
};

// Starts the loop of `actor` as a detached task. With `tokens`, the loop also
// ends when the stop token is cancelled, and cancels the stopped token when
// it ends. `sent_count`, when given, tells how many requests have entered the
// loop's channel so far.
void spawn(const quorel_async::Executor& executor, std::string_view actor, Next next,
           std::optional<StopTokens> tokens = std::nullopt, std::function<std::size_t()> sent_count = {});

// A request of an actor whose operations run in the caller's task (no
// channel): logged and observed like a received one.
void record(std::string_view actor, std::string_view request, std::string fields = {});

// A developer tool's view of every request a stand-in receives.
using Observer = std::function<void(std::string_view actor, std::string_view request, const std::string& fields)>;
void set_observer(Observer observer);

// No stand-in loop is treating a request, and every running loop that was
// given its channel's `sent_count` has taken all its channel received, even
// a request already on its way to the loop. Callers look twice all the same.
bool idle();

// A new window id, counting up from 1, for the window stand-in's replies.
std::uint32_t next_window_id();

// Builds a call's `fields` object.
class Fields {
public:
    Fields& text(std::string_view key, std::string_view value);
    Fields& optional_text(std::string_view key, const std::optional<std::string>& value);
    Fields& number(std::string_view key, double value);
    Fields& integer(std::string_view key, std::int64_t value);
    Fields& boolean(std::string_view key, bool value);
    Fields& texts(std::string_view key, const std::vector<std::string>& values);
    // `json` is already a JSON value.
    Fields& raw(std::string_view key, std::string_view json);
    std::string finish();

private:
    void key(std::string_view key);
    std::string out_;
};

}  // namespace quorel::process::main::runtime::actors::stand_in
