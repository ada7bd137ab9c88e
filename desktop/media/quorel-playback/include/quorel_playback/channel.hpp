#pragma once

// The lane between a playback source and the playback session: a bounded
// multi-producer, single-consumer queue whose receiver never waits. On top of
// a plain queue it offers a one-item look-ahead (`peek`), dropping what an
// earlier seek left behind (`discard_until`), and three ways to send: `send`
// awaits room (producers on asynchronous tasks), `send_blocking` parks the
// thread (producers on plain threads; fatal on a runtime thread), `try_send`
// never waits (producers that must not fall behind).
//
// A slot is held from the moment a send puts its item in the queue until the
// receiver takes the item off it, into the peek slot or out; so a lane holds
// at most capacity + 1 items, one of them peeked. A failed send drops its item.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/counted_sender.hpp"
#include "quorel_async/detail/queued_send.hpp"
#include "quorel_async/detail/wait.hpp"
#include "quorel_async/owner.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_playback::channel {

// What a producer attaches to a frame for whoever shows it (the playback
// service's layout of rendered layers). Receivers that know the concrete type
// down-cast with `std::dynamic_pointer_cast`.
class FrameMetadata {
public:
    virtual ~FrameMetadata() = default;
};

using VideoSamplePtr = std::shared_ptr<const quorel_sample::VideoSample>;
using AudioSamplePtr = std::shared_ptr<const quorel_sample::AudioSample>;
using FrameMetadataPtr = std::shared_ptr<const FrameMetadata>;

// A video lane's item, stamped with the seek it was produced for.
struct VideoSourceItem {
    struct Frame {
        std::uint32_t seek_id = 0;
        FrameMetadataPtr metadata;
        VideoSamplePtr sample;
    };
    // The source has nothing more for this seek.
    struct End {
        std::uint32_t seek_id = 0;
    };

    static VideoSourceItem frame(std::uint32_t seek_id, VideoSamplePtr sample, FrameMetadataPtr metadata = nullptr) {
        return {Frame{seek_id, std::move(metadata), std::move(sample)}};
    }
    static VideoSourceItem end(std::uint32_t seek_id) { return {End{seek_id}}; }

    std::uint32_t seek_id() const {
        return std::visit([](const auto& item) { return item.seek_id; }, value);
    }

    std::variant<Frame, End> value;
};

// An audio lane's item, stamped with the seek it was produced for.
struct AudioSourceItem {
    struct Sample {
        std::uint32_t seek_id = 0;
        AudioSamplePtr sample;
    };
    struct End {
        std::uint32_t seek_id = 0;
    };

    static AudioSourceItem sample(std::uint32_t seek_id, AudioSamplePtr sample) {
        return {Sample{seek_id, std::move(sample)}};
    }
    static AudioSourceItem end(std::uint32_t seek_id) { return {End{seek_id}}; }

    std::uint32_t seek_id() const {
        return std::visit([](const auto& item) { return item.seek_id; }, value);
    }

    std::variant<Sample, End> value;
};

struct SendError {
    enum class Reason {
        // The receiver is gone.
        Closed,
        // `try_send` found no free slot.
        Full,
    };
    Reason reason;

    bool is_full() const { return reason == Reason::Full; }
    std::string_view reason_text() const { return is_full() ? "no available capacity" : "channel closed"; }
    std::string message() const { return "failed to send value on channel: " + std::string(reason_text()); }
};

// The queue is empty and every sender is gone.
struct DisconnectedError {
    std::string_view message() const { return "channel disconnected"; }
};

namespace detail {

// Fatal, with the text a producer's author will search for: the thread would
// stall every task of its runtime, possibly the very consumer it waits for.
[[noreturn]] void refuse_blocking_on_runtime_thread();

template <class T>
class SendOp;

// Shared by the senders (any thread, a task or a plain producer thread) and
// the one receiver (its lane's task): everything below is touched under
// `mutex` only.
template <class T>
struct State : std::enable_shared_from_this<State<T>> {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;
    quorel_async::detail::WaitList send_waiters;

    bool has_room() const { return queue.size() < capacity; }

    // Gives freed slots to the senders waiting longest.
    void serve_senders() {
        while (!receiver_gone && has_room()) {
            quorel_async::detail::WaitNode* node = send_waiters.claim_front();
            if (node == nullptr) {
                return;
            }
            queue.push_back(static_cast<SendOp<T>&>(*node).hand_over());
            node->wake();
        }
    }

    void fail_senders() {
        while (quorel_async::detail::WaitNode* node = send_waiters.claim_front()) {
            node->wake();
        }
    }

    // The receiver finds the count at zero when it next looks: it never waits.
    void senders_gone() {}
};

template <class T>
class SendOp : public quorel_async::detail::QueuedSend<SendOp<T>, State<T>, T> {
    using Base = quorel_async::detail::QueuedSend<SendOp<T>, State<T>, T>;

public:
    using result_type = std::expected<void, SendError>;

    SendOp(State<T>& state, T value) : Base(state, std::move(value)) {}
    SendOp(SendOp&&) noexcept = default;
    ~SendOp() { this->disarm(); }

