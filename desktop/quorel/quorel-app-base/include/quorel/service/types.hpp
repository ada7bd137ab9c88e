#pragma once

// What a service handler works with inside a service process: its typed
// main messages from the main process, a way to send its own, and a token
// cancelled when the main process asks it to end. The context stands
// between the handler and the IPC client; the handler never touches the
// socket.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorel/ipc/client.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/exit_codes.hpp"

namespace quorel::service::types {

inline constexpr std::string_view kServiceTarget = "quorel::process::service";
inline constexpr std::size_t kContextCapacity = 32;

// How long the termination waits for a handler to take the messages sent
// before `Exit`: one that takes none still ends.
inline constexpr std::chrono::seconds kDeliveryLimit{1};

// The main process's messages that the handler has not taken yet, shared by
// the incoming loop and the context: `Exit`, or the end of the connection,
// reaches the handler as its termination only once it has taken every
// message sent before, whichever of the two it looks at first.
struct Delivery {
    std::mutex mutex;
    std::size_t queued = 0;
    bool ending = false;
    quorel_async::CancellationToken drained;

    void queue() {
        std::lock_guard lock(mutex);
        ++queued;
    }
    void taken() {
        std::lock_guard lock(mutex);
        if (--queued == 0 && ending) {
            drained.cancel();
        }
    }
    // True when something is still to be taken.
    bool end() {
        std::lock_guard lock(mutex);
        ending = true;
        return queued != 0;
    }
};

// A receive of the context's messages that counts what it takes.
template <class T>
class TakenRecvOp : public quorel_async::mpsc::detail::RecvOp<T> {
    using Base = quorel_async::mpsc::detail::RecvOp<T>;

public:
    TakenRecvOp(Base op, std::shared_ptr<Delivery> delivery) : Base(std::move(op)), delivery_(std::move(delivery)) {}

    std::optional<T> result() && {
        std::optional<T> value = std::move(static_cast<Base&>(*this)).result();
        if (value && delivery_) {
            delivery_->taken();
        }
        return value;
    }

private:
    std::shared_ptr<Delivery> delivery_;
};

template <class Main, class Service>
class ServiceContext {
public:
    ServiceContext(const ipc::IpcClient& client, quorel_async::mpsc::Receiver<Main> incoming,
                   quorel_async::CancellationToken termination, std::shared_ptr<Delivery> delivery = nullptr)
        : client_(&client),
          incoming_(std::move(incoming)),
          termination_(std::move(termination)),
          delivery_(std::move(delivery)) {}

    // Queues one message for the main process; returns once it is queued.
    boost::asio::awaitable<std::expected<void, std::string>> send(Service message) const {
        auto tree = quorel_store::to_message_tree(message);
        if (!tree) {
            co_return std::unexpected(std::move(tree.error()));
        }
        quorel_store::ServiceIpcMessage payload{quorel_store::ServiceIpcMessage::Payload{std::move(*tree)}};
        auto sent = co_await client_->send(std::move(payload));
        co_return sent;
    }

    // The next main message; nothing once the main process has gone or
    // asked the service to end and every queued message was taken.
    boost::asio::awaitable<std::optional<Main>> recv() {
        std::optional<Main> message = co_await incoming_.recv();
        if (message && delivery_) {
            delivery_->taken();
        }
        co_return message;
    }
    TakenRecvOp<Main> recv_op() { return TakenRecvOp<Main>(incoming_.recv_op(), delivery_); }

