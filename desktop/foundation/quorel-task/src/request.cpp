/*
 * Builds task requests and gives them, their priorities, their errors and the empty update a JSON
 * and a debug form. A request's hash covers its kind and arguments but not its id or priority, so
 * identical work submitted twice gets the same hash. The enum tables at the top serve both
 * directions: writing indexes them by enumerator, and reading casts the matched index back. The
 * readers of requests and errors fill a local object and move it out only on success, so a failed
 * read leaves the caller's value as it was.
 */
#include "quorel_task/request.hpp"

#include <fmt/format.h>

#include "quorel_blake3/blake3.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_task {
namespace {

// The order must match the enumerators of TaskPriority, since their values are used as indices
// without a range check. Moving a name on one side only would silently change priorities on the
// wire.
constexpr std::string_view kPriorityNames[] = {"Critical", "High", "Normal", "Low", "Background"};
constexpr quorel_json::VariantShape kPriorityShapes[] = {
    quorel_json::VariantShape::Unit, quorel_json::VariantShape::Unit, quorel_json::VariantShape::Unit,
    quorel_json::VariantShape::Unit, quorel_json::VariantShape::Unit};
constexpr quorel_json::KeyedEnumDesc kPriorityEnum{"TaskPriority", kPriorityNames, kPriorityShapes};

// Follows the order of TaskError::Kind. Only the last one carries data, so a busy error is the
// string "Busy", while another failure is an object such as {"Other":"disk full"}.
constexpr std::string_view kErrorNames[] = {"Cancelled", "Busy", "Crashed", "Other"};
constexpr quorel_json::VariantShape kErrorShapes[] = {
    quorel_json::VariantShape::Unit, quorel_json::VariantShape::Unit, quorel_json::VariantShape::Unit,
    quorel_json::VariantShape::Newtype};
constexpr quorel_json::KeyedEnumDesc kErrorEnum{"TaskError", kErrorNames, kErrorShapes};

// The position of a name here is the case number in read_json for TaskRequest. A new field needs a
// case there, a key in write_json and a larger object size.
constexpr quorel_json::FieldDesc kRequestFields[] = {{"id"},   {"kind"},      {"args"},           {"hash"},
                                                     {"priority"}, {"poisonous"}, {"max_concurrency"}};
constexpr quorel_json::RecordDesc kRequestRecord{"struct TaskRequest", kRequestFields};

}  // namespace

std::string TaskError::to_string() const {
    switch (kind) {
        case Kind::Cancelled: return "cancelled";
        case Kind::Busy: return "busy";
        case Kind::Crashed: return "crashed";
        case Kind::Other: break;
    }
    // The prefix tells free text from the fixed words: the message "disk full" becomes "other disk
    // full", whereas text() returns it unchanged.
    return "other " + message;
}

std::string TaskError::text() const {
    switch (kind) {
        case Kind::Cancelled: return "The task was cancelled";
        case Kind::Busy: return "The task could not run: every worker for it is busy";
        case Kind::Crashed: return "The task stopped: its worker process ended before it finished";
        case Kind::Other: break;
    }
    return message;
}

// Hashes a text such as "echo:" followed by the arguments' hash. Including the kind keeps two
// kinds with equal arguments apart.
std::string request_hash(std::string_view kind, std::string_view args_hash) {
    return quorel_blake3::hex_digest(fmt::format("{}:{}", kind, args_hash));
}

// Takes ownership of args, which must not be null. If the arguments cannot be written, that error
// is returned and no request is made.
std::expected<TaskRequest, PayloadError> make_request(std::uint64_t id, std::string kind,
                                                      std::unique_ptr<TaskArgs> args, TaskPriority priority,
                                                      bool poisonous, std::size_t max_concurrency) {
    auto args_hash = TRY(args->hash());
    TaskRequest request;
    request.id = id;
    // Has to come before kind is moved away on the next line, or the hash would be taken over a
    // moved-from string.
    request.hash = request_hash(kind, args_hash);
    request.kind = std::move(kind);
    request.args = std::move(args);
    request.priority = priority;
    request.poisonous = poisonous;
    request.max_concurrency = max_concurrency;
    return request;
}

void write_json(quorel_json::Writer& writer, TaskPriority value) {
    writer.string(kPriorityNames[static_cast<std::size_t>(value)]);
}

quorel_json::Status read_json(quorel_json::Source& source, TaskPriority& value) {
    // All priorities are plain names without data, so the callback has nothing to read and simply
    // succeeds.
    auto variant = TRY(quorel_json::read_keyed_enum(
        source, kPriorityEnum, [](std::size_t, quorel_json::Source&) -> quorel_json::Status { return {}; }));
    value = static_cast<TaskPriority>(variant);
    return {};
}

