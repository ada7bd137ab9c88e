/*
 * Gives the messages exchanged with a task worker their JSON and debug forms: requests and
 * cancellations in one type, results and updates in the other. Each message, and the outcome
 * inside a result, is an object with a single key that names the variant. Arguments, results and
 * updates within them go through the payload functions, which add and resolve the "type" member.
 * The readers pick the branch by the tag's index, read its data into a local object and assign the
 * caller's value only once that data has been read without error.
 */
#include "quorel_task/worker_messages.hpp"

#include <utility>

#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"

namespace quorel_task {

namespace {

using quorel_json::Source;
using quorel_json::Status;
using quorel_json::VariantShape;

// The index decides the branch in read_json, where 0 is the request and anything else the
// cancellation. write_json spells the same tags as literals, so a renamed tag has to change in
// both places.
constexpr std::string_view kMainTags[] = {"TaskRequest", "CancelTask"};
constexpr VariantShape kMainShapes[] = {VariantShape::Newtype, VariantShape::Newtype};
constexpr quorel_json::KeyedEnumDesc kMainEnum{"TaskWorkerMainMessage", kMainTags, kMainShapes};

// Same rule as above: index 0 is the result and index 1 the error.
constexpr std::string_view kOutcomeTags[] = {"Ok", "Err"};
constexpr VariantShape kOutcomeShapes[] = {VariantShape::Newtype, VariantShape::Newtype};
constexpr quorel_json::KeyedEnumDesc kOutcomeEnum{"Result", kOutcomeTags, kOutcomeShapes};

constexpr std::string_view kServiceTags[] = {"TaskResult", "TaskUpdate"};
// Struct means that the data under the tag is an object with named fields, read through the record
// tables below, unlike the single values of the Newtype variants.
constexpr VariantShape kServiceShapes[] = {VariantShape::Struct, VariantShape::Struct};
constexpr quorel_json::KeyedEnumDesc kServiceEnum{"TaskWorkerServiceMessage", kServiceTags, kServiceShapes};

// Both variants have request_id at index 0, and the field callbacks treat any other index as the
// second member. A third field would need a real case distinction there.
constexpr quorel_json::FieldDesc kResultFields[] = {{"request_id"}, {"result"}};
constexpr quorel_json::RecordDesc kResultRecord{"struct variant TaskWorkerServiceMessage::TaskResult", kResultFields};
constexpr quorel_json::FieldDesc kUpdateFields[] = {{"request_id"}, {"update"}};
constexpr quorel_json::RecordDesc kUpdateRecord{"struct variant TaskWorkerServiceMessage::TaskUpdate", kUpdateFields};

// Leaves the object open after the key. The caller must write exactly one value and then call
// end_object.
void begin_variant(quorel_json::Writer& writer, std::string_view name) {
    writer.begin_object(1);
    writer.key(name);
}

// Reads a payload of the family that belongs to Payload and hands it over as a shared, read-only
// object. On failure out keeps what it held.
template <typename Payload>
Status read_shared(Source& source, std::shared_ptr<const Payload>& out) {
    std::unique_ptr<TaskPayload> read;
    auto status = read_payload(source, kFamilyOf<Payload>, read);
    if (status) {
        // The cast has no runtime check. It relies on the registry of this family holding only
        // readers that produce payloads of this family, so a reader registered under the wrong
        // family would break it. release() passes the ownership from the unique pointer to the
        // shared one.
        out.reset(static_cast<const Payload*>(read.release()));
    }
    return status;
}

}  // namespace

// The cancellation carries nothing but the id, so cancelling request 7 is written as
// {"CancelTask":7}.
void write_json(quorel_json::Writer& writer, const TaskWorkerMainMessage& value) {
    if (const auto* request = std::get_if<TaskRequest>(&value.value)) {
        begin_variant(writer, "TaskRequest");
        write_json(writer, *request);
    } else {
        begin_variant(writer, "CancelTask");
        writer.u64(std::get<TaskWorkerMainMessage::CancelTask>(value.value).request_id);
    }
    writer.end_object();
}

Status read_json(Source& source, TaskWorkerMainMessage& value) {
    auto read = quorel_json::read_keyed_enum(source, kMainEnum, [&value](std::size_t variant, Source& data) -> Status {
        if (variant == 0) {
            TaskRequest request;
            auto status = read_json(data, request);
            if (status) {
                // Assigned only after the whole request was read, so an error inside it does not
                // leave a half-filled message behind.
                value.value = std::move(request);
            }
            return status;
        }
        TaskWorkerMainMessage::CancelTask cancel;
        auto status = quorel_json::read_u64(data, cancel.request_id);
        if (status) {
            value.value = cancel;
        }
        return status;
    });
    // The returned index is not needed, as the callback has already stored the variant; only the
    // error is passed on.
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return {};
}

void write_debug(std::string& out, const TaskWorkerMainMessage& value) {
    if (const auto* request = std::get_if<TaskRequest>(&value.value)) {
        out += "TaskRequest(";
        write_debug(out, *request);
    } else {
        out += "CancelTask(";
        quorel_json::debug_u64(out, std::get<TaskWorkerMainMessage::CancelTask>(value.value).request_id);
    }
    out += ')';
}

// A success is written as {"Ok":payload} and a failure as {"Err":error}, so a busy worker gives
// {"Err":"Busy"}.
void write_json(quorel_json::Writer& writer, const TaskOutcome& value) {
    if (const auto* result = std::get_if<std::shared_ptr<const TaskResult>>(&value.value)) {
        begin_variant(writer, "Ok");
        // The first star reaches the shared pointer in the variant and the second the result
        // itself, so a successful outcome must not hold a null pointer.
        write_payload(writer, **result);
    } else {
        begin_variant(writer, "Err");
        write_json(writer, std::get<TaskError>(value.value));
    }
    writer.end_object();
}

Status read_json(Source& source, TaskOutcome& value) {
    auto read = quorel_json::read_keyed_enum(source, kOutcomeEnum, [&value](std::size_t variant, Source& data) -> Status {
        if (variant == 0) {
            std::shared_ptr<const TaskResult> result;
            auto status = read_shared(data, result);
            if (status) {
                value.value = std::move(result);
            }
            return status;
        }
        TaskError error;
        auto status = read_json(data, error);
        if (status) {
            value.value = std::move(error);
        }
        return status;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return {};
}

void write_debug(std::string& out, const TaskOutcome& value) {
    if (const auto* result = std::get_if<std::shared_ptr<const TaskResult>>(&value.value)) {
        out += "Ok(";
        (*result)->write_debug(out);
    } else {
        out += "Err(";
        write_debug(out, std::get<TaskError>(value.value));
    }
    out += ')';
}

// An update for request 4 without data becomes
// {"TaskUpdate":{"request_id":4,"update":{"type":"VoidTaskUpdate"}}}.
void write_json(quorel_json::Writer& writer, const TaskWorkerServiceMessage& value) {
    if (const auto* result = std::get_if<TaskWorkerServiceMessage::Result>(&value.value)) {
        begin_variant(writer, "TaskResult");
        writer.begin_object(2);
        writer.key("request_id");
        writer.u64(result->request_id);
        writer.key("result");
        write_json(writer, result->result);
    } else {
        const auto& update = std::get<TaskWorkerServiceMessage::Update>(value.value);
        begin_variant(writer, "TaskUpdate");
        writer.begin_object(2);
        writer.key("request_id");
        writer.u64(update.request_id);
        writer.key("update");
        write_payload(writer, *update.update);
    }
    // Both branches leave two objects open, so the first call closes the fields and the second
    // closes the variant.
    writer.end_object();
    writer.end_object();
}

Status read_json(Source& source, TaskWorkerServiceMessage& value) {
    auto read = quorel_json::read_keyed_enum(source, kServiceEnum, [&value](std::size_t variant, Source& data) -> Status {
        if (variant == 0) {
            TaskWorkerServiceMessage::Result result;
            auto status = quorel_json::read_struct_variant(data, kResultRecord, [&result](std::size_t field, Source& s) {
                // The result member is itself a tagged outcome, so this goes to the TaskOutcome
                // reader above. The update below is a bare payload and goes to read_shared.
                return field == 0 ? quorel_json::read_u64(s, result.request_id) : read_json(s, result.result);
            });
            if (status) {
                value.value = std::move(result);
            }
            return status;
        }
        TaskWorkerServiceMessage::Update update;
        auto status = quorel_json::read_struct_variant(data, kUpdateRecord, [&update](std::size_t field, Source& s) {
            return field == 0 ? quorel_json::read_u64(s, update.request_id) : read_shared(s, update.update);
        });
        if (status) {
            value.value = std::move(update);
        }
        return status;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return {};
}

// Prints the variant as a record with named members, in contrast to the bracketed form that the
// main message and the outcome use.
void write_debug(std::string& out, const TaskWorkerServiceMessage& value) {
    if (const auto* result = std::get_if<TaskWorkerServiceMessage::Result>(&value.value)) {
        quorel_json::DebugRecord record(out, "TaskResult");
        quorel_json::debug_u64(record.member("request_id"), result->request_id);
        write_debug(record.member("result"), result->result);
        record.finish();
    } else {
        const auto& update = std::get<TaskWorkerServiceMessage::Update>(value.value);
        quorel_json::DebugRecord record(out, "TaskUpdate");
        quorel_json::debug_u64(record.member("request_id"), update.request_id);
        // Calls through the pointer without a check, so an update message must carry a payload.
        update.update->write_debug(record.member("update"));
        record.finish();
    }
}

}  // namespace quorel_task
