#pragma once

// The runner every kind shares: it checks that the request carries the
// kind's arguments and hands them, with the context, to the kind's body,
// whose result it shares and whose error it passes on unchanged.

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_store/model.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks {

template <typename Task>
using BodyResult = std::expected<typename Task::Result, quorel_task::TaskError>;

template <typename Task>
using Body = boost::asio::awaitable<BodyResult<Task>> (*)(const typename Task::Args& args,
                                                          std::shared_ptr<quorel_task::TaskContext> context);

inline quorel_task::TaskError other_error(std::string message) {
    return quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(message)};
}

// An operating-system error as the task reports it: "No such file or
// directory (os error 2)".
inline std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

template <typename Task, Body<Task> kBody>
boost::asio::awaitable<quorel_task::RunResult> run_body(std::shared_ptr<quorel_task::TaskContext> context,
                                                        quorel_task::SharedRequest request) {
    if (request->args->type() != typeid(typename Task::Args)) {
        co_return std::unexpected(other_error("Invalid task arguments for task '" + std::string(Task::kKind) + "'"));
    }
    const auto& args = *static_cast<const typename Task::Args*>(request->args->value());
    auto outcome = co_await kBody(args, std::move(context));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    co_return quorel_store::make_result(std::move(*outcome));
}

}  // namespace quorel::tasks
