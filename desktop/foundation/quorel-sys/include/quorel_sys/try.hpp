#pragma once

// Forwarding the failure of a `std::expected` to the caller in one word, so a
// function reads as its successful path:
//
//     auto file = TRY(open_file(path));   // the value, or return its error
//     TRY(write_all(file, bytes));        // an expected<void, E> works too
//
// The error is returned as `std::unexpected(error)`, so it converts to any
// error type the enclosing function's result can be built from. A named
// (lvalue) expected is copied from, a temporary is moved from.

#include <expected>
#include <type_traits>
#include <utility>

namespace quorel_sys::detail {

template <typename Expected>
decltype(auto) tried_value(Expected&& result) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<Expected>::value_type>) {
        return;
    } else {
        return typename std::remove_cvref_t<Expected>::value_type(*std::forward<Expected>(result));
    }
}

}  // namespace quorel_sys::detail

// GCC's statement expression gives the value back; `__extension__` keeps it
// out of pedantic warnings.
#define TRY(...)                                                                                  \
    __extension__({                                                                               \
        auto&& quorel_tried_ = (__VA_ARGS__);                                                     \
        if (!quorel_tried_.has_value()) [[unlikely]] {                                            \
            return std::unexpected(std::forward<decltype(quorel_tried_)>(quorel_tried_).error()); \
        }                                                                                         \
        ::quorel_sys::detail::tried_value(std::forward<decltype(quorel_tried_)>(quorel_tried_));  \
    })

// TRY for coroutines, as a statement: g++ 12 crashes on a `co_await` inside a
// statement expression, so the value (if any) is dropped and only the error
// travels, with `co_return`. The result is held by value: g++ 12 mishandles
// references bound to an awaited temporary in a coroutine frame.
#define CO_TRY(...)                                                      \
    do {                                                                 \
        auto quorel_tried_ = (__VA_ARGS__);                              \
        if (!quorel_tried_.has_value()) [[unlikely]] {                   \
            co_return std::unexpected(std::move(quorel_tried_).error()); \
        }                                                                \
    } while (false)
