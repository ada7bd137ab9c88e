#pragma once

// The task framework's own records: a task request with its typed arguments
// and hash, its priority, a task's failure and the update without data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_task/payload.hpp"

namespace quorel_task {

// Written as the bare name ("Normal").
enum class TaskPriority : std::uint8_t { Critical, High, Normal, Low, Background };

// Why a task failed. Written as the bare name, "Other" as {"Other": message}.
struct TaskError {
    enum class Kind : std::uint8_t { Cancelled, Busy, Crashed, Other };
    Kind kind = Kind::Other;
    std::string message;  // "Other" only

    // "cancelled", "busy", "crashed", "other <message>".
    std::string to_string() const;
    // What a user is told: the message of `Other`, and words for the rest.
    std::string text() const;
    friend bool operator==(const TaskError&, const TaskError&) = default;
};

// The update of tasks that send none of their own.
struct VoidTaskUpdate {
    friend bool operator==(const VoidTaskUpdate&, const VoidTaskUpdate&) = default;
};

struct TaskRequest {
    std::uint64_t id = 0;
    std::string kind;
    std::unique_ptr<TaskArgs> args;
    // BLAKE3 of the kind, ":" and the arguments' hash: requests with equal
    // kinds and arguments share it, and the framework deduplicates and
    // caches by it.
    std::string hash;
    TaskPriority priority = TaskPriority::Normal;
    bool poisonous = false;
    std::size_t max_concurrency = 0;
};

// "[kind=export_video, id=7, priority=Normal, hash=abc]", for log lines.
std::string display_text(const TaskRequest& request);

// The request hash from the kind and the arguments' hash.
std::string request_hash(std::string_view kind, std::string_view args_hash);

// A request with its hash computed from the kind and the arguments.
std::expected<TaskRequest, PayloadError> make_request(std::uint64_t id, std::string kind,
                                                      std::unique_ptr<TaskArgs> args, TaskPriority priority,
                                                      bool poisonous, std::size_t max_concurrency);

// The update payload of `VoidTaskUpdate`.
std::unique_ptr<TaskUpdate> make_void_update();

void write_json(quorel_json::Writer& writer, TaskPriority value);
quorel_json::Status read_json(quorel_json::Source& source, TaskPriority& value);
void write_debug(std::string& out, TaskPriority value);

void write_json(quorel_json::Writer& writer, const TaskError& value);
quorel_json::Status read_json(quorel_json::Source& source, TaskError& value);
void write_debug(std::string& out, const TaskError& value);

// Its own form is null.
void write_json(quorel_json::Writer& writer, const VoidTaskUpdate& value);
quorel_json::Status read_json(quorel_json::Source& source, VoidTaskUpdate& value);
void write_debug(std::string& out, const VoidTaskUpdate& value);

// The arguments as a typed payload. Requests cross to task workers inside
// messages built as value trees, so the keys come out in name order there.
void write_json(quorel_json::Writer& writer, const TaskRequest& value);
quorel_json::Status read_json(quorel_json::Source& source, TaskRequest& value);
void write_debug(std::string& out, const TaskRequest& value);

}  // namespace quorel_task
