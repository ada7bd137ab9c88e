/*
 * Carries out requests to open pages, folders, files and the developer tools, and requests about
 * the account, by calling the launcher or awaiting an actor handle. start_desktop_handler picks a
 * coroutine by the command's kind and hands it to spawn_effect_handler. Its true therefore means
 * that a handler was started, not that it succeeded. The outcome comes later, as the HandlerResult
 * of the coroutine.
 */
#include "process/main/runtime/actors/command/desktop_handlers.hpp"

#include <filesystem>
#include <utility>

#include "quorel/api/client.hpp"
#include "quorel/process/main/runtime/actors/launcher.hpp"
#include "quorel_store/commands.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

// Keeps just the error of a send. Success becomes an empty result, so the actor handlers below end
// in the same type as the launcher ones.
HandlerResult forwarded_or_error(const SendResult& sent) {
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return {};
}

}  // namespace

// Takes the string by value, as the handlers below do: an awaitable's body starts only when it is
// awaited or spawned, so a reference into the command could dangle by then.
boost::asio::awaitable<HandlerResult> handle_request_open_url(std::string url) {
    co_return co_await launcher::open_url(std::move(url));
}

boost::asio::awaitable<HandlerResult> handle_request_open_folder(std::string path) {
    co_return co_await launcher::open_folder(std::filesystem::path(std::move(path)));
}

boost::asio::awaitable<HandlerResult> handle_request_open_file_in_folder(std::string path) {
    co_return co_await launcher::open_file_in_folder(std::move(path));
}

boost::asio::awaitable<HandlerResult> handle_request_open_devtools(window::WindowActorHandle window) {
    co_return forwarded_or_error(co_await window.open_devtools());
}

boost::asio::awaitable<HandlerResult> handle_request_account_open_login_url(deep_link::DeepLinkActorHandle deep_link,
                                                                            std::string login_url) {
    // An error here ends the handler, and the login page is not opened.
    CO_TRY(co_await deep_link.expect_sign_in());
    co_return co_await launcher::open_url(std::move(login_url));
}

boost::asio::awaitable<HandlerResult> handle_request_account_authorize(account::AccountActorHandle account,
                                                                       std::string token) {
    co_return forwarded_or_error(co_await account.authorize(std::move(token)));
}

boost::asio::awaitable<HandlerResult> handle_request_account_refresh_data(account::AccountActorHandle account) {
    co_return forwarded_or_error(co_await account.refresh_data());
}

boost::asio::awaitable<HandlerResult> handle_request_account_logout(account::AccountActorHandle account) {
    co_return forwarded_or_error(co_await account.logout());
}

bool start_desktop_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    using Kind = quorel_store::CommandKind;
    // The pointer looks into the command and is good only during this call. The handler gets its
    // own copy of the url.
    if (const auto* open = command.kind.get_if<Kind::RequestOpenUrl>()) {
        spawn_effect_handler(deps.executor, handle_request_open_url(open->url));
    } else if (const auto* folder = command.kind.get_if<Kind::RequestOpenFolder>()) {
        spawn_effect_handler(deps.executor, handle_request_open_folder(folder->path));
    } else if (const auto* file = command.kind.get_if<Kind::RequestOpenFileInFolder>()) {
        spawn_effect_handler(deps.executor, handle_request_open_file_in_folder(file->path));
    } else if (command.kind.holds<Kind::RequestOpenDevtools>()) {
        spawn_effect_handler(deps.executor, handle_request_open_devtools(deps.window));
    } else if (command.kind.holds<Kind::RequestAccountOpenLoginUrl>()) {
        // The address comes from the API client; the command itself carries none.
        spawn_effect_handler(deps.executor,
                             handle_request_account_open_login_url(deps.deep_link, quorel::api::client::sign_in_url()));
    } else if (const auto* authorize = command.kind.get_if<Kind::RequestAccountAuthorize>()) {
        spawn_effect_handler(deps.executor, handle_request_account_authorize(deps.account, authorize->token));
    } else if (command.kind.holds<Kind::RequestAccountRefreshData>()) {
        spawn_effect_handler(deps.executor, handle_request_account_refresh_data(deps.account));
    } else if (command.kind.holds<Kind::RequestAccountLogout>()) {
        spawn_effect_handler(deps.executor, handle_request_account_logout(deps.account));
    } else {
        // Nothing was spawned on this path, so the caller can go on to treat the command as not
        // taken.
        return false;
    }
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
