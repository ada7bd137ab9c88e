#pragma once

// Every generated type by name, for the developer tool, which reads a value of
// a type named on its command line and shows its forms.

#include <span>
#include <string_view>

#include "quorel_json/tool.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store {

// Sorted by name.
std::span<const quorel_json::ToolType> model_types();
const quorel_json::ToolType* find_model_type(std::string_view name);

template <typename T>
quorel_json::Result<quorel_json::TypeForms> read_model_forms(std::string_view text, quorel_json::ReadFrom from) {
    quorel_json::Result<T> value;
    if (from == quorel_json::ReadFrom::Tree) {
        auto tree = quorel_json::parse_text(text);
        if (!tree.has_value()) {
            return std::unexpected(std::move(tree.error()));
        }
        value = from_json_tree<T>(*tree);
    } else {
        value = from_json_text<T>(text);
    }
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    return quorel_json::TypeForms{to_tree_text(*value), to_json_text(*value), debug_text(*value)};
}

template <typename T>
constexpr quorel_json::ToolType model_type(std::string_view name) {
    return quorel_json::ToolType{name, &read_model_forms<T>};
}

}  // namespace quorel_store
