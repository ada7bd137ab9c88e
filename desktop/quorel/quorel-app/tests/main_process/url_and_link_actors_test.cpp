// The deep-link and external-command actors: the link grammar in both
// schemes, the URL normalisation it reports, the sign-in window (ten
// minutes, once) on a clock of the test's own, links cut in log lines, the
// external messages of second instances and their lag; then both actors
// through quorel-actor-sim.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/deep_link/actor.hpp"
#include "quorel/process/main/runtime/actors/deep_link/url.hpp"
#include "quorel/process/main/runtime/actors/external_command/actor.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "run_process.hpp"

namespace {

namespace deep_link = quorel::process::main::runtime::actors::deep_link;
namespace external_command = quorel::process::main::runtime::actors::external_command;
namespace window = quorel::process::main::runtime::actors::window;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using namespace std::chrono_literals;

// The token of an authorize command, or the error's message.
std::string outcome(const std::string& link) {
    auto command = deep_link::parse_deep_link(link);
    if (!command) {
        return "error " + command.error();
    }
    const auto* authorize = command->kind.get_if<CommandKind::RequestAccountAuthorize>();
    if (authorize == nullptr || command->scope || command->transaction || command->interaction ||
        command->source_window) {
        return "unexpected command";
    }
    return "token " + authorize->token;
}

TEST(DeepLinkGrammar, SignInLinksGiveTheirTokenAndEveryOtherLinkItsError) {
    struct Case {
        std::string link;
        std::string expected;
    };
    const std::vector<Case> per_scheme = {
        {"://account/authorize/abc123", "token abc123"},
        {"://account/authorize/abc/more/segments?q=1#f", "token abc"},
        {"://account/authorize/t?x", "token t"},
        {"://account/authorize/", "token "},
        {"://account/authorize/a%2Fb%20c", "token a%2Fb%20c"},
        {"://account/authorize/a b", "token a%20b"},
        {"://account/authorize/\xC3\xA9{x}^", "token %C3%A9%7Bx%7D%5E"},
        {"://account/authorize/./x/../y", "token y"},
        {"://user:pw@account:8080/authorize/t", "token t"},
        {"://account/authorize", "error Missing token in account authorize deep link: {s}://account/authorize"},
        {"://account", "error Invalid account deep link URL: {s}://account"},
        {"://account?token=x", "error Invalid account deep link URL: {s}://account/<redacted>"},
        {"://account/", "error Invalid deep link URL: {s}://account/"},
        {"://account/login/secret", "error Invalid deep link URL: {s}://account/login/<redacted>"},
        {"://ACCOUNT/authorize/secret", "error Invalid deep link URL: {s}://<redacted>/authorize/<redacted>"},
        {"://other/authorize/secret", "error Invalid deep link URL: {s}://<redacted>/authorize/<redacted>"},
        {"://user:SECRET@account/x", "error Invalid deep link URL: {s}://<redacted>@account/x"},
        {"://SECRET@other.example:81", "error Invalid deep link URL: {s}://<redacted>@<redacted>:81"},
        {":account/authorize/secret", "error Invalid deep link URL: {s}:account/<redacted>"},
        {":/account/authorize/secret", "error Invalid deep link URL: {s}:/account/<redacted>"},
        {":///authorize/secret", "error Invalid deep link URL: {s}:///authorize/<redacted>"},
        {"://user@/authorize/x", "error empty host"},
        {"://account:99999/authorize/x", "error invalid port number"},
        {"://acc<ount/authorize/x", "error invalid domain character"},
    };
    for (const std::string scheme : {"quorel", "quorel-dev"}) {
        for (const Case& c : per_scheme) {
            std::string expected = c.expected;
            if (const auto at = expected.find("{s}"); at != std::string::npos) {
                expected.replace(at, 3, scheme);
            }
            SCOPED_TRACE(scheme + c.link);
            EXPECT_EQ(outcome(scheme + c.link), expected);
        }
    }
    // The scheme is lowered before it is compared.
    EXPECT_EQ(outcome(" QUOREL-Dev://account/authorize/tok\t \n"), "token tok");
    for (const Case& c : {
             Case{"https://account/authorize/secret",
                  "error Invalid deep link URL: https://account/authorize/<redacted>"},
             Case{"quorelx://account/authorize/t",
                  "error Invalid deep link URL: quorelx://account/authorize/<redacted>"},
             Case{"account/authorize/t", "error relative URL without a base"},
             Case{"/authorize/t", "error relative URL without a base"},
             Case{"", "error relative URL without a base"},
             Case{"1quorel://account/authorize/t", "error relative URL without a base"},
         }) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(outcome(c.link), c.expected);
    }
}

