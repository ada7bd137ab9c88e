/*
 * Turns type-erased task payloads into JSON objects tagged with "type", and such objects back into
 * payloads. Registrar objects push their readers onto one lock-free list per family. The first
 * registry() call for a family turns that list into a lookup table and publishes it for good, so a
 * registration added later is not seen. Writing puts the payload's name first and lets
 * EntriesWriter merge the payload's own form into the same object; reading looks the name up in
 * the table and hands the remaining members to the reader found there.
 */
#include "quorel_task/payload.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "quorel_blake3/blake3.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_task/request.hpp"

namespace quorel_task {
namespace {

// The registrations of each family, prepended as they come.
std::array<std::atomic<const Registration*>, 3> registrations{};
// Each family's registry once one has been published.
std::array<std::atomic<const TaskRegistry*>, 3> published{};

// Writes a payload's own form as entries of the object the caller opened:
// the own form's object dissolves into it, a bare name (a variant without
// data) becomes that name with null, null (a record without data) leaves
// nothing, and any other value stands under "value".
class EntriesWriter final : public quorel_json::Writer {
public:
    explicit EntriesWriter(quorel_json::Writer& inner) : inner_(inner) {}

    // An outermost null adds no entry, so a VoidTaskUpdate ends up as {"type":"VoidTaskUpdate"};
    // deeper down a null is ordinary data and passes through.
    void null() override {
        if (depth_ != 0) {
            inner_.null();
        }
    }
    void boolean(bool value) override {
        lead();
        inner_.boolean(value);
    }
    void u64(std::uint64_t value) override {
        lead();
        inner_.u64(value);
    }
    void i64(std::int64_t value) override {
        lead();
        inner_.i64(value);
    }
    void f64(double value) override {
        lead();
        inner_.f64(value);
    }
    void f32(float value) override {
        lead();
        inner_.f32(value);
    }
    void string(std::string_view value) override {
        if (depth_ == 0) {
            inner_.key(value);
            inner_.null();
            return;
        }
        inner_.string(value);
    }
    // The old depth decides here and the new depth decides in end_object, so exactly the outermost
    // pair of braces is dropped. For {"scope":"a"} the depth goes 0 to 1 unseen, the key and
    // string pass, and 1 to 0 is unseen again.
    void begin_object(std::size_t size) override {
        if (depth_++ != 0) {
            inner_.begin_object(size);
        }
    }
    // No depth check is needed: the keys of the outermost object are just what the caller's object
    // should receive, and deeper keys belong to objects already passed on.
    void key(std::string_view name) override { inner_.key(name); }
    void end_object() override {
        if (--depth_ != 0) {
            inner_.end_object();
        }
    }
    void begin_array(std::size_t size) override {
        // Must run before the depth grows, as lead() adds the "value" key only at depth 0. The
        // elements then see a depth of at least 1 and get no key.
        lead();
        ++depth_;
        inner_.begin_array(size);
    }
    void end_array() override {
        --depth_;
        inner_.end_array();
    }
    void refuse(std::string message) override { inner_.refuse(std::move(message)); }

private:
    void lead() {
        if (depth_ == 0) {
            inner_.key("value");
        }
    }

