#pragma once

namespace boost::asio {
class execution_context;
}

namespace quorel_async::detail {

// Marks the calling thread as one that drives a runtime's context for the
// scope's lifetime: blocking waits there would never be woken, and waits
// that suspend there find the context's waiter registry without a lookup.
class RuntimeThreadScope {
public:
    explicit RuntimeThreadScope(boost::asio::execution_context& context);
    ~RuntimeThreadScope();
    RuntimeThreadScope(const RuntimeThreadScope&) = delete;
    RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;

private:
    boost::asio::execution_context* outer_context_;
    void* outer_registry_;
    void* outer_shard_;
};

// Before a context that runtime threads drove is destroyed, once no thread
// drives it: ends every wait on it, so that threads outside the runtime wake
// none any more, and waits for the wakes under way to be posted.
void seal_waiters(boost::asio::execution_context& context);

}  // namespace quorel_async::detail