TEST(DeepLinkGrammar, UrlsAreNormalisedAsTheStandardDoesForOtherSchemes) {
    struct Case {
        std::string input;
        std::string serialized;
    };
    for (const Case& c : {
             Case{"QuoRel://Account/A/B", "quorel://Account/A/B"},
             Case{"quorel://account:0080/x", "quorel://account:80/x"},
             Case{"quorel://account:/x", "quorel://account/x"},
             Case{"quorel://u@ser:p:w@host/", "quorel://u%40ser:p%3Aw@host/"},
             Case{"quorel://host/a/%2e%2E/b/./c/..", "quorel://host/b/"},
             Case{"quorel://host/\"<>`#frag ment\"", "quorel://host/%22%3C%3E%60#frag%20ment%22"},
             Case{"quorel://host/p?q \"#<>", "quorel://host/p?q%20%22#%3C%3E"},
             Case{"quorel:op aque/\x01path", "quorel:op aque/%01path"},
             Case{"quorel:/.//x", "quorel:/.//x"},
             Case{"quorel://h\x7Fst/", "quorel://h%7Fst/"},
             Case{"quorel://[::1]:5/x", "quorel://[::1]:5/x"},
             Case{"quorel://", "quorel://"},
         }) {
        SCOPED_TRACE(c.input);
        auto url = deep_link::parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), c.serialized);
    }
}

// A clock the test moves by hand.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
    quorel_async::Clock::time_point start = quorel_async::Clock::now();

    deep_link::Now now() const {
        return [seconds = seconds, start = start] { return start + std::chrono::seconds(seconds->load()); };
    }
    void advance(std::chrono::seconds by) { *seconds += by.count(); }
};

std::vector<std::string> actor_messages(std::string_view target) {
    std::vector<std::string> messages;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.target == target) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

boost::asio::awaitable<std::optional<GenericCommand>> next_command(
    quorel::process::main::runtime::actors::CommandReceiver& commands) {
    auto event = co_await quorel_async::select(commands.recv_op(), quorel_async::sleep_op(10s));
    if (event.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(event));
}

TEST(DeepLinkActor, ASignInLinkIsForwardedOnceWithinTenMinutesOfOpeningTheSignInPage) {
    quorel_log::testing::captured_log().take();
    auto rt = quorel_async::Runtime::multi_thread("deep-link-test", 2);
    auto [sender, commands] = quorel_async::mpsc::channel<GenericCommand>(16);
    TestClock clock;
    auto actor = deep_link::spawn(rt.executor(), sender, clock.now());
    auto open = [&](std::string link) { EXPECT_TRUE(rt.block_on(actor.open(std::move(link))).has_value()); };
    auto expect_sign_in = [&] { EXPECT_TRUE(rt.block_on(actor.expect_sign_in()).has_value()); };
    // Every failure is logged: once `count` lines are there, every request
    // before the last failing one is handled, and the clock may move.
    std::vector<std::string> logged;
    auto wait_logged = [&](std::size_t count) {
        for (int i = 0; i < 500 && logged.size() < count; ++i) {
            std::this_thread::sleep_for(10ms);
            for (auto& message : actor_messages(deep_link::kDeepLinkTarget)) {
                logged.push_back(std::move(message));
            }
        }
        ASSERT_EQ(logged.size(), count);
    };

    open("quorel://account/authorize/no-expectation");
    expect_sign_in();
    open("quorel://account/authorize/first");
    open("quorel-dev://account/authorize/used-up");
    expect_sign_in();
    open("quorel://account/login/not-a-sign-in");
    open("quorel://account/authorize/after-a-bad-link");
    expect_sign_in();
    open("quorel://other/authorize/secret");
    wait_logged(4);
    clock.advance(600s);
    open("quorel://account/authorize/at-ten-minutes");
    expect_sign_in();
    open("quorel://other/authorize/secret");
    wait_logged(5);
    clock.advance(601s);
    open("quorel://account/authorize/too-late");
    // The late link used the expectation up as well.
    expect_sign_in();
    open("quorel://account/authorize/last");
    open("quorel://account/authorize/after-the-last");
    wait_logged(7);

    std::vector<std::string> tokens;
    while (auto command = commands.try_recv()) {
        tokens.push_back(command->kind.get_if<CommandKind::RequestAccountAuthorize>()->token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"first", "after-a-bad-link", "at-ten-minutes", "last"}));
    const std::string failed = "Failed to handle deep link request: ";
    const std::string none = failed + "No sign-in in progress";
    const std::string other = failed + "Invalid deep link URL: quorel://<redacted>/authorize/<redacted>";
    EXPECT_EQ(logged,
              (std::vector<std::string>{none, none, failed + "Invalid deep link URL: quorel://account/login/<redacted>",
                                        other, other, none, none}));
}

