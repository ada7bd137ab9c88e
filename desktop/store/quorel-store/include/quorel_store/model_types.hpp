#pragma once

// Every generated type by name, for the developer tool, which reads a value of
// a type named on its command line and shows its forms.

#include <span>
#include <string>
#include <string_view>

#include "quorel_json/tool.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store {

// Sorted by name.
std::span<const quorel_json::ToolType> model_types();
const quorel_json::ToolType* find_model_type(std::string_view name);

// The forms of one value: `read` fills it from text or from the tree of that
// text, `write` and `debug` show it. Type-independent, so each type's entry
// below is only the three small functions that reach its value.
quorel_json::Result<quorel_json::TypeForms> read_forms(
    std::string_view text, quorel_json::ReadFrom from,
    quorel_json::FunctionRef<quorel_json::Status(quorel_json::Source&)> read,
    quorel_json::FunctionRef<void(quorel_json::Writer&)> write, quorel_json::FunctionRef<void(std::string&)> debug);

// The same through plain functions of the value's type, the value behind a
// pointer: a type's entry then compiles three small functions, where lambdas
// passed as FunctionRef would each add a wrapper of their own, for each of
// the hundreds of types.
struct ValueForms {
    quorel_json::Status (*read)(void* value, quorel_json::Source& source);
    void (*write)(const void* value, quorel_json::Writer& writer);
    void (*debug)(const void* value, std::string& out);
};
quorel_json::Result<quorel_json::TypeForms> read_forms(std::string_view text, quorel_json::ReadFrom from, void* value,
                                                       ValueForms forms);

template <typename T>
quorel_json::Result<quorel_json::TypeForms> read_model_forms(std::string_view text, quorel_json::ReadFrom from) {
    T value{};
    return read_forms(text, from, &value, ValueForms{&read_erased<T>, &write_erased<T>, &debug_erased<T>});
}

template <typename T>
constexpr quorel_json::ToolType model_type(std::string_view name) {
    return quorel_json::ToolType{name, &read_model_forms<T>};
}

}  // namespace quorel_store
