#pragma once

#include <expected>
#include <string>

namespace quorel_sqlite_manager {

// A failure of SQLite, of the pool, of a column read or of a caller's
// conversion, carried to the caller with its message.
struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace quorel_sqlite_manager
