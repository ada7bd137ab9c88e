#pragma once

// How an actor with an explicit stop is asked to stop and reports that it
// has: `request` is cancelled by whoever wants the actor to stop, `done` by
// the actor once its loop has ended, whatever ended it. Copies share both.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"

namespace quorel_async {

class ShutdownSignal {
public:
    void request() const { request_.cancel(); }
    bool is_requested() const { return request_.is_cancelled(); }
    boost::asio::awaitable<void> requested() const { return request_.cancelled(); }
    CancellationToken::CancelledOp requested_op() const { return request_.cancelled_op(); }

    void complete() const { done_.cancel(); }
    bool is_completed() const { return done_.is_cancelled(); }
    boost::asio::awaitable<void> completed() const { return done_.cancelled(); }

    // Requests the stop and waits for the actor to report it, without a limit.
    boost::asio::awaitable<void> shutdown() const;

    // Reports the stop when it goes out of scope: put one at the top of the
    // actor's loop so that an early return or an exception reports it too.
    class CompletionGuard {
    public:
        explicit CompletionGuard(CancellationToken done) : done_(std::move(done)) {}
        CompletionGuard(const CompletionGuard&) = delete;
        CompletionGuard& operator=(const CompletionGuard&) = delete;
        ~CompletionGuard() { done_.cancel(); }

    private:
        CancellationToken done_;
    };
    CompletionGuard complete_on_exit() const { return CompletionGuard(done_); }

    const CancellationToken& request_token() const { return request_; }
    const CancellationToken& done_token() const { return done_; }

private:
    CancellationToken request_;
    CancellationToken done_;
};

}  // namespace quorel_async
