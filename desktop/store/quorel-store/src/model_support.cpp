/*
 * Supports the reading and writing of model types with the code that need not be repeated for each
 * of them. Type-erased readers take a value as a plain pointer with functions that know its type,
 * and hand it on to the JSON library. The forms reader builds on the same idea: it reads a value
 * once, then shows it in three ways. The rest reads pairs, paths and ids, adds a tag member to a
 * record's object, and finds a model type by name.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "quorel_store/model_types.hpp"
#include "quorel_store/service_records.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "tagged_writer.hpp"

namespace quorel_store {

void TaggedWriter::begin_object(std::size_t size) {
    if (tagged_) {
        inner_.begin_object(size);
        return;
    }
    // The first object is the held record's own: the tag goes in first.
    tagged_ = true;
    // The tag counts as a member, so a record that announces 3 members is opened with 4. Objects
    // nested in it find the flag already set and pass through with their own size.
    inner_.begin_object(size + 1);
    inner_.key(tag_member_);
    inner_.string(tag_);
}

quorel_json::Status read_pair(
    quorel_json::Source& source,
    quorel_json::FunctionRef<quorel_json::Status(std::size_t, quorel_json::Source&)> element) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    auto scalar = TRY(source.next());
    if (scalar.kind != quorel_json::JsonKind::Array) {
        return std::unexpected(quorel_json::wrong_type(source, scalar, kExpected));
    }
    if (auto status = source.enter(); !status.has_value()) {
        return status;
    }
    for (std::size_t index = 0; index < 2; ++index) {
        auto more = TRY(source.next_element());
        if (!more) {
            // The index is also the number of elements found so far: an array holding one element
            // fails at index 1 and is reported as having length 1.
            return std::unexpected(source.error(quorel_json::invalid_length(index, kExpected)));
        }
        if (auto status = element(index, source); !status.has_value()) {
            return status;
        }
    }
    return source.end_array(2);
}

quorel_json::Status read_json(quorel_json::Source& source, FilePath& out) {
    return quorel_json::read_path_text(source, out.text);
}

quorel_json::Status read_json(quorel_json::Source& source, Id& out) {
    std::string text;
    auto status = quorel_json::read_string(source, text);
    if (status.has_value()) {
        // Assigned only after a successful read, so a failure leaves the id as it was.
        out = text;
    }
    return status;
}

std::expected<quorel_json::JsonValue, std::string> to_checked_tree(const LocalCaptureRecordingOptions& options) {
    // Every path is checked before the tree is begun, and the first bad one ends the call.
    for (const auto& [media_id, path] : options.destination_paths) {
        if (!quorel_sys::is_valid_utf8(path.text)) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
    }
    return to_json_tree(options);
}

quorel_json::Result<quorel_json::TypeForms> read_forms(
    std::string_view text, quorel_json::ReadFrom from,
    quorel_json::FunctionRef<quorel_json::Status(quorel_json::Source&)> read,
    quorel_json::FunctionRef<void(quorel_json::Writer&)> write, quorel_json::FunctionRef<void(std::string&)> debug) {
    quorel_json::Status status;
    if (from == quorel_json::ReadFrom::Tree) {
        auto tree = TRY(quorel_json::parse_text(text));
        status = quorel_json::read_tree(tree, read);
    } else {
        status = quorel_json::read_text(text, read);
    }
    // The writers and the debug function look at the value the read filled, so they run only after
    // it succeeded.
    if (!status.has_value()) {
        return std::unexpected(std::move(status.error()));
    }
    quorel_json::TreeWriter tree;
    // The same function writes twice, once into a tree that is then turned into text and once
    // straight to text, so it must leave the value unchanged.
    write(tree);
    std::string straight;
    quorel_json::TextWriter text_writer(straight);
    write(text_writer);
    std::string shown;
    debug(shown);
    return quorel_json::TypeForms{quorel_json::write_text(tree.take()), std::move(straight), std::move(shown)};
}

// The caller must pass a function made for the type the pointer really points to; nothing here can
// check it.
quorel_json::Status read_text_erased(std::string_view text, void* value,
                                     quorel_json::Status (*read)(void*, quorel_json::Source&)) {
    return quorel_json::read_text(text, [&](quorel_json::Source& source) { return read(value, source); });
}

quorel_json::Status read_tree_erased(const quorel_json::JsonValue& tree, void* value,
                                     quorel_json::Status (*read)(void*, quorel_json::Source&)) {
    return quorel_json::read_tree(tree, [&](quorel_json::Source& source) { return read(value, source); });
}

quorel_json::Result<quorel_json::TypeForms> read_forms(std::string_view text, quorel_json::ReadFrom from, void* value,
                                                       ValueForms forms) {
    return read_forms(
        text, from, [&](quorel_json::Source& source) { return forms.read(value, source); },
        [&](quorel_json::Writer& writer) { forms.write(value, writer); },
        [&](std::string& out) { forms.debug(value, out); });
}

const quorel_json::ToolType* find_model_type(std::string_view name) {
    auto types = model_types();
    // The binary search relies on the types being sorted by name in byte order; an entry out of
    // place could be missed. It stops at the first name not less than the one sought, hence the
    // test for equality.
    auto found = std::lower_bound(types.begin(), types.end(), name,
                                  [](const quorel_json::ToolType& type, std::string_view n) { return type.name < n; });
    return found != types.end() && found->name == name ? &*found : nullptr;
}

}  // namespace quorel_store
