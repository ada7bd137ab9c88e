#pragma once

// Typed task payloads: the arguments of a task request, and the updates and
// the result a running task sends back. Each payload type has a registered
// name; its JSON is one object holding that name in "type" beside its own
// entries ({"type":"RequestPermissionsTaskArgs","Camera":null}), so a
// receiver rebuilds the concrete value from the registry of its family
// without knowing which task the message belongs to.
//
// Payload types register with a `Registrar` at static initialisation; a
// family's registry is built on its first use and never changes afterwards.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"

namespace quorel_task {

enum class Family : std::uint8_t { Args, Result, Update };

// "TaskArgs", "TaskResult", "TaskUpdate".
std::string_view family_name(Family family);

// A failure to turn a payload into text: a path that is not UTF-8.
struct PayloadError {
    std::string message;
    friend bool operator==(const PayloadError&, const PayloadError&) = default;
};

// Where a task prefers to run: the task framework keeps tasks with equal
// pairs on the same worker process.
using Affinity = std::map<std::string, std::string, std::less<>>;

class TaskPayload {
public:
    virtual ~TaskPayload() = default;

    // The payload's own form, without the "type" entry.
    virtual void write(quorel_json::Writer& writer) const = 0;
    // The identity of the concrete value's type.
    virtual const std::type_info& type() const = 0;
    virtual std::string_view type_name() const = 0;
    virtual void write_debug(std::string& out) const = 0;
    // The concrete value, of the type `type` names.
    virtual const void* value() const = 0;
};

class TaskArgs : public TaskPayload {
public:
    // The BLAKE3 digest, in hexadecimal, of the arguments' own form written
    // straight as compact text.
    virtual std::expected<std::string, PayloadError> hash() const;
    virtual Affinity affinity() const = 0;
};

class TaskResult : public TaskPayload {};

class TaskUpdate : public TaskPayload {};

template <typename Base>
constexpr Family kFamilyOf = std::is_same_v<Base, TaskArgs>     ? Family::Args
                             : std::is_same_v<Base, TaskResult> ? Family::Result
                                                                : Family::Update;

// Reads a payload type's own entries: `entries` stands before an object of
// the payload's members other than "type"; `name_first` tells whether "type"
// was the object's first member (then `entries` is the rest of that object).
using PayloadReader = quorel_json::Status (*)(quorel_json::Source& entries, bool name_first,
                                              std::unique_ptr<TaskPayload>& out);

struct Registration {
    Family family;
    std::string_view name;
    PayloadReader read;
    const Registration* next = nullptr;
};

// Adds a registration to its family; made before `main` runs, by a
// `Registrar` at namespace scope.
void add_registration(Registration& registration);

class Registrar {
public:
    Registrar(Family family, std::string_view name, PayloadReader read);
    // The family's list holds this object's address.
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

private:
    Registration registration_;
};

// A family's payload types by name.
class TaskRegistry {
public:
    struct Entry {
        PayloadReader read = nullptr;  // null: the name was registered twice
    };

    // Builds a registry from a list of registrations of one family.
    static TaskRegistry build(Family family, const Registration* head);

    Family family() const { return family_; }
    const Entry* find(std::string_view name) const;
    // Every name registered, in ascending byte order.
    std::span<const std::string_view> names() const { return names_; }

private:
    Family family_ = Family::Args;
    std::map<std::string_view, Entry, std::less<>> entries_;
    std::vector<std::string_view> names_;
};

// The registry of a family, built on the first call.
const TaskRegistry& registry(Family family);

// Writing: "type" first, then the own form's entries: a record's fields, a
// variant without data as its name with null, a variant with data as its
// name with the data; nothing for a record without data.
void write_payload(quorel_json::Writer& writer, const TaskPayload& payload);
// The typed form as straight compact text, as the task result cache keeps it.
std::expected<std::string, PayloadError> payload_text(const TaskPayload& payload);

// Reading a payload of a family, by its registry or a given one.
quorel_json::Status read_payload(quorel_json::Source& source, Family family, std::unique_ptr<TaskPayload>& out);
quorel_json::Status read_payload(quorel_json::Source& source, const TaskRegistry& registry,
                                 std::unique_ptr<TaskPayload>& out);

template <typename Base>
quorel_json::Status read_payload(quorel_json::Source& source, std::unique_ptr<Base>& out) {
    std::unique_ptr<TaskPayload> read;
    auto status = read_payload(source, kFamilyOf<Base>, read);
    if (status.has_value()) {
        // The family's readers make payloads of the family only.
        out.reset(static_cast<Base*>(read.release()));
    }
    return status;
}

// The concrete update of a task, which must be a `T`. `task_type` names the
// task in the failure: "update is not of type <task_type>::Update".
template <typename T>
std::expected<T, std::string> take_update(const std::shared_ptr<const TaskUpdate>& update, std::string_view task_type) {
    if (update->type() != typeid(T)) {
        return std::unexpected("update is not of type " + std::string(task_type) + "::Update");
    }
    return *static_cast<const T*>(update->value());
}

// The concrete result of a task of `kind`, which must be a `T`.
template <typename T>
std::expected<T, std::string> take_result(const std::shared_ptr<const TaskResult>& result, std::string_view kind) {
    if (result->type() != typeid(T)) {
        return std::unexpected("Executor returned a result of unexpected type for task " + std::string(kind));
    }
    return *static_cast<const T*>(result->value());
}

}  // namespace quorel_task