// Gives a short form like [kind=echo, id=7, priority=Normal, hash=...]; the arguments and the
// scheduling limits are left out.
std::string display_text(const TaskRequest& request) {
    std::string out = "[kind=" + request.kind + ", id=" + std::to_string(request.id) + ", priority=";
    write_debug(out, request.priority);
    out += ", hash=" + request.hash + "]";
    return out;
}

void write_debug(std::string& out, TaskPriority value) { out += kPriorityNames[static_cast<std::size_t>(value)]; }

void write_json(quorel_json::Writer& writer, const TaskError& value) {
    if (value.kind != TaskError::Kind::Other) {
        writer.string(kErrorNames[static_cast<std::size_t>(value.kind)]);
        return;
    }
    writer.begin_object(1);
    writer.key("Other");
    writer.string(value.message);
    writer.end_object();
}

quorel_json::Status read_json(quorel_json::Source& source, TaskError& value) {
    TaskError read;
    // The callback can ignore the variant index because Other is the only variant whose shape has
    // data.
    auto variant = quorel_json::read_keyed_enum(source, kErrorEnum, [&read](std::size_t, quorel_json::Source& message) {
        return quorel_json::read_string(message, read.message);
    });
    if (!variant) {
        return std::unexpected(std::move(variant.error()));
    }
    read.kind = static_cast<TaskError::Kind>(*variant);
    value = std::move(read);
    return {};
}

void write_debug(std::string& out, const TaskError& value) {
    out += kErrorNames[static_cast<std::size_t>(value.kind)];
    if (value.kind == TaskError::Kind::Other) {
        out += '(';
        quorel_json::debug_string(out, value.message);
        out += ')';
    }
}

void write_json(quorel_json::Writer& writer, const VoidTaskUpdate&) { writer.null(); }

quorel_json::Status read_json(quorel_json::Source& source, VoidTaskUpdate&) {
    // The unit struct is exactly null in JSON; any other value is reported as a wrong type.
    auto scalar = TRY(source.next());
    if (scalar.kind != quorel_json::JsonKind::Null) {
        return std::unexpected(quorel_json::wrong_type(source, scalar, "unit struct VoidTaskUpdate"));
    }
    return {};
}

void write_debug(std::string& out, const VoidTaskUpdate&) { out += "VoidTaskUpdate"; }

void write_json(quorel_json::Writer& writer, const TaskRequest& value) {
    // The size has to equal the number of keys written below.
    writer.begin_object(7);
    writer.key("id");
    writer.u64(value.id);
    writer.key("kind");
    writer.string(value.kind);
    writer.key("args");
    // Dereferenced without a check, so a request must have its arguments before it is written. The
    // debug form, by contrast, prints None for missing ones.
    write_payload(writer, *value.args);
    writer.key("hash");
    writer.string(value.hash);
    writer.key("priority");
    write_json(writer, value.priority);
    writer.key("poisonous");
    writer.boolean(value.poisonous);
    writer.key("max_concurrency");
    writer.u64(value.max_concurrency);
    writer.end_object();
}

// The hash is taken from the text as it stands and is not computed again from kind and args.
quorel_json::Status read_json(quorel_json::Source& source, TaskRequest& value) {
    TaskRequest read;
    auto status = quorel_json::read_record(
        source, kRequestRecord, [&read](std::size_t field, quorel_json::Source& member) -> quorel_json::Status {
            switch (field) {
                case 0: return quorel_json::read_u64(member, read.id);
                case 1: return quorel_json::read_string(member, read.kind);
                case 2: return read_payload(member, read.args);
                case 3: return quorel_json::read_string(member, read.hash);
                case 4: return read_json(member, read.priority);
                case 5: return quorel_json::read_bool(member, read.poisonous);
                case 6: return quorel_json::read_usize(member, read.max_concurrency);
            }
            return {};
        });
    if (status) {
        value = std::move(read);
    }
    return status;
}

void write_debug(std::string& out, const TaskRequest& value) {
    quorel_json::DebugRecord record(out, "TaskRequest");
    quorel_json::debug_u64(record.member("id"), value.id);
    quorel_json::debug_string(record.member("kind"), value.kind);
    // The member name is written before the branch, so both a payload and None are appended behind
    // it.
    std::string& args = record.member("args");
    if (value.args) {
        value.args->write_debug(args);
    } else {
        args += "None";
    }
    quorel_json::debug_string(record.member("hash"), value.hash);
    write_debug(record.member("priority"), value.priority);
    quorel_json::debug_bool(record.member("poisonous"), value.poisonous);
    quorel_json::debug_u64(record.member("max_concurrency"), value.max_concurrency);
    record.finish();
}

}  // namespace quorel_task
