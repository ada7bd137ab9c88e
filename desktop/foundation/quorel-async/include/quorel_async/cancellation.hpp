#pragma once

// A cancellation token: cheap to copy (every copy is the same token), safe to
// cancel and to wait on from any thread. A child token is cancelled with its
// parent (and with the parent's parents) but cancelling it leaves the parent
// alone.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/wait.hpp"

namespace quorel_async {
namespace detail {
struct TokenState;
}

class CancellationToken {
public:
    CancellationToken();
    // Out of line, as everything of the token that is not a template
    // (cancellation.cpp): nearly every file of the program copies tokens.
    CancellationToken(const CancellationToken&) noexcept;
    CancellationToken(CancellationToken&&) noexcept;
    CancellationToken& operator=(const CancellationToken&) noexcept;
    CancellationToken& operator=(CancellationToken&&) noexcept;
    ~CancellationToken();

    // Cancels the token and its children; later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;
    CancellationToken child_token() const;

    // Completes once the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> cancelled() const;

    class CancelledOp : public detail::QueuedOp<CancelledOp> {
    public:
        using result_type = void;
        explicit CancelledOp(const CancellationToken& token);
        CancelledOp(CancelledOp&&) noexcept;
        ~CancelledOp();
        void result() && {}

    private:
        friend detail::QueuedOp<CancelledOp>;
        std::mutex& mutex();
        detail::WaitList& queue();
        bool ready() const;
        void complete() {}

        std::shared_ptr<detail::TokenState> state_;
    };
    CancelledOp cancelled_op() const;

    friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
    std::shared_ptr<detail::TokenState> state_;
};

namespace detail {
extern template class QueuedOp<CancellationToken::CancelledOp>;
}

}  // namespace quorel_async