    quorel_json::Writer& inner_;
    std::size_t depth_ = 0;
};

// Several threads may build at once, but one table wins and the others are deleted. The winner is
// never freed, so references to it stay valid until the process ends.
const TaskRegistry& build_published(Family family) {
    const auto index = static_cast<std::size_t>(family);
    // The acquire load pairs with the release in add_registration, which makes the fields and next
    // pointers of the listed registrations visible here.
    auto* built = new TaskRegistry(TaskRegistry::build(family, registrations[index].load(std::memory_order_acquire)));
    const TaskRegistry* expected = nullptr;
    // On failure the exchange stores the winner's pointer in expected, which is what the last line
    // returns.
    if (published[index].compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
        return *built;
    }
    // Another thread published first: its registry is the one.
    delete built;
    return *expected;
}

class VoidUpdatePayload final : public TaskUpdate {
public:
    void write(quorel_json::Writer& writer) const override { write_json(writer, value_); }
    const std::type_info& type() const override { return typeid(VoidTaskUpdate); }
    std::string_view type_name() const override { return "VoidTaskUpdate"; }
    // The qualified name is required, because the member write_debug hides the free function of
    // that name.
    void write_debug(std::string& out) const override { quorel_task::write_debug(out, value_); }
    const void* value() const override { return &value_; }

private:
    VoidTaskUpdate value_;
};

// A record without data takes no member besides "type"; members left after
// a leading "type" are refused by the payload reader.
quorel_json::Status read_void_update(quorel_json::Source& entries, bool name_first, std::unique_ptr<TaskPayload>& out) {
    if (!name_first) {
        return std::unexpected(entries.error(quorel_json::invalid_type("map", "unit struct VoidTaskUpdate")));
    }
    out = std::make_unique<VoidUpdatePayload>();
    return {};
}

// Here, beside the registries, so that it is linked wherever they are.
const Registrar void_update_registrar(Family::Update, "VoidTaskUpdate", &read_void_update);

}  // namespace

std::unique_ptr<TaskUpdate> make_void_update() { return std::make_unique<VoidUpdatePayload>(); }

std::string_view family_name(Family family) {
    switch (family) {
        case Family::Args: return "TaskArgs";
        case Family::Result: return "TaskResult";
        case Family::Update: return "TaskUpdate";
    }
    return {};
}

// Digests the payload's own JSON form without its type name, so two types with the same form hash
// alike here. Changing the order in which write() emits members changes the hash. A failed write
// is returned as an error, and no partial text is hashed.
std::expected<std::string, PayloadError> TaskArgs::hash() const {
    std::string text;
    quorel_json::TextWriter writer(text);
    write(writer);
    if (writer.failure()) {
        return std::unexpected(PayloadError{*writer.failure()});
    }
    return quorel_blake3::hex_digest(text);
}

// Pushes at the head of the family's list. The list keeps the address, so the registration must
// stay in place for as long as tables may be built.
void add_registration(Registration& registration) {
    auto& head = registrations[static_cast<std::size_t>(registration.family)];
    const Registration* next = head.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads next with the current head, so the loop links the registration
        // again before it retries.
        registration.next = next;
    } while (!head.compare_exchange_weak(next, &registration, std::memory_order_release, std::memory_order_relaxed));
}

Registrar::Registrar(Family family, std::string_view name, PayloadReader read) : registration_{family, name, read} {
    add_registration(registration_);
}

// A duplicate name keeps its entry but loses its reader, which lets read_payload tell an ambiguous
// name from an unknown one.
TaskRegistry TaskRegistry::build(Family family, const Registration* head) {
    TaskRegistry registry;
    registry.family_ = family;
    for (const Registration* r = head; r != nullptr; r = r->next) {
        auto [entry, inserted] = registry.entries_.try_emplace(r->name, Entry{r->read});
        if (!inserted) {
            // Whichever came first, a name registered twice reads nothing.
            entry->second.read = nullptr;
        }
        registry.names_.push_back(r->name);
    }
    // Sorted so that error messages list the names in the same order whatever order the
    // registrations came in.
    std::sort(registry.names_.begin(), registry.names_.end());
    return registry;
}

const TaskRegistry::Entry* TaskRegistry::find(std::string_view name) const {
    auto entry = entries_.find(name);
    return entry == entries_.end() ? nullptr : &entry->second;
}

const TaskRegistry& registry(Family family) {
    if (const TaskRegistry* done = published[static_cast<std::size_t>(family)].load(std::memory_order_acquire)) {
        return *done;
    }
    return build_published(family);
}

void write_payload(quorel_json::Writer& writer, const TaskPayload& payload) {
    writer.begin_object(1);
    writer.key("type");
    writer.string(payload.type_name());
    EntriesWriter entries(writer);
    payload.write(entries);
    writer.end_object();
}

std::expected<std::string, PayloadError> payload_text(const TaskPayload& payload) {
    std::string text;
    quorel_json::TextWriter writer(text);
    write_payload(writer, payload);
    if (writer.failure()) {
        return std::unexpected(PayloadError{*writer.failure()});
    }
    return text;
}

quorel_json::Status read_payload(quorel_json::Source& source, const TaskRegistry& registry,
                                 std::unique_ptr<TaskPayload>& out) {
    const std::string expected = fmt::format("dyn {}", family_name(registry.family()));
    return quorel_json::read_self_typed(
        source, expected, "type",
        [&](std::string_view name, quorel_json::Source& rest, bool name_first) -> quorel_json::Status {
            const TaskRegistry::Entry* entry = registry.find(name);
            if (entry == nullptr) {
                return std::unexpected(rest.error(quorel_json::unknown_variant(name, registry.names())));
            }
            // Has to be checked before the call below, since a name registered twice is found but
            // has no reader. The message then reads like: non-unique tag of dyn TaskUpdate:
            // "VoidTaskUpdate".
            if (entry->read == nullptr) {
                std::string quoted;
                quorel_json::write_string(quoted, name);
                return std::unexpected(rest.error(fmt::format("non-unique tag of {}: {}", expected, quoted)));
            }
            return entry->read(rest, name_first, out);
        });
}

quorel_json::Status read_payload(quorel_json::Source& source, Family family, std::unique_ptr<TaskPayload>& out) {
    return read_payload(source, registry(family), out);
}

}  // namespace quorel_task
