#include "quorel_execution_scope/execution_scope.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "quorel_panic/panic.hpp"

namespace quorel_execution_scope {
namespace {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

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
    if (value == nullptr || !is_valid_utf8(value)) {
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