    // Cancelled when the main process sends `Exit`.
    const quorel_async::CancellationToken& termination() const { return termination_; }
    const ipc::IpcClient& client() const { return *client_; }

private:
    const ipc::IpcClient* client_;
    quorel_async::mpsc::Receiver<Main> incoming_;
    quorel_async::CancellationToken termination_;
    std::shared_ptr<Delivery> delivery_;
};

// Cancels the termination once the handler has taken what came before it
// (with a `delivery` to follow; at once without one).
inline boost::asio::awaitable<void> terminate_after_delivery(const std::shared_ptr<Delivery>& delivery,
                                                             quorel_async::CancellationToken& termination) {
    if (delivery && delivery->end()) {
        (void)co_await quorel_async::select(delivery->drained.cancelled_op(), quorel_async::sleep_op(kDeliveryLimit));
    }
    termination.cancel();
}

// Turns the main process's envelopes into the handler's typed messages, in
// arrival order; `Exit` cancels the termination token, behind the messages
// sent before it when `delivery` counts what the handler takes.
template <class Main>
boost::asio::awaitable<void> incoming_loop(ipc::IpcClient::Incoming envelopes, quorel_async::mpsc::Sender<Main> incoming,
                                           quorel_async::CancellationToken termination,
                                           std::shared_ptr<Delivery> delivery = nullptr) {
    using quorel_store::MainIpcMessage;
    for (;;) {
        auto envelope = co_await envelopes.recv();
        if (!envelope) {
            quorel_log::error(kServiceTarget, "Incoming IPC channel closed");
            // The main process is gone and no `Exit` will come: a handler that
            // waits only for its termination would otherwise outlive it. The
            // messages go first: the handler sees their end after them.
            { auto closed = std::move(incoming); }
            co_await terminate_after_delivery(delivery, termination);
            co_return;
        }
        if (auto* payload = std::get_if<MainIpcMessage::Payload>(&envelope->value)) {
            auto message = quorel_store::from_json_tree<Main>(payload->content);
            if (!message) {
                quorel_log::error(kServiceTarget, "Failed to deserialize incoming message: {}", message.error().to_string());
                continue;
            }
            Main typed = std::move(*message);
            if (delivery) {
                delivery->queue();
            }
            auto forwarded = co_await incoming.send(std::move(typed));
            if (!forwarded) {
                quorel_log::error(kServiceTarget, "Failed to forward incoming message: SendError {{ .. }}");
                co_return;
            }
        } else if (std::holds_alternative<MainIpcMessage::Exit>(envelope->value)) {
            quorel_log::debug(kServiceTarget, "Received exit message, sending termination signal to handler...");
            { auto closed = std::move(incoming); }
            co_await terminate_after_delivery(delivery, termination);
            co_return;
        } else {
            quorel_log::warn(kServiceTarget, "Unexpected message: {}", quorel_store::display_name(*envelope));
        }
    }
}

// Converts the arguments, starts the incoming loop, reports `Ready` and runs
// `handler(args, context)` to its end.
template <class Args, class Main, class Service, class Handler>
boost::asio::awaitable<std::expected<void, std::string>> start_handler(std::string name, const ipc::IpcClient& client,
                                                                       ipc::IpcClient::Incoming envelopes,
                                                                       quorel_json::JsonValue args_value,
                                                                       Handler handler) {
    if (quorel_log::level_enabled(quorel_log::Level::Debug)) {
        std::string shown;
        quorel_json::write_text(shown, args_value);
        quorel_log::debug(kServiceTarget, "Running service handler for {} with args: {}", name, shown);
    }
    auto args = quorel_store::from_json_tree<Args>(args_value);
    if (!args) {
        co_return std::unexpected(std::string(kArgumentsRefused) + args.error().to_string());
    }
    quorel_async::CancellationToken termination;
    auto [sender, receiver] = quorel_async::mpsc::channel<Main>(kContextCapacity);
    auto delivery = std::make_shared<Delivery>();
    quorel_async::spawn(co_await boost::asio::this_coro::executor,
                        incoming_loop<Main>(std::move(envelopes), std::move(sender), termination, delivery));
    quorel_store::ServiceIpcMessage ready{quorel_store::ServiceIpcMessage::Ready{}};
    CO_TRY(co_await client.send(std::move(ready)));
    ServiceContext<Main, Service> context(client, std::move(receiver), std::move(termination), std::move(delivery));
    Args typed_args = std::move(*args);
    auto result = co_await handler(std::move(typed_args), std::move(context));
    co_return result;
}

// The context of a service by its definition (service/definitions.hpp).
template <class Definition>
using ContextOf = ServiceContext<typename Definition::Main, typename Definition::Service>;

using HandlerResult = boost::asio::awaitable<std::expected<void, std::string>>;

// A service's start as the runner calls it, once `Args` has arrived. Each
// service defines one in its own source, where its types are complete:
//
//     HandlerResult start(std::string name, const ipc::IpcClient& client,
//                         ipc::IpcClient::Incoming envelopes, quorel_json::JsonValue args) {
//         return start_handler<Args, Main, Service>(std::move(name), client, std::move(envelopes),
//                                                   std::move(args), handler);
//     }
//
// with `HandlerResult handler(Args, ServiceContext<Main, Service>)`, and adds
// one line for its name to `quorel::process::service::find_handler`.
using HandlerStart = HandlerResult (*)(std::string name, const ipc::IpcClient& client,
                                       ipc::IpcClient::Incoming envelopes, quorel_json::JsonValue args);

}  // namespace quorel::service::types
