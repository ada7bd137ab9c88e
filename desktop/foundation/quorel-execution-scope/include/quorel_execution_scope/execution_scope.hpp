#pragma once

#include <cstdint>
#include <string_view>

namespace quorel_execution_scope {

// Keeps builds and set-ups that run side by side on one machine apart: every
// name that two running copies could share carries the scope.
class ExecutionScope {
public:
    enum Value : std::uint8_t { Prod = 0, Dev = 1, Velsarin = 2 };

    constexpr ExecutionScope(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // The process's scope, read from QUOREL_EXECUTION_SCOPE on the first call
    // and fixed from then on. An invalid value ends the process.
    static ExecutionScope current();

    // The exact name of a scope; any other text ends the process with
    // "Invalid execution scope: " and the text.
    static ExecutionScope parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view as_str() const;

    friend constexpr bool operator==(ExecutionScope, ExecutionScope) = default;

private:
    Value value_;
};

// Reads the scope from the environment: unset or not valid UTF-8 is prod.
ExecutionScope read_from_env();

}  // namespace quorel_execution_scope
