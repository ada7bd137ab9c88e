#pragma once

// The container forms declared in model_support.hpp. Included by the
// generated model header after it has declared the forms of every type.

#include "quorel_store/model_support.hpp"

namespace quorel_store {

template <typename T>
void write_json(quorel_json::Writer& writer, const std::optional<T>& value) {
    if (value.has_value()) {
        write_json(writer, *value);
    } else {
        writer.null();
    }
}

template <typename T>
void write_json(quorel_json::Writer& writer, const std::vector<T>& value) {
    writer.begin_array(value.size());
    for (const T& element : value) {
        write_json(writer, element);
    }
    writer.end_array();
}

template <typename T>
void write_json(quorel_json::Writer& writer, const IdMap<T>& value) {
    writer.begin_object(value.size());
    for (const auto& [id, entry] : value) {
        writer.key(id);
        write_json(writer, entry);
    }
    writer.end_object();
}

template <typename T>
void write_json(quorel_json::Writer& writer, const Box<T>& value) {
    write_json(writer, *value);
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, std::optional<T>& out) {
    auto null = quorel_json::read_null(source);
    if (!null.has_value()) {
        return std::unexpected(std::move(null.error()));
    }
    if (*null) {
        out.reset();
        return {};
    }
    T value{};
    auto status = read_json(source, value);
    if (!status.has_value()) {
        return status;
    }
    out = std::move(value);
    return {};
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, std::vector<T>& out) {
    out.clear();
    return quorel_json::read_list(source, [&out](quorel_json::Source& element) -> quorel_json::Status {
        T value{};
        auto status = read_json(element, value);
        if (!status.has_value()) {
            return status;
        }
        out.push_back(std::move(value));
        return {};
    });
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, IdMap<T>& out) {
    out.clear();
    return quorel_json::read_map(source, [&out](std::string&& id, quorel_json::Source& entry) -> quorel_json::Status {
        T value{};
        auto status = read_json(entry, value);
        if (!status.has_value()) {
            return status;
        }
        // A repeated id keeps its later value.
        out.insert_or_assign(std::move(id), std::move(value));
        return {};
    });
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Box<T>& out) {
    return read_json(source, *out);
}

template <typename T>
void write_debug(std::string& out, const std::optional<T>& value) {
    if (!value.has_value()) {
        out += "None";
        return;
    }
    out += "Some(";
    write_debug(out, *value);
    out += ')';
}

template <typename T>
void write_debug(std::string& out, const std::vector<T>& value) {
    quorel_json::DebugSequence sequence(out, '[', ']');
    for (const T& element : value) {
        write_debug(sequence.next(), element);
    }
    sequence.finish();
}

template <typename T>
void write_debug(std::string& out, const IdMap<T>& value) {
    quorel_json::DebugSequence sequence(out, '{', '}');
    for (const auto& [id, entry] : value) {
        std::string& text = sequence.next();
        quorel_json::debug_string(text, id);
        text += ": ";
        write_debug(text, entry);
    }
    sequence.finish();
}

template <typename T>
void write_debug(std::string& out, const Box<T>& value) {
    write_debug(out, *value);
}

template <typename T>
void write_json(quorel_json::Writer& writer, const Clearable<T>& value) {
    write_json(writer, value.get());
}

template <typename T>
void write_json(quorel_json::Writer& writer, const ListInsert<T>& value) {
    writer.begin_array(2);
    writer.u64(value.position);
    write_json(writer, value.element);
    writer.end_array();
}

template <typename T>
void write_json(quorel_json::Writer& writer, const Shared<T>& value) {
    write_json(writer, *value);
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Clearable<T>& out) {
    std::optional<T> value;
    auto status = read_json(source, value);
    if (!status.has_value()) {
        return status;
    }
    out = Clearable<T>(std::move(value));
    return {};
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, ListInsert<T>& out) {
    return read_pair(source, [&out](std::size_t index, quorel_json::Source& element) -> quorel_json::Status {
        return index == 0 ? quorel_json::read_u32(element, out.position) : read_json(element, out.element);
    });
}

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Shared<T>& out) {
    T value{};
    auto status = read_json(source, value);
    if (!status.has_value()) {
        return status;
    }
    out = Shared<T>(std::move(value));
    return {};
}

template <typename T>
void write_debug(std::string& out, const Clearable<T>& value) {
    if (!value.is_set()) {
        out += "None";
        return;
    }
    out += "Some(";
    write_debug(out, value.get());
    out += ')';
}

template <typename T>
void write_debug(std::string& out, const ListInsert<T>& value) {
    quorel_json::DebugSequence pair(out, '(', ')');
    quorel_json::debug_u64(pair.next(), value.position);
    write_debug(pair.next(), value.element);
    pair.finish();
}

template <typename T>
void write_debug(std::string& out, const Shared<T>& value) {
    write_debug(out, *value);
}

// A pair is the array [first, second].
template <typename A, typename B>
void write_json(quorel_json::Writer& writer, const std::pair<A, B>& value) {
    writer.begin_array(2);
    write_json(writer, value.first);
    write_json(writer, value.second);
    writer.end_array();
}

template <typename A, typename B>
quorel_json::Status read_json(quorel_json::Source& source, std::pair<A, B>& out) {
    return read_pair(source, [&out](std::size_t index, quorel_json::Source& element) -> quorel_json::Status {
        return index == 0 ? read_json(element, out.first) : read_json(element, out.second);
    });
}

template <typename A, typename B>
void write_debug(std::string& out, const std::pair<A, B>& value) {
    quorel_json::DebugSequence pair(out, '(', ')');
    write_debug(pair.next(), value.first);
    write_debug(pair.next(), value.second);
    pair.finish();
}

// A value's forms as plain functions, the value behind a pointer: what the
// entry points below and the developer tool's type table pass to code that
// is not a template, where a lambda would compile a wrapper of its own.
template <typename T>
quorel_json::Status read_erased(void* value, quorel_json::Source& source) {
    return read_json(source, *static_cast<T*>(value));
}
template <typename T>
void write_erased(const void* value, quorel_json::Writer& writer) {
    write_json(writer, *static_cast<const T*>(value));
}
template <typename T>
void debug_erased(const void* value, std::string& out) {
    write_debug(out, *static_cast<const T*>(value));
}

// Entry points.

// Text straight from the value: members in declaration order, tags first,
// map entries in ascending order of their ids.
template <typename T>
std::string to_json_text(const T& value) {
    std::string out;
    quorel_json::TextWriter writer(out);
    write_json(writer, value);
    return out;
}

// The value as a tree, whose objects order their members by name.
template <typename T>
quorel_json::JsonValue to_json_tree(const T& value) {
    quorel_json::TreeWriter writer;
    write_json(writer, value);
    return writer.take();
}

// The text of the value's tree: how snapshots, patches and commands are sent.
template <typename T>
std::string to_tree_text(const T& value) {
    return quorel_json::write_text(to_json_tree(value));
}

template <typename T>
quorel_json::Result<T> from_json_text(std::string_view text) {
    T value{};
    auto status = read_text_erased(text, &value, &read_erased<T>);
    if (!status.has_value()) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

template <typename T>
quorel_json::Result<T> from_json_tree(const quorel_json::JsonValue& tree) {
    T value{};
    auto status = read_tree_erased(tree, &value, &read_erased<T>);
    if (!status.has_value()) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

template <typename T>
std::string debug_text(const T& value) {
    std::string out;
    write_debug(out, value);
    return out;
}

}  // namespace quorel_store