    // Sent when the value is gone; a value still here is dropped with the op.
    result_type result() && {
        if (value_) {
            value_.reset();
            return std::unexpected(SendError{SendError::Reason::Closed});
        }
        return {};
    }

private:
    friend quorel_async::detail::QueuedOp<SendOp<T>>;
    using Base::state_;
    using Base::value_;
    std::mutex& mutex() { return state_->mutex; }
    quorel_async::detail::WaitList& queue() { return state_->send_waiters; }
    // Earlier waiters go first, so a stream of fresh sends cannot starve them.
    bool ready() const { return state_->receiver_gone || (state_->send_waiters.empty() && state_->has_room()); }
    void complete() {
        if (!state_->receiver_gone) {
            state_->queue.push_back(this->hand_over());
        }
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : public quorel_async::detail::CountedSender<detail::State<T>> {
public:
    // Waits for a free slot; fails with "channel closed" once the receiver is
    // gone (also while waiting).
    boost::asio::awaitable<std::expected<void, SendError>> send(T value) const {
        return quorel_async::detail::wait(detail::SendOp<T>(*state_, std::move(value)));
    }

    // The same for a plain thread, which it parks.
    std::expected<void, SendError> send_blocking(T value) const {
        if (quorel_async::detail::on_runtime_thread()) {
            detail::refuse_blocking_on_runtime_thread();
        }
        return quorel_async::detail::wait_blocking(detail::SendOp<T>(*state_, std::move(value)));
    }

    std::expected<void, SendError> try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) {
            return std::unexpected(SendError{SendError::Reason::Closed});
        }
        if (!state_->send_waiters.empty() || !state_->has_room()) {
            return std::unexpected(SendError{SendError::Reason::Full});
        }
        state_->queue.push_back(std::move(value));
        return {};
    }

    // Free slots now: capacity minus the items queued.
    std::size_t capacity() const {
        std::lock_guard lock(state_->mutex);
        return state_->capacity - state_->queue.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using Counted = quorel_async::detail::CountedSender<detail::State<T>>;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : Counted(std::move(state)) {}
    using Counted::state_;
};

// Used by one task alone, so on one thread (a session runs on a
// current-thread runtime); no operation waits for a producer.
template <class T>
class Receiver {
public:
    using Item = std::expected<std::optional<T>, DisconnectedError>;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver dropped(std::move(*this));
        state_ = std::move(other.state_);
        peeked_ = std::move(other.peeked_);
        owner_ = other.owner_;
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->fail_senders();
            dropped.swap(state_->queue);
        }
        // Items are released outside the lock: a frame's last reference may
        // free a pool buffer, which takes locks of its own.
    }

    // The peeked item, else the next one off the queue.
    Item try_recv() {
        owner_.check();
        if (peeked_) {
            return std::exchange(peeked_, std::nullopt);
        }
        return take();
    }

    // A copy of the head item, which stays for the next `peek` or `try_recv`.
    Item peek() {
        owner_.check();
        auto item = TRY(head());
        return item ? std::optional<T>(*item) : std::nullopt;
    }

    // Queued items, plus one when an item is peeked.
    std::size_t len() const {
        owner_.check();
        std::lock_guard lock(state_->mutex);
        return state_->queue.size() + (peeked_ ? 1 : 0);
    }

    // Whether the newest item (queued last, or the peeked one when none is
    // queued) satisfies `predicate`; false for an empty lane.
    template <class Predicate>
    bool newest_matches(Predicate&& predicate) const {
        owner_.check();
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            return predicate(state_->queue.back());
        }
        return peeked_ && predicate(*peeked_);
    }

    // Everything available now, the peeked item first. On disconnection the
    // items collected are dropped and only the error is returned.
    std::expected<std::vector<T>, DisconnectedError> drain() {
        std::vector<T> items;
        for (;;) {
            Item next = try_recv();
            if (!next) {
                return std::unexpected(next.error());
            }
            if (!*next) {
                return items;
            }
            items.push_back(std::move(**next));
        }
    }

    // Drops head items of other seeks, up to an empty queue or to an item of
    // `seek_id`, which stays peeked.
    std::expected<void, DisconnectedError> discard_until(std::uint32_t seek_id) requires requires(const T& item) {
        item.seek_id();
    }
    {
        owner_.check();
        for (;;) {
            auto item = TRY(head());
            if (item == nullptr || item->seek_id() == seek_id) {
                return {};
            }
            peeked_.reset();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    // The head item, moved into the peek slot; null when none is queued.
    std::expected<const T*, DisconnectedError> head() {
        if (!peeked_) {
            Item next = take();
            if (!next) {
                return std::unexpected(next.error());
            }
            if (!*next) {
                return nullptr;
            }
            peeked_ = std::move(*next);
        }
        return &*peeked_;
    }

    Item take() {
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) {
                if (state_->senders == 0) {
                    return std::unexpected(DisconnectedError{});
                }
                return std::optional<T>();
            }
            item.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            state_->serve_senders();
        }
        return item;
    }

    std::shared_ptr<detail::State<T>> state_;
    std::optional<T> peeked_;
    quorel_async::OwnerCheck owner_{"quorel_playback::channel::Receiver"};
};

// A capacity of zero is a programming error (fatal).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    quorel_async::detail::require_capacity(capacity, "sample");
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorel_playback::channel
