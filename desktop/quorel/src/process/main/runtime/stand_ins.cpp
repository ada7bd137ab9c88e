#include "process/main/runtime/stand_ins.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "process/main/runtime/actors/stand_in.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel::process::main::runtime::stand_ins {
namespace {

namespace stand_in = actors::stand_in;

boost::asio::awaitable<void> follow_external(ipc::IpcManager manager) {
    auto messages = co_await manager.subscribe_external();
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            if (message.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                co_return;
            }
            continue;
        }
        const auto& value = **message;
        if (const auto* open = value.get_if<quorel_store::IpcExternalMessage::RequestOpenProject>()) {
            stand_in::record("external_command", "open_project",
                             stand_in::Fields().text("project_path", open->project_path.text).finish());
        } else if (const auto* link = value.get_if<quorel_store::IpcExternalMessage::RequestOpenDeepLink>()) {
            stand_in::record("external_command", "open_deep_link",
                             stand_in::Fields().text("deep_link", link->deep_link).finish());
        }
    }
}

}  // namespace

StandInSender spawn(const quorel_async::Executor& executor, std::string_view actor, std::size_t capacity) {
    auto [sender, receiver] = quorel_async::mpsc::channel<Request>(capacity);
    // The loop keeps no sender of its own: it ends when the runtime's and the
    // users' senders are gone, as the real actors do.
    // The call's name is a view: the loop shows it before it asks for the
    // next call, so the lambda keeps the last name.
    stand_in::Next next = [receiver = std::move(receiver),
                           name = std::string()]() mutable -> boost::asio::awaitable<std::optional<stand_in::Call>> {
        auto request = co_await receiver.recv();
        if (!request) {
            co_return std::nullopt;
        }
        name = std::move(request->name);
        co_return stand_in::Call{name, std::move(request->fields), {}};
    };
    stand_in::spawn(executor, actor, std::move(next));
    return sender;
}

void spawn_without_queue(std::string_view actor) { stand_in::record(actor, "start"); }

void spawn_external_command(const quorel_async::Executor& executor, ipc::IpcManager manager) {
    quorel_async::spawn(executor, follow_external(std::move(manager)));
}

}  // namespace quorel::process::main::runtime::stand_ins
