#pragma once

// Errors shared by the channels. A failed send gives its value back.

#include <string_view>

namespace quorel_async {

// The receiving side is gone (or, for a broadcast, has no subscriber).
template <class T>
struct SendError {
    T value;
    std::string_view message() const { return "channel closed"; }
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;

    bool is_full() const { return kind == Kind::Full; }
    std::string_view message() const { return kind == Kind::Full ? "no available capacity" : "channel closed"; }
};

// The sending side is gone without a value.
struct RecvError {
    std::string_view message() const { return "channel closed"; }
};

enum class TryRecvError { Empty, Closed };

}  // namespace quorel_async
