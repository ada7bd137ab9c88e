#pragma once

#include <string>
#include <system_error>

namespace quorel_log {

// The error value of the log library. `WouldBlock` stands for a session lock
// that some other party holds, so callers can tell "in use" from a failure.
struct Error {
    enum class Kind { Io, WouldBlock, Other };
    Kind kind = Kind::Other;
    std::string message;

    bool would_block() const { return kind == Kind::WouldBlock; }

    static Error other(std::string message) { return Error{Kind::Other, std::move(message)}; }
    // The operating system's description of `code`, e.g. "No such file or directory".
    static Error io(std::error_code code);
    static Error from_errno(int error_number);
};

}  // namespace quorel_log