TEST(DeepLinkActor, AFailedSendIsLoggedAndTheActorEndsWithItsHandles) {
    quorel_log::testing::captured_log().take();
    auto rt = quorel_async::Runtime::multi_thread("deep-link-test", 2);
    auto channel = quorel_async::mpsc::channel<GenericCommand>(1);
    auto sender = std::move(channel.first);
    { auto dropped = std::move(channel.second); }
    {
        auto actor = deep_link::spawn(rt.executor(), sender, {});
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            EXPECT_TRUE((co_await actor.expect_sign_in()).has_value());
            std::string link = "quorel://account/authorize/t";
            EXPECT_TRUE((co_await actor.open(std::move(link))).has_value());
        }());
    }
    std::vector<std::string> messages;
    for (int i = 0; i < 100 && messages.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        messages = actor_messages(deep_link::kDeepLinkTarget);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Failed to handle deep link request: channel closed"}));
}

struct WindowStub {
    std::optional<quorel_async::mpsc::Receiver<window::WindowActorRequest>> requests;
    window::WindowActorHandle handle;
};

WindowStub window_stub() {
    auto [requests, received] = quorel_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    auto [events, unused] = quorel_async::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity);
    return WindowStub{std::move(received), window::WindowActorHandle(std::move(requests), std::move(events), {}, {})};
}

std::shared_ptr<const quorel_store::IpcExternalMessage> open_project(std::string path) {
    return std::make_shared<const quorel_store::IpcExternalMessage>(
        quorel_store::IpcExternalMessage::RequestOpenProject{{std::move(path)}});
}

TEST(ExternalCommandActor, MessagesBecomeCommandsEachFollowedByAnActivationAndALagIsLogged) {
    quorel_log::testing::captured_log().take();
    auto rt = quorel_async::Runtime::multi_thread("external-test", 2);
    auto [sender, receiver] = quorel_async::mpsc::channel<GenericCommand>(100);
    std::optional<quorel::process::main::runtime::actors::CommandReceiver> commands(std::move(receiver));
    auto stub = window_stub();
    // The manager's broadcast keeps 32 messages: 40 sent before the actor
    // reads lose the oldest 8.
    auto [publisher, messages] = quorel_async::broadcast::channel<quorel::ipc::ExternalMessage>(32);
    std::optional<quorel_async::broadcast::Sender<quorel::ipc::ExternalMessage>> published(std::move(publisher));
    for (int i = 0; i < 39; ++i) {
        ASSERT_TRUE(published->send(open_project("/p/" + std::to_string(i))).has_value());
    }
    ASSERT_TRUE(published
                    ->send(std::make_shared<const quorel_store::IpcExternalMessage>(
                        quorel_store::IpcExternalMessage::RequestOpenDeepLink{"QUOREL://account/authorize/x y"}))
                    .has_value());
    auto done = rt.spawn(external_command::run(std::move(messages), sender, stub.handle));
    std::vector<std::string> seen;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 32; ++i) {
            auto command = co_await next_command(*commands);
            if (!command) {
                ADD_FAILURE() << "no command " << i;
                co_return;
            }
            EXPECT_FALSE(command->scope || command->transaction || command->interaction || command->source_window);
            if (const auto* open = command->kind.get_if<CommandKind::RequestProjectOpen>()) {
                EXPECT_FALSE(open->template_.has_value());
                EXPECT_FALSE(open->create_if_not_exist);
                seen.push_back("open " + open->project_path);
            } else if (const auto* link = command->kind.get_if<CommandKind::RequestDeepLinkOpen>()) {
                seen.push_back("link " + link->url);
            }
            auto request = co_await stub.requests->recv();
            EXPECT_TRUE(request && std::holds_alternative<window::request::ActivateMainWindow>(*request));
        }
    }());
    ASSERT_EQ(seen.size(), 32U);
    EXPECT_EQ(seen.front(), "open /p/8");
    EXPECT_EQ(seen[30], "open /p/38");
    // Passed on unchanged: the deep-link actor reads it later.
    EXPECT_EQ(seen.back(), "link QUOREL://account/authorize/x y");
    EXPECT_EQ(actor_messages(external_command::kExternalCommandTarget),
              (std::vector<std::string>{"Lagged external command events: 8"}));

    // Without a command actor the window still comes forward; without a
    // window actor that is logged; a closed broadcast ends the actor.
    commands.reset();
    ASSERT_TRUE(published->send(open_project("/p/late")).has_value());
    auto request = rt.block_on(stub.requests->recv());
    EXPECT_TRUE(request && std::holds_alternative<window::request::ActivateMainWindow>(*request));
    stub.requests.reset();
    ASSERT_TRUE(published->send(open_project("/p/later")).has_value());
    published.reset();
    EXPECT_TRUE(done.blocking_join().has_value());
    EXPECT_EQ(actor_messages(external_command::kExternalCommandTarget),
              (std::vector<std::string>{"unable to forward external command: channel closed",
                                        "unable to forward external command: channel closed",
                                        "unable to activate main window: channel closed"}));
}

