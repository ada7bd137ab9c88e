#pragma once

// The messages of the task-worker service: the main process asks it to run or
// cancel a task, and it answers with the task's updates and its outcome. Both
// are keyed by the variant's name and travel as JSON trees inside the IPC
// envelope.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_task/payload.hpp"
#include "quorel_task/request.hpp"

namespace quorel_task {

// {"TaskRequest":{...}} or {"CancelTask":12}.
// Members of the nested records take no initializers: the variant needs them
// default-constructible before the enclosing record is complete; a value-
// initialized one holds 0.
struct TaskWorkerMainMessage {
    struct CancelTask {
        std::uint64_t request_id;
    };
    std::variant<TaskRequest, CancelTask> value;
};

// A task's outcome: {"Ok":{"type":...}} or {"Err":"Cancelled"}. The result is
// shared, so a message can be copied to every waiter.
struct TaskOutcome {
    std::variant<std::shared_ptr<const TaskResult>, TaskError> value;
};

struct TaskWorkerServiceMessage {
    struct Result {
        std::uint64_t request_id;
        TaskOutcome result;
    };
    struct Update {
        std::uint64_t request_id;
        std::shared_ptr<const TaskUpdate> update;
    };
    std::variant<Result, Update> value;
};

void write_json(quorel_json::Writer& writer, const TaskWorkerMainMessage& value);
quorel_json::Status read_json(quorel_json::Source& source, TaskWorkerMainMessage& value);
void write_debug(std::string& out, const TaskWorkerMainMessage& value);

void write_json(quorel_json::Writer& writer, const TaskOutcome& value);
quorel_json::Status read_json(quorel_json::Source& source, TaskOutcome& value);
void write_debug(std::string& out, const TaskOutcome& value);

void write_json(quorel_json::Writer& writer, const TaskWorkerServiceMessage& value);
quorel_json::Status read_json(quorel_json::Source& source, TaskWorkerServiceMessage& value);
void write_debug(std::string& out, const TaskWorkerServiceMessage& value);

}  // namespace quorel_task
