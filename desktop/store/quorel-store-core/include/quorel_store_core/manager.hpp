#pragma once

// The store manager: the one owner of the application state in the main
// process. It commits commands, undo steps and redo steps, and broadcasts
// every committed change as a `StoreUpdate`.
//
// Three asynchronous read-write locks are always taken in this order and
// released in reverse: the view, the map of histories, one project's history.
// The broadcast sends happen while they are held, so updates leave in commit
// order and a snapshot never shows a state whose records are not yet sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/rw_lock.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel_store_core/history.hpp"

namespace quorel_store_core {

// One committed change as followers receive it: the patch records of a
// commit in sequence order, or a project's new undo and redo counts.
struct StoreUpdate {
    std::variant<std::vector<quorel_store::GenericPatchRecord>, quorel_store::HistoryUpdate> value;

    const std::vector<quorel_store::GenericPatchRecord>* patch() const { return std::get_if<0>(&value); }
    const quorel_store::HistoryUpdate* history() const { return std::get_if<1>(&value); }
};

// `Patch([...])` or `History(HistoryUpdate { ... })`.
std::string debug_text(const StoreUpdate& update);

struct StoreError {
    std::string message;
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

using HistoryLock = quorel_async::RwLock<History>;
using Histories = std::unordered_map<std::string, std::shared_ptr<HistoryLock>>;

class StoreManager {
public:
    // The number of updates a receiver may fall behind before it loses the
    // oldest; the channel raises it to the next power of two (16384).
    static constexpr std::size_t kBroadcastCapacity = 10000;

    // The default `Root` at `patch_sequence` 0, no histories, no subscriber.
    static std::shared_ptr<StoreManager> create();

    // Receives the updates sent from now on: subscribe first, then take a
    // snapshot, and skip the records the snapshot already holds.
    quorel_async::broadcast::Receiver<StoreUpdate> subscribe() const;
    // How many subscriptions are open now.
    std::size_t subscriber_count() const { return sender_.receiver_count(); }

    // A copy of the view under its read lock.
    boost::asio::awaitable<quorel_store::StoreView> snapshot() const;

    // The authoritative view, for readers that take its read lock for the
    // time of a read instead of copying the state.
    const std::shared_ptr<quorel_async::RwLock<quorel_store::StoreView>>& view() const { return view_; }

    // Broadcast, or dropped when nobody listens; an empty list is not sent.
    void send_patches(std::vector<quorel_store::GenericPatchRecord> records) const;
    void send_history_update(const std::string& project_id, const History& history) const;

    // Reduces the command to patches, applies them, records the inverses as
    // an undo entry of the command's project when the command carries an
    // interaction, and broadcasts the history counts then the records. On an
    // error nothing is applied or sent.
    boost::asio::awaitable<std::expected<void, StoreError>> apply_command(quorel_store::GenericCommand command);

    // One undo or redo step of the project: a group of entries moves between
    // its stacks; the records go out first, then the counts. Nothing to undo
    // or redo is a success that sends nothing.
    boost::asio::awaitable<std::expected<void, StoreError>> undo(std::string project_id);
    boost::asio::awaitable<std::expected<void, StoreError>> redo(std::string project_id);

private:
    StoreManager();

    boost::asio::awaitable<std::expected<void, StoreError>> step(std::string project_id, bool undo);
    void send(StoreUpdate update) const;

    std::shared_ptr<quorel_async::RwLock<quorel_store::StoreView>> view_;
    std::shared_ptr<quorel_async::RwLock<Histories>> histories_;
    quorel_async::broadcast::Sender<StoreUpdate> sender_;
};

}  // namespace quorel_store_core

// Every subscriber receives store updates (the windows' forwarders, the
// actors that follow the store, their tests): the channel's code for them
// compiles once, with the manager, instead of in each of those units.
extern template struct quorel_async::broadcast::detail::State<quorel_store_core::StoreUpdate>;
extern template class quorel_async::broadcast::detail::RecvOp<quorel_store_core::StoreUpdate>;
extern template class quorel_async::detail::QueuedOp<
    quorel_async::broadcast::detail::RecvOp<quorel_store_core::StoreUpdate>>;
extern template class quorel_async::broadcast::Sender<quorel_store_core::StoreUpdate>;
extern template class quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate>;
extern template std::pair<quorel_async::broadcast::Sender<quorel_store_core::StoreUpdate>,
                          quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate>>
quorel_async::broadcast::channel<quorel_store_core::StoreUpdate>(std::size_t capacity);
