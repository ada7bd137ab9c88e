#include "quorel_async/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "quorel_async/shutdown.hpp"

namespace quorel_async::detail {

// Shared by every copy of a token and its children, on any thread: a cancel
// from one wakes the waiters of all. `cancelled` is read without the lock;
// the waiters and the children are under `mutex`.
struct TokenState {
    std::mutex mutex;
    std::atomic<bool> cancelled = false;
    detail::WaitList waiters;
    // Weak so that children that are gone do not pile up in a long-lived parent.
    std::vector<std::weak_ptr<TokenState>> children;
};

}  // namespace quorel_async::detail

namespace quorel_async {
namespace {

using detail::TokenState;

void cancel_state(TokenState& state) {
    std::vector<std::weak_ptr<TokenState>> children;
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled.exchange(true)) {
            return;
        }
        while (detail::WaitNode* node = state.waiters.claim_front()) {
            node->wake();
        }
        children.swap(state.children);
    }
    for (const auto& weak_child : children) {
        if (auto child = weak_child.lock()) {
            cancel_state(*child);
        }
    }
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<TokenState>()) {}
CancellationToken::CancellationToken(std::shared_ptr<TokenState> state) : state_(std::move(state)) {}
CancellationToken::CancellationToken(const CancellationToken&) noexcept = default;
CancellationToken::CancellationToken(CancellationToken&&) noexcept = default;
CancellationToken& CancellationToken::operator=(const CancellationToken&) noexcept = default;
CancellationToken& CancellationToken::operator=(CancellationToken&&) noexcept = default;
CancellationToken::~CancellationToken() = default;

void CancellationToken::cancel() const { cancel_state(*state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<TokenState>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            std::erase_if(state_->children, [](const auto& weak_child) { return weak_child.expired(); });
            state_->children.push_back(child);
            return CancellationToken(std::move(child));
        }
    }
    child->cancelled = true;
    return CancellationToken(std::move(child));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return detail::wait(cancelled_op()); }

CancellationToken::CancelledOp CancellationToken::cancelled_op() const { return CancelledOp(*this); }

CancellationToken::CancelledOp::CancelledOp(const CancellationToken& token) : state_(token.state_) {}
CancellationToken::CancelledOp::CancelledOp(CancelledOp&&) noexcept = default;
CancellationToken::CancelledOp::~CancelledOp() { disarm(); }
std::mutex& CancellationToken::CancelledOp::mutex() { return state_->mutex; }
detail::WaitList& CancellationToken::CancelledOp::queue() { return state_->waiters; }
bool CancellationToken::CancelledOp::ready() const { return state_->cancelled.load(std::memory_order_acquire); }

template class detail::QueuedOp<CancellationToken::CancelledOp>;

// Out of line, as every coroutine of the library's headers that is not a
// template: g++ emits an inline coroutine's frame in every file that includes
// its header, used or not.
boost::asio::awaitable<void> ShutdownSignal::shutdown() const {
    request();
    co_await completed();
}

}  // namespace quorel_async
