#include "process/main/runtime/stand_ins.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/stand_in.hpp"

namespace quorel::process::main::runtime::stand_ins {
namespace stand_in = actors::stand_in;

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

}  // namespace quorel::process::main::runtime::stand_ins
