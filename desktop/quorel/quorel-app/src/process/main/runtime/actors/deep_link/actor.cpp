/*
 * Turns the text of a deep link into a command and sends it on, refusing a sign-in link that no
 * opened sign-in page accounts for. spawn creates the request channel and starts run, a single
 * loop that takes one request at a time, so its sign-in state needs no lock. A request either
 * notes that the sign-in page was opened or carries a link for parse_deep_link. The notice has to
 * arrive before the link that relies on it. A link that fails is logged and the loop goes on.
 */
#include "quorel/process/main/runtime/actors/deep_link/actor.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "quorel/process/main/runtime/actors/deep_link/url.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::deep_link {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

using Failed = std::unexpected<std::string>;

// The second path segment of a link whose first one is "authorize",
// exactly as the normalised path holds it: percent escapes stay.
std::expected<std::string, std::string> account_authorize_token(const Url& url) {
    if (url.path.size() < 2) {
        return Failed("Missing token in account authorize deep link: " + url.redacted());
    }
    return url.path[1];
}

// When this program last opened the sign-in page and no sign-in link has
// used that opening yet.
class SignInWindow {
public:
    explicit SignInWindow(Now now) : now_(std::move(now)) {}

    void open() { opened_ = now_(); }

    // True once per opening, within the window.
    bool take() {
        // The opening is cleared before its age is checked, so a link that comes too late uses it
        // up as well.
        const auto opened = std::exchange(opened_, std::nullopt);
        return opened && now_() - *opened <= kSignInWindow;
    }

private:
    Now now_;
    std::optional<quorel_async::Clock::time_point> opened_;
};

boost::asio::awaitable<void> run(quorel_async::mpsc::Receiver<DeepLinkActorRequest> requests, CommandSender commands,
                                 Now now) {
    SignInWindow sign_in(std::move(now));
    for (;;) {
        auto request = co_await requests.recv();
        // An empty result is taken as the end of the channel and is the loop's one way out.
        if (!request) {
            co_return;
        }
        if (std::holds_alternative<request::ExpectSignIn>(*request)) {
            sign_in.open();
            continue;
        }
        auto command = parse_deep_link(std::move(std::get<request::Open>(*request).url));
        if (!command) {
            quorel_log::error(kDeepLinkTarget, "Failed to handle deep link request: {}", command.error());
            continue;
        }
        // Checked after parsing, so a malformed link does not use up the opening that a good one
        // may still need.
        if (command->kind.holds<CommandKind::RequestAccountAuthorize>() && !sign_in.take()) {
            quorel_log::error(kDeepLinkTarget, "Failed to handle deep link request: No sign-in in progress");
            continue;
        }
        GenericCommand outgoing = std::move(*command);
        auto sent = co_await commands.send(std::move(outgoing));
        if (!sent) {
            quorel_log::error(kDeepLinkTarget, "Failed to handle deep link request: {}", sent.error().message());
        }
    }
}

}  // namespace

std::expected<GenericCommand, std::string> parse_deep_link(std::string link) {
    auto url = parse_url(link);
    if (!url) {
        return Failed(std::move(url.error()));
    }
    if ((url->scheme != "quorel" && url->scheme != "quorel-dev") || url->host != "account") {
        return Failed("Invalid deep link URL: " + url->redacted());
    }
    if (url->path.empty()) {
        return Failed("Invalid account deep link URL: " + url->redacted());
    }
    if (url->path.front() != "authorize") {
        return Failed("Invalid deep link URL: " + url->redacted());
    }
    auto token = account_authorize_token(*url);
    if (!token) {
        return Failed(std::move(token.error()));
    }
    GenericCommand command;
    command.kind = CommandKind{CommandKind::RequestAccountAuthorize{std::move(*token)}};
    return command;
}

DeepLinkActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands, Now now) {
    // SignInWindow calls the clock without testing it, so an empty one has to be replaced here.
    if (!now) {
        now = [] { return quorel_async::Clock::now(); };
    }
    auto [sender, receiver] = quorel_async::mpsc::channel<DeepLinkActorRequest>(kRequestCapacity);
    // run takes its arguments by value: they live in the coroutine's frame and outlast this call.
    quorel_async::spawn(executor, run(std::move(receiver), std::move(commands), std::move(now)));
    return DeepLinkActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::deep_link

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::deep_link::DeepLinkActorRequest);