TEST(ExternalCommandActor, TheCommandGoesOutBeforeTheMainWindowIsActivated) {
    auto rt = quorel_async::Runtime::multi_thread("external-test", 2);
    auto [sender, commands] = quorel_async::mpsc::channel<GenericCommand>(1);
    auto stub = window_stub();
    auto [published, messages] = quorel_async::broadcast::channel<quorel::ipc::ExternalMessage>(32);
    // A full command channel holds the actor at its send.
    ASSERT_TRUE(sender.try_send(GenericCommand{}).has_value());
    ASSERT_TRUE(published.send(open_project("/p/held")).has_value());
    auto done = rt.spawn(external_command::run(std::move(messages), sender, stub.handle));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sender.has_waiting_senders() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sender.has_waiting_senders());
    EXPECT_FALSE(stub.requests->try_recv().has_value());
    ASSERT_TRUE(commands.try_recv().has_value());
    auto held = rt.block_on(next_command(commands));
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->kind.holds<CommandKind::RequestProjectOpen>());
    auto request = rt.block_on(stub.requests->recv());
    EXPECT_TRUE(request && std::holds_alternative<window::request::ActivateMainWindow>(*request));
    { auto closed = std::move(published); }
    EXPECT_TRUE(done.blocking_join().has_value());
}

TEST(ActorSimLinks, LinksAndSecondInstanceMessagesReachTheirActors) {
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {},
                                     quorel::testing::test_env(home.path()));
    for (const std::string line : {
             R"({"op":"deep_link","url":"quorel://account/authorize/early-7f3a"})",
             R"({"op":"expect_sign_in"})",
             R"({"op":"deep_link","url":"quorel-dev://account/authorize/tok-9b2c/more"})",
             R"({"op":"wait","seconds":1})",
             R"({"op":"external","message":{"RequestOpenProject":{"project_path":"/tmp/Other.qxprojbundle"}}})",
             R"({"op":"external","message":{"RequestOpenDeepLink":{"deep_link":"quorel://account/login/5ecret"}}})",
             R"({"op":"external","message":{"Open":{}}})",
             R"({"op":"wait","seconds":2})",
         }) {
        sim.write_input(line + "\n");
    }
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    // The tool prints a command when it applies it, and the window actor's
    // requests and the external messages' errors as they come: each list is
    // compared on its own.
    std::vector<std::string> commands;
    std::vector<std::string> others;
    for (const auto& line : quorel::testing::lines_of(sim.out())) {
        if (line.starts_with("command ")) {
            auto command = quorel_store::from_json_text<GenericCommand>(line.substr(8));
            ASSERT_TRUE(command.has_value()) << line;
            if (const auto* authorize = command->kind.get_if<CommandKind::RequestAccountAuthorize>()) {
                commands.push_back("authorize " + authorize->token);
            } else if (const auto* open = command->kind.get_if<CommandKind::RequestProjectOpen>()) {
                commands.push_back("open " + open->project_path + (open->create_if_not_exist ? " create" : ""));
            } else if (const auto* link = command->kind.get_if<CommandKind::RequestDeepLinkOpen>()) {
                commands.push_back("link " + link->url);
            }
        } else if (line.starts_with("window-actor ") || line.starts_with("error ")) {
            others.push_back(line);
        }
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"authorize tok-9b2c", "open /tmp/Other.qxprojbundle",
                                                  "link quorel://account/login/5ecret"}))
        << sim.out();
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{
                          "error unknown variant `Open`, expected `RequestOpenProject` or `RequestOpenDeepLink`",
                          "window-actor ActivateMainWindow",
                          "window-actor ActivateMainWindow",
                      }))
        << sim.out();
    const std::string& err = sim.err();
    EXPECT_NE(err.find("Failed to handle deep link request: No sign-in in progress"), std::string::npos) << err;
    EXPECT_EQ(err.find("7f3a"), std::string::npos) << err;
    EXPECT_EQ(err.find("9b2c"), std::string::npos) << err;
}

}  // namespace
