#include "quorel_execution_scope/execution_scope.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_execution_scope {

ExecutionScope ExecutionScope::parse(std::string_view text) {
    if (text == "prod") {
        return Prod;
    }
    if (text == "dev") {
        return Dev;
    }
    if (text == "velsarin") {
        return Velsarin;
    }
    quorel_panic::panic("Invalid execution scope: {}", text);
}

std::string_view ExecutionScope::as_str() const {
    switch (value_) {
        case Prod: return "prod";
        case Dev: return "dev";
        case Velsarin: return "velsarin";
    }
    return "prod";
}

ExecutionScope read_from_env() {
    const char* value = std::getenv("QUOREL_EXECUTION_SCOPE");
    if (value == nullptr || !quorel_sys::is_valid_utf8(value)) {
        return ExecutionScope::Prod;
    }
    return ExecutionScope::parse(value);
}

ExecutionScope ExecutionScope::current() {
    // call_once lets concurrent first callers wait for the one reader; a panic
    // inside leaves the flag unset, so nobody observes a half-made value.
    static std::once_flag once;
    static std::optional<ExecutionScope> scope;
    std::call_once(once, [] { scope = read_from_env(); });
    return *scope;
}

}  // namespace quorel_execution_scope
