#include <fmt/format.h>

#include "content.hpp"
#include "quorel_sys/try.hpp"
#include "region.hpp"
#include "text_source.hpp"
#include "tree_source.hpp"
#include "walk.hpp"

namespace quorel_json {
namespace detail {
namespace {

// The two kinds of generic value a source is copied into: a tree (objects
// ordered by name, one value per name) and buffered content (members as read).

void set_scalar(JsonValue& out, const Scalar& scalar) {
    switch (scalar.kind) {
        case JsonKind::Bool:
            out = JsonValue(scalar.boolean);
            break;
        case JsonKind::U64:
            out = JsonValue(static_cast<unsigned long long>(scalar.u64));
            break;
        case JsonKind::I64:
            out = JsonValue(static_cast<long long>(scalar.i64));
            break;
        case JsonKind::F64:
            out = JsonValue(scalar.f64);
            break;
        case JsonKind::String:
            out = JsonValue(scalar.string);
            break;
        default:
            out = JsonValue();
            break;
    }
}

void set_scalar(Content& out, const Scalar& scalar) {
    switch (scalar.kind) {
        case JsonKind::Bool:
            out.data = scalar.boolean;
            break;
        case JsonKind::U64:
            out.data = scalar.u64;
            break;
        case JsonKind::I64:
            out.data = scalar.i64;
            break;
        case JsonKind::F64:
            out.data = scalar.f64;
            break;
        case JsonKind::String:
            out.data = std::string(scalar.string);
            break;
        default:
            out.data = std::monostate{};
            break;
    }
}

void set_array(JsonValue& out, JsonArray&& elements) { out = JsonValue(std::move(elements)); }
void set_array(Content& out, ContentSeq&& elements) { out.data = std::move(elements); }
void set_object(JsonValue& out, std::vector<JsonMember>&& members) {
    out = JsonValue(JsonObject::from_members(std::move(members)));
}
void set_object(Content& out, ContentMap&& members) { out.data = std::move(members); }

template <typename S, typename Value>
Status copy_value(S& source, Value& out) {
    auto scalar = TRY(source.next());
    if (scalar.kind == JsonKind::Array) {
        std::conditional_t<std::is_same_v<Value, JsonValue>, JsonArray, std::vector<Value>> elements;
        auto status = each_element(source, [&](S& s) { return copy_value(s, elements.emplace_back()); });
        set_array(out, std::move(elements));
        return status;
    }
    if (scalar.kind == JsonKind::Object) {
        std::conditional_t<std::is_same_v<Value, JsonValue>, std::vector<JsonMember>,
                           std::vector<std::pair<std::string, Value>>>
            members;
        auto status = each_member(source, [&](std::string_view name, S& s) {
            // The name's storage is reused when the value is read.
            return copy_value(s, members.emplace_back(std::string(name), Value()).second);
        });
        set_object(out, std::move(members));
        return status;
    }
    set_scalar(out, scalar);
    return {};
}

// The values of the open containers of a tree built straight from text, kept
// with the thread for the next text.
std::vector<Slot>& build_stack() {
    thread_local std::vector<Slot> stack;
    return stack;
}

}  // namespace

Result<Content> buffer_value(Source& source) {
    Content content;
    TRY(copy_value(source, content));
    return content;
}

Status build_value(Source& source, JsonValue& out) {
    if (TextSource* text = source.text_source(); text != nullptr) {
        // As `parse_text` does: well-formed text straight into the tree, a
        // fault worded by the generic reading.
        RegionScope region(text->remaining_size());
        if (text->build_value(build_stack(), out)) {
            return {};
        }
    }
    return copy_value(source, out);
}

}  // namespace detail

std::string Error::to_string() const {
    if (line == 0) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

Result<JsonValue> parse_text(std::string_view text) {
    JsonValue value;
    // Well-formed text, the common case, is built straight from the text; a
    // fault is then found again by the reading that words its error.
    bool built = false;
    {
        detail::RegionScope region(text.size());
        built = detail::TextSource(text).build_tree(detail::build_stack(), value);
    }
    if (built) {
        return value;
    }
    // Through the generic reading: only faulty text comes here.
    detail::TextSource source(text);
    TRY(detail::copy_value(source, value));
    TRY(source.finish());
    return value;
}

Status read_text(std::string_view text, FunctionRef<Status(Source&)> reader) {
    detail::TextSource source(text);
    if (auto status = reader(source); !status) {
        return std::unexpected(source.locate(std::move(status.error())));
    }
    return source.finish();
}

Status read_tree(const JsonValue& value, FunctionRef<Status(Source&)> reader) {
    auto source = detail::tree_source(value);
    return reader(*source);
}

}  // namespace quorel_json
