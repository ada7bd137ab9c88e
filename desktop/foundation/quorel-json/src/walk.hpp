#pragma once

// Loops over the elements or members of the array or object that a source's
// `next` just announced, for any source type (a concrete one keeps its calls
// direct).

#include <string_view>
#include <utility>

#include "quorel_json/read.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_json::detail {

// Calls `element(source)` for each element; stops at the first error.
template <typename S, typename F>
Status each_element(S& source, F&& element) {
    if (auto status = source.enter(); !status) {
        return status;
    }
    while (true) {
        auto more = TRY(source.next_element());
        if (!more) {
            return {};
        }
        if (auto status = element(source); !status) {
            return status;
        }
    }
}

// Calls `member(name, source)` for each member, the source standing before
// the member's value, which the callee must take or skip.
template <typename S, typename F>
Status each_member(S& source, F&& member) {
    if (auto status = source.enter(); !status) {
        return status;
    }
    std::string_view name;
    while (true) {
        auto more = TRY(source.next_key(name));
        if (!more) {
            return {};
        }
        if (auto status = member(name, source); !status) {
            return status;
        }
    }
}

}  // namespace quorel_json::detail
