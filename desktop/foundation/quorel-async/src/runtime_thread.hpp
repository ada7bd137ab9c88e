#pragma once

namespace quorel_async::detail {

// Marks the calling thread as one that drives a runtime for the scope's
// lifetime: blocking waits there would never be woken.
class RuntimeThreadScope {
public:
    RuntimeThreadScope();
    ~RuntimeThreadScope();
    RuntimeThreadScope(const RuntimeThreadScope&) = delete;
    RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};

}  // namespace quorel_async::detail
