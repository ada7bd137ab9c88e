#pragma once

// A service handle typed by the service's definition, for its owner: the
// arguments and the main messages go in as the service's own types and its
// messages come out as them. A definition (see service/definitions.hpp) is
//
//     struct TaskWorkerService {
//         static constexpr std::string_view kName = "task_worker";  // after --service
//         using Args = quorel_store::TaskWorkerArgs;
//         using Main = quorel_task::TaskWorkerMainMessage;        // main process -> service
//         using Service = quorel_task::TaskWorkerServiceMessage;  // service -> main process
//     };
//
// whose three types have JSON forms (`write_json`, `read_json`). In use:
//
//     auto handle = co_await TypedServiceHandle<TaskWorkerService>::spawn(manager, TaskWorkerArgs{});
//     auto messages = co_await handle->take_receiver();   // mpsc::Receiver<Service>, once
//     co_await handle->send(message);                      // waits for room, fails once the service ended
//     auto status = co_await handle->state();              // Starting, Ready, Exited{success, requested}
//     co_await handle->terminate(std::chrono::seconds(2)); // Exit, then a kill at the time-out
//
// The receiver ends once the service has ended and its final status is
// recorded. A payload that is not one of the service's messages is logged
// and dropped by the pump. Dropping the handle terminates the service with
// a 3 s time-out in the background.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/select.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel/service/handle.hpp"

namespace quorel::service::handle {

// The pump's end of the owner's queue: each payload is converted to `T`
// once, then queued.
template <class T>
class TypedIncoming final : public IncomingQueue {
public:
    explicit TypedIncoming(quorel_async::mpsc::Sender<T> sender) : sender_(std::move(sender)) {}

    boost::asio::awaitable<Forwarded> forward(quorel_json::JsonValue payload,
                                              const quorel_async::CancellationToken& cancel) override {
        auto message = quorel_store::from_json_tree<T>(payload);
        if (!message) {
            co_return Forwarded{Outcome::Invalid, message.error().to_string()};
        }
        auto sent = co_await quorel_async::select(cancel.cancelled_op(), sender_.send_op(std::move(*message)));
        if (sent.index() == 0) {
            co_return Forwarded{Outcome::Cancelled, {}};
        }
        co_return Forwarded{std::get<1>(sent) ? Outcome::Queued : Outcome::Closed, {}};
    }

private:
    quorel_async::mpsc::Sender<T> sender_;
};

template <class Definition>
class TypedServiceHandle {
public:
    using Args = typename Definition::Args;
    using Main = typename Definition::Main;
    using Service = typename Definition::Service;

    // Starts the service's process with `args` as its first frame. Nothing
    // is started when the arguments have no JSON form.
    static boost::asio::awaitable<std::expected<TypedServiceHandle, std::string>> spawn(const ipc::IpcManager& manager,
                                                                                        const Args& args,
                                                                                        SpawnOptions options = {}) {
        // Converted before the coroutine starts, so that `args` may be a
        // temporary of the caller's expression.
        return spawn_tree(manager, quorel_store::to_message_tree(args), std::move(options));
    }

    // Queues one main message; a message without a JSON form is refused
    // here and the service keeps running.
    boost::asio::awaitable<std::expected<void, std::string>> send(const Main& message) const {
        return send_tree(quorel_store::to_message_tree(message));
    }

    boost::asio::awaitable<std::expected<quorel_async::mpsc::Receiver<Service>, std::string>> take_receiver() const {
        return handle_.take_receiver_as<Service>();
    }
    boost::asio::awaitable<ServiceStatus> state() const { return handle_.state(); }
    boost::asio::awaitable<void> terminate(std::chrono::milliseconds timeout) const { return handle_.terminate(timeout); }

    pid_t pid() const { return handle_.pid(); }
    std::uint32_t channel_id() const { return handle_.channel_id(); }
    const ServiceHandle& untyped() const { return handle_; }

private:
    explicit TypedServiceHandle(ServiceHandle handle) : handle_(std::move(handle)) {}

    static boost::asio::awaitable<std::expected<TypedServiceHandle, std::string>> spawn_tree(
        const ipc::IpcManager& manager, std::expected<quorel_json::JsonValue, std::string> tree, SpawnOptions options) {
        if (!tree) {
            co_return std::unexpected(std::move(tree.error()));
        }
        auto [sender, receiver] = quorel_async::mpsc::channel<Service>(kHandleCapacity);
        Incoming incoming{std::make_unique<TypedIncoming<Service>>(std::move(sender)),
                          std::make_shared<quorel_async::mpsc::Receiver<Service>>(std::move(receiver)),
                          &typeid(quorel_async::mpsc::Receiver<Service>)};
        auto handle = co_await ServiceHandle::spawn_with(manager, std::string(Definition::kName), std::move(*tree),
                                                         std::move(incoming), std::move(options));
        if (!handle) {
            co_return std::unexpected(std::move(handle.error()));
        }
        co_return TypedServiceHandle(std::move(*handle));
    }

    boost::asio::awaitable<std::expected<void, std::string>> send_tree(
        std::expected<quorel_json::JsonValue, std::string> tree) const {
        if (!tree) {
            co_return std::unexpected(handle_.describe("failed to serialize outgoing message: " + tree.error()));
        }
        co_return co_await handle_.send(std::move(*tree));
    }

    ServiceHandle handle_;
};

}  // namespace quorel::service::handle
