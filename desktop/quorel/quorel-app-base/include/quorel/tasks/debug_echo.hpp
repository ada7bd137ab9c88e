#pragma once

// A task kind of test builds only: it sends `updates` progress updates (the
// first at once, the others spread over `delay_ms`), and answers with its
// text, or aborts the process that runs it when `crash` is set. Its result
// is never taken from the cache, so every request shows a run.

#ifdef QUOREL_DEBUG_TASKS

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorel_task/context.hpp"

namespace quorel::tasks::debug_echo {

struct DebugEchoTaskArgs {
    std::string text;
    std::uint64_t delay_ms = 0;
    std::uint32_t updates = 0;
    bool crash = false;
};

struct DebugEchoTaskResult {
    std::string text;
};

// The number of the update, from 1.
struct DebugEchoTaskUpdate {
    std::uint32_t step = 0;
};

std::unique_ptr<quorel_task::TaskArgs> make_args(DebugEchoTaskArgs args);

struct DebugEchoTask {
    using Args = DebugEchoTaskArgs;
    using Result = DebugEchoTaskResult;
    using Update = DebugEchoTaskUpdate;
    static constexpr std::string_view kKind = "debug_echo";
    static constexpr std::string_view kTypePath = "quorel::tasks::debug_echo::DebugEchoTask";
    // One scope with one worker, so requests queue by priority.
    static constexpr std::size_t kMaxConcurrency = 1;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
    static std::unique_ptr<quorel_task::TaskArgs> make_args(Args args) { return debug_echo::make_args(std::move(args)); }
};

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::debug_echo

#endif
