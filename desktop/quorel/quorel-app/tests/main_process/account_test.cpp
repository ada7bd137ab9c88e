// The web service client and the account actor against a small HTTP server
// of the test's own on 127.0.0.1: the session cookie rule, addresses, the
// time-outs, a redirect that must not carry the cookie, the follow-up
// refreshes on a test clock, and sign-in, refresh and sign-out through
// quorel-command-sim with the real actor, where no log line may hold the
// token or the session.

#include "quorel_store_persistence/account.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorel/api/client.hpp"
#include "quorel/process/main/runtime/actors/account/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_sqlite_manager/manager.hpp"
#include "main_process/fake_api.hpp"
#include "quorel_store/model_web_responses.hpp"
#include "run_process.hpp"

namespace quorel::testing {
namespace {

using namespace std::chrono_literals;
namespace api = quorel::api::client;
namespace account = quorel::process::main::runtime::actors::account;
namespace fs = std::filesystem;

// One route of a FakeApi script, as a member of its JSON object: the path and a list with a single
// answer. The body goes between quotes as it is, so it must already be escaped for JSON.
std::string user_route(int status, const std::string& body) {
    return R"("/protected/user/me":[{"status":)" + std::to_string(status) + R"(,"body":")" + body + R"("}])";
}
// The backslashes are part of the text: inside the script this is a JSON string, and the server's
// answer is the object without them.
const std::string kUser = R"({\"id\":\"user-7\",\"email\":\"ada@example.com\"})";
const std::string kLogin =
    R"("/auth/token-login":[{"status":200,"headers":[["Set-Cookie","quorel-login-session=sess-secret-1; Path=/; HttpOnly"]]}])";

// Points the client at `base` through the environment while it lives. The end removes the variable
// and does not restore an earlier value, so an inner ApiBase would also clear the outer one's
// address.
struct ApiBase {
    explicit ApiBase(const std::string& base) { ::setenv("QUOREL_API_BASE_URL", base.c_str(), 1); }
    ~ApiBase() { ::unsetenv("QUOREL_API_BASE_URL"); }
};

TEST(ApiClient, SessionIsTheCookieValueOfTheFirstSetCookieHeader) {
    struct Case {
        std::string value;
        std::optional<std::string> session;
    };
    // The name may stand anywhere in the header, and the value runs to the next ";", to a second
    // occurrence of the name, or to the end. An empty value is still a session, "", and differs
    // from a header without the cookie, which is an error.
    const Case cases[] = {
        {"quorel-login-session=abc; Path=/; HttpOnly", "abc"},
        {"quorel-login-session=; Max-Age=0", ""},
        {"other=1; Path=/", std::nullopt},
        {"other=1, quorel-login-session=xyz", "xyz"},
        {"quorel-login-session=abcquorel-login-session=def", "abc"},
        {"quorel-login-session=tail", "tail"},
    };
    for (const auto& c : cases) {
        auto session = api::session_from_set_cookie(c.value);
        if (c.session) {
            ASSERT_TRUE(session.has_value()) << c.value;
            EXPECT_EQ(*session, *c.session) << c.value;
        } else {
            ASSERT_FALSE(session.has_value()) << c.value;
            EXPECT_EQ(session.error(), "No session cookie found");
        }
    }

    // Only the first header counts, even when a later one holds the session.
    FakeApi server(
        R"({"/auth/token-login":[{"status":200,"headers":[["Set-Cookie","theme=dark"],["Set-Cookie","quorel-login-session=late"]]}]})");
    ApiBase base(server.base());
    api::ApiClient client(std::nullopt);
    auto login = client.token_login("t");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), "No session cookie found");
    EXPECT_FALSE(client.session().has_value());
}

TEST(ApiClient, AddressesJoinBaseAndPathAsTheyAre) {
    using quorel_execution_scope::ExecutionScope;
    // The redirect address is percent-encoded as a whole, so its own "?" and "=" become %3F and
    // %3D and stay inside the parameter. Only the Dev address carries env=dev.
    EXPECT_EQ(api::sign_in_url("https://acc.example", ExecutionScope::Prod),
              "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop");
    EXPECT_EQ(api::sign_in_url("https://acc.example", ExecutionScope::Dev),
              "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop%3Fenv%3Ddev");

    {
        // An empty variable counts as set: no default address takes its place, and the request
        // fails.
        ApiBase empty("");
        EXPECT_EQ(api::api_base_url(), "");
        auto answer = api::ApiClient(std::nullopt).get_user_me();
        EXPECT_FALSE(answer.has_value());
    }
    FakeApi server("{}");
    // The base ends in a slash and the path begins with one; both are kept, which gives the "//"
    // looked for below.
    ApiBase slashed(server.base() + "/v1/");
    auto answer = api::ApiClient(std::nullopt).get_user_me();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(server.wait_requests(R"("path": "/v1//protected/user/me")"));
}

TEST(ApiClient, StatusesOfTheUserRequestAndTheLogout) {
    // The answers of a route are given in order, one for each request, so the four calls of
    // get_user_me below must keep this order.
    FakeApi server(
        R"({"/protected/user/me":[{"status":401,"body":"no"},{"status":403,"body":"forbidden"},{"status":200,"body":"{\"id\":\"u\",\"email\":\"e\",\"picture_url\":\"p\"}"},{"status":200,"body":"{}"}],
            "/auth/logout":[{"status":500,"body":"down"}]})");
    ApiBase base(server.base());
    const api::ApiClient client(std::string("s-1"));
    auto unauthorized = client.get_user_me();
    // Any HTTP status is a value, 401 and 403 included; which kind it is shows in the variant. The
    // error side is left for an exchange or a body that failed.
    ASSERT_TRUE(unauthorized.has_value());
    EXPECT_TRUE(std::holds_alternative<api::Unauthorized>(*unauthorized));
    auto forbidden = client.get_user_me();
    ASSERT_TRUE(forbidden.has_value());
    EXPECT_EQ(std::get<api::Failure>(*forbidden), (api::Failure{403, "forbidden"}));
    auto user = client.get_user_me();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(std::get<quorel_store::UserMeResponse>(*user), (quorel_store::UserMeResponse{"u", "e", "p"}));
    // A 2xx body that is no user is an error.
    EXPECT_FALSE(client.get_user_me().has_value());

    // The logout was answered with 500 and still succeeds: it is enough that the service answered.
    EXPECT_TRUE(client.logout().has_value());
    ASSERT_TRUE(server.wait_requests(R"("path": "/auth/logout")"));
    const std::string logout = server.requests(R"("path": "/auth/logout")").front();
    EXPECT_NE(logout.find(R"("cookie": "quorel-login-session=s-1")"), std::string::npos) << logout;
    EXPECT_EQ(logout.find("content-type"), std::string::npos) << logout;
}

TEST(ApiClient, AStalledServerFailsTheRequest) {
    FakeApi server(R"({"/protected/user/me":[{"status":200,"stall":true}]})");
    ApiBase base(server.base());
    auto answer = api::ApiClient(std::nullopt, {30s, 1s}).get_user_me();
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("too slow"), std::string::npos) << answer.error();
}

// A small JSON answer is kept up to 1 MiB; a longer one fails the exchange
// instead of filling the memory.
TEST(ApiClient, AnswersAreCappedAtOneMebibyte) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // The limit itself is allowed and one byte more is not. The body is "x" repeated `size` times,
    // and the status is 500 because a Failure hands the body back unchanged, so its length can be
    // counted.
    for (const Case& c : {Case{1024 * 1024, true}, Case{1024 * 1024 + 1, false}}) {
        SCOPED_TRACE(c.size);
        FakeApi server(R"({"/protected/user/me":[{"status":500,"body":"x","repeat":)" + std::to_string(c.size) + "}]}");
        ApiBase base(server.base());
        auto answer = api::ApiClient(std::nullopt).get_user_me();
        if (c.kept) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(std::get<api::Failure>(*answer).message.size(), c.size);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "The answer's body is larger than 1048576 bytes");
        }
    }
}

TEST(ApiClient, TheCookieDoesNotFollowARedirectToAnotherPort) {
    // Two servers on the same host differ only in their port. The user that comes back is known to
    // this one alone, which proves that the redirect was followed.
    FakeApi elsewhere(R"({"/landing":[{"status":200,"body":"{\"id\":\"u\",\"email\":\"e\"}"}]})");
    FakeApi server(R"({"/protected/user/me":[{"status":302,"headers":[["Location",")" + elsewhere.base() +
                   R"(/landing"]]}]})");
    ApiBase base(server.base());
    auto answer = api::ApiClient(std::string("s-2")).get_user_me();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(std::holds_alternative<quorel_store::UserMeResponse>(*answer));
    ASSERT_TRUE(elsewhere.wait_requests("/landing"));
    EXPECT_EQ(elsewhere.requests("/landing").front().find("cookie"), std::string::npos);
    // The first server did get the cookie, so its absence at the second is not because the client
    // had none to send.
    ASSERT_TRUE(server.wait_requests("quorel-login-session=s-2"));
}

TEST(AccountActor, FollowUpRefreshesComeAt10And30And90Seconds) {
    auto runtime = quorel_async::Runtime::multi_thread("follow-ups", 1);
    auto [sender, receiver] = quorel_async::mpsc::channel<account::AccountActorRequest>(account::kRequestCapacity);
    // The test's clock, moved on by each sleep; a refresh is stamped with the
    // clock's time when the next sleep (or the end) finds it queued.
    struct Clock {
        quorel_async::mpsc::Receiver<account::AccountActorRequest> queued;
        std::int64_t seconds = 0;
        std::vector<std::int64_t> refreshes;
        // Takes all that is queued without waiting and gives it the present test time.
        void stamp() {
            while (auto request = queued.try_recv()) {
                EXPECT_TRUE(std::holds_alternative<account::request::RefreshData>(*request));
                refreshes.push_back(seconds);
            }
        }
    };
    // Shared, because the sleep function is moved into the coroutine while the test still needs
    // the results afterwards.
    auto clock = std::make_shared<Clock>(Clock{std::move(receiver)});
    // Stamps before it moves the clock, so a refresh gets the time at which it was sent. With
    // sleeps of 10, 20 and 60 seconds, the first refresh is queued at 10 and stamped by the second
    // sleep, before that one moves the clock to 30. No real time passes.
    account::Sleep sleep = [clock](quorel_async::Clock::duration duration) -> boost::asio::awaitable<void> {
        clock->stamp();
        clock->seconds += std::chrono::duration_cast<std::chrono::seconds>(duration).count();
        co_return;
    };
    runtime.block_on(account::follow_up_refreshes(std::move(sender), std::move(sleep)));
    // No sleep follows the last refresh, so it is still queued here and gets its 90.
    clock->stamp();
    EXPECT_EQ(clock->refreshes, (std::vector<std::int64_t>{10, 30, 90}));
}

// quorel-command-sim with the real account actor under `home`.
struct Sim : CommandSim {
    Sim(const std::filesystem::path& home, const std::string& base, const std::string& timings = "")
        : CommandSim(home, "account", base, {}, timings) {}
};

// The token is a text that occurs nowhere else, so the tests can search the log for it; the
// session value in kLogin serves the same way.
const std::string kAuthorize = R"({"kind":{"kind":"request.account.authorize","token":"tok-secret-9"}})";
const std::string kLogout = R"({"kind":{"kind":"request.account.logout"}})";
const std::string kRefresh = R"({"kind":{"kind":"request.account.refresh_data"}})";

// Reads the account table through a database connection of its own, also while a sim is running on
// the same folder. Rows come in the order of the keys below, not of the table, and an absent key
// is left out, so callers may use fixed indexes only after checking the size.
std::vector<std::pair<std::string, std::string>> stored_rows(const std::filesystem::path& home) {
    auto pool = quorel_sqlite_manager::open_and_migrate((home / "data/quorel/account.db").string(),
                                                        quorel_store_persistence::account::migrations());
    EXPECT_TRUE(pool.has_value());
    std::vector<std::pair<std::string, std::string>> rows;
    auto transaction = quorel_sqlite_manager::begin(*pool);
    for (const char* key : {"account_session", "account_id", "account_email", "account_picture_url"}) {
        auto value = quorel_store_persistence::account::get_value(*transaction, key);
        // The outer value says that the read worked, the inner one that the key has a row.
        if (value.has_value() && value->has_value()) {
            rows.emplace_back(key, **value);
        }
    }
    return rows;
}

// The actor empties the table just after it sent `LoggedOut`.
bool wait_emptied(const std::filesystem::path& home) {
    // Reads every 50 ms for up to 30 s. The deadline is looked at only after a read that still
    // found rows, so the table is read at least once.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stored_rows(home).empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A text that is absent gives npos, the largest value. A check that one position is less than
// another therefore also fails when the first text is missing.
std::size_t position(const std::string& text, const std::string& what, std::size_t from = 0) {
    return text.find(what, from);
}

// Three sims run one after the other on the same home, so each start finds what the one before
// stored: first a sign-in, then a start without the service, then a confirmed session and a
// sign-out.
TEST(AccountActor, SignsInKeepsTheSessionAndSignsOutAcrossRestarts) {
    TempDir home;
    {
        FakeApi server("{" + kLogin + "," + user_route(200, kUser) + "}");
        // The first follow-up refresh soon after the sign-in rather than 10 s.
        Sim sim(home.path(), server.base(), "first_follow_up_refresh=500ms");
        sim.send(kAuthorize);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedIn"})")) << sim.err();
        EXPECT_NE(sim.out().find(R"("account_id":"user-7","email":"ada@example.com","picture_url":null)"),
                  std::string::npos);
        ASSERT_TRUE(server.wait_requests("/protected/user/me"));
        const auto login = server.requests("/auth/token-login").at(0);
        EXPECT_NE(login.find(R"("content-type": "application/json")"), std::string::npos) << login;
        EXPECT_NE(login.find(R"("body": "{\"token\":\"tok-secret-9\"}")"), std::string::npos) << login;
        // There is no session yet at the login, so no cookie may go with it; the user request that
        // follows must carry the one just received.
        EXPECT_EQ(login.find("cookie"), std::string::npos) << login;
        EXPECT_NE(server.requests("/protected/user/me").at(0).find(R"("cookie": "quorel-login-session=sess-secret-1")"),
                  std::string::npos);
        // The first follow-up refresh.
        EXPECT_TRUE(server.wait_requests("/protected/user/me", 2, 40s));
        const auto rows = stored_rows(home.path());
        // Session, id and email; the user has no picture, so that row is absent.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].first, "account_session");
        // The session is stored, but not as readable text. The other values are kept as JSON,
        // hence the quotes inside the strings below.
        EXPECT_EQ(rows[0].second.find("sess-secret-1"), std::string::npos);
        EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"account_id", R"("user-7")"}));
        EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"account_email", R"("ada@example.com")"}));
        EXPECT_EQ(sim.err().find("tok-secret-9"), std::string::npos);
        EXPECT_EQ(sim.err().find("sess-secret-1"), std::string::npos);
    }
    {
        // A stored session shows Offline until the service confirms it; a
        // logout without the service fails and keeps the account.
        Sim sim(home.path(), "http://127.0.0.1:1");
        // Nothing is expected to listen on port 1, so the refresh made at the start fails.
        ASSERT_TRUE(sim.wait_log("Failed to refresh account data: ")) << sim.err();
        EXPECT_TRUE(sim.wait_out(R"("email":"ada@example.com","picture_url":null,"status":{"kind":"Offline"})"))
            << sim.out();
        sim.send(kLogout);
        ASSERT_TRUE(sim.wait_log("Failed to handle account actor request: ")) << sim.err();
        EXPECT_EQ(stored_rows(home.path()).size(), 3u);
    }
    {
        // The logout gets a 500 here and must still sign out, unlike the run above, where no
        // answer came at all.
        FakeApi server("{" + user_route(200, kUser) + R"(,"/auth/logout":[{"status":500,"body":"down"}]})");
        Sim sim(home.path(), server.base());
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedIn"})")) << sim.err();
        EXPECT_LT(position(sim.out(), "Offline"), position(sim.out(), "LoggedIn"));
        sim.send(kLogout);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedOut"})")) << sim.err();
        EXPECT_TRUE(wait_emptied(home.path()));
    }
}

// A session bus of the test's own with an unlocked gnome-keyring, as the
// persistence tests' keyring driver has; it ends when its input closes.
class Keyring {
public:
    // The shell gets "sh" as $0 and the temporary folder as $1, so the daemon keeps its files
    // there and not in the user's home. printf adds no newline to the password. The final cat
    // keeps the bus session alive until the input closes.
    Keyring()
        : bus_("/usr/bin/dbus-run-session",
               {"--", "sh", "-c",
                "export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1\"\n"
                "printf %s quorel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
                "echo \"bus $DBUS_SESSION_BUS_ADDRESS\"\n"
                "exec cat >/dev/null",
                "sh", dir_.path().string()},
               {}) {
        // The first newline means that the whole address line has arrived; substr(4) then drops
        // "bus ".
        EXPECT_TRUE(bus_.wait_for_output("\n", 30s)) << bus_.err();
        const std::string& out = bus_.out();
        address_ = out.substr(4, out.find('\n') - 4);
    }
    // Closing the input ends cat and with it the bus session. Waiting for that keeps the folder in
    // place until the daemon's session is over.
    ~Keyring() {
        bus_.close_input();
        bus_.wait(30s);
    }
    const std::string& address() const { return address_; }
    // The account sessions the keyring holds, of every data folder.
    std::size_t items() const {
        // The reply lists matching items as object paths, unlocked and locked ones in two arrays.
        // Counting the collection prefix counts both kinds.
        LiveProcess search(
            "/usr/bin/gdbus",
            {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
             "--method", "org.freedesktop.Secret.Service.SearchItems", "{'xdg:schema': 'org.quorel.AccountSession'}"},
            {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        EXPECT_EQ(search.wait(30s), 0) << search.err();
        return CommandSim::occurrences(search.out(), "/org/freedesktop/secrets/collection/");
    }

private:
    // Declared before bus_, whose constructor arguments use its path; being destroyed in reverse
    // order, the folder also outlasts the process.
    TempDir dir_;
    LiveProcess bus_;
    std::string address_;
};

// A session that cannot be read would fail every start the same way: it is
// dropped, and the actor takes requests as for a signed-out user.
TEST(AccountActor, AStoredSessionThatCannotBeReadIsClearedAndTheActorGoesOn) {
    enum class Loss { KeyFileRemoved, NoSecretService, KeyringItemGone };
    struct Case {
        std::string name;
        Loss loss;
        std::string cause;
    };
    const Case cases[] = {
        {"key file removed", Loss::KeyFileRemoved, "that protected the session token is missing"},
        {"no Secret Service", Loss::NoSecretService, "kept in a keyring that is not available"},
        {"keyring item gone", Loss::KeyringItemGone, "the keyring holds no session token for this account"},
    };
    // Each case signs in with a first sim, takes away one thing the stored session needs, and
    // starts a second sim on the same home.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        FakeApi server("{" + kLogin + "," + user_route(200, kUser) + "}");
        auto keyring = std::make_unique<Keyring>();
        // The key file case signs in without the keyring, so the session depends on account.key.
        // The other two keep it in the keyring.
        const std::string signed_in_bus = c.loss == Loss::KeyFileRemoved ? "" : keyring->address();
        {
            CommandSim sim(home.path(), "account", server.base(), {}, "", signed_in_bus);
            sim.send(kAuthorize);
            ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
        }
        ASSERT_FALSE(stored_rows(home.path()).empty());
        std::string bus;
        switch (c.loss) {
            // remove gives false for a file that is not there, so this also proves that the first
            // run made a key file.
            case Loss::KeyFileRemoved: ASSERT_TRUE(fs::remove(home.path() / "data/quorel/account.key")); break;
            // `bus` stays empty: the second sim is not told of the keyring that holds the session.
            case Loss::NoSecretService: break;
            case Loss::KeyringItemGone:
                // Another keyring, which never held the item.
                keyring = std::make_unique<Keyring>();
                // Taken after the replacement, since the address of the first keyring is of no use
                // once that one is gone.
                bus = keyring->address();
                break;
        }
        CommandSim sim(home.path(), "account", server.base(), {}, "", bus);
        ASSERT_TRUE(sim.wait_log("Cannot read the stored account session, signing out: ")) << sim.err();
        EXPECT_NE(sim.err().find(c.cause), std::string::npos) << sim.err();
        EXPECT_TRUE(wait_emptied(home.path()));
        // A new sign-in after the loss shows that the actor still takes requests.
        sim.send(kAuthorize);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedIn"})")) << sim.err();
        EXPECT_EQ(sim.err().find("Account actor failed"), std::string::npos) << sim.err();
        EXPECT_EQ(sim.err().find("sess-secret-1"), std::string::npos);
    }
}

// Two data folders of one user share the keyring: each keeps its own item,
// a refresh stores no new one, and a sign-out or a 401 leaves none behind.
TEST(AccountActor, EachDataFolderKeepsItsKeyringItemUntilItSignsOut) {
    // One keyring for both folders, so the item counts below are sums over the two.
    Keyring keyring;
    TempDir first;
    TempDir second;
    {
        FakeApi server("{" + kLogin + "," + user_route(200, kUser) + R"(,"/auth/logout":[{"status":200}]})");
        for (const TempDir* home : {&first, &second}) {
            CommandSim sim(home->path(), "account", server.base(), {}, "", keyring.address());
            sim.send(kAuthorize);
            ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
        }
        // Each sim of the loop has ended by now, and its item stays: one for each folder.
        EXPECT_EQ(keyring.items(), 2u);
        CommandSim sim(first.path(), "account", server.base(), {}, "", keyring.address());
        ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
        sim.send(kRefresh);
        // The start makes a refresh by itself and kRefresh asks for another, hence two log lines.
        // The count must stay at 2 after both.
        ASSERT_TRUE(sim.wait_log("Refreshed account data", 2)) << sim.err();
        EXPECT_EQ(keyring.items(), 2u);
        sim.send(kLogout);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedOut"})")) << sim.err();
        EXPECT_TRUE(wait_emptied(first.path()));
        EXPECT_EQ(sim.err().find("Cannot read the stored account session"), std::string::npos) << sim.err();
    }
    // The sign-out removed the item of the first folder only.
    EXPECT_EQ(keyring.items(), 1u);
    FakeApi server("{" + user_route(401, "expired") + "}");
    CommandSim sim(second.path(), "account", server.base(), {}, "", keyring.address());
    ASSERT_TRUE(sim.wait_log("Session is invalid, clearing it")) << sim.err();
    EXPECT_TRUE(wait_emptied(second.path()));
    EXPECT_EQ(sim.err().find("Cannot read the stored account session"), std::string::npos) << sim.err();
    // Read right after the table is found empty, so the item has to be gone by then. The 401
    // removes it as a logout does.
    EXPECT_EQ(keyring.items(), 0u);
}

// A server that trickles passes the stall rule; the total time-out ends the
// exchange, so the sign-out queued behind it still goes out.
TEST(AccountActor, ATricklingServerDoesNotHoldTheSignOut) {
    TempDir home;
    FakeApi server("{" + kLogin + R"(,"/protected/user/me":[{"status":200,"trickle":true}],)" +
                   R"("/auth/logout":[{"status":200}]})");
    // Limits the whole exchange to 2 s, however steadily bytes arrive.
    Sim sim(home.path(), server.base(), "http_exchange_timeout=2s");
    sim.send(kAuthorize);
    // Sent without waiting for the sign-in, so that it queues behind the user request, which the
    // server draws out.
    sim.send(kLogout);
    ASSERT_TRUE(server.wait_requests("/protected/user/me"));
    EXPECT_TRUE(server.wait_requests(R"("path": "/auth/logout")", 1, 60s)) << sim.err();
    // The sign-in is the request that fails, with the time-out; the logout reached the server
    // after it.
    EXPECT_TRUE(sim.wait_log("Failed to handle account actor request: Operation timed out")) << sim.err();
}

// The data folder, the key file and the database are the user's alone:
// loosened modes are closed again, another user's files are refused.
TEST(AccountActor, TheAccountFilesAreTheUsersAlone) {
    TempDir home;
    const fs::path data = home.path() / "data/quorel";
    FakeApi server("{" + kLogin + "," + user_route(200, kUser) + "}");
    {
        Sim sim(home.path(), server.base());
        sim.send(kAuthorize);
        ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
    }
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
    // If stat fails, the zeroed struct gives 0, which matches none of the expected modes.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(data / "account.db"), 0600u);
    // All three are opened up while no sim runs; the next start has to close them and still read
    // the session.
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "account.db", fs::perms(0644));
    fs::permissions(data / "account.key", fs::perms(0666));
    {
        Sim sim(home.path(), server.base());
        ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
    }
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data / "account.db"), 0600u);
    EXPECT_EQ(mode(data / "account.key"), 0600u);

    // Files another user owns (only root can make them).
    if (::chown((data / "account.key").c_str(), 65534, 65534) != 0) {
        // Ends the test here when it does not run as root. The checks of the modes above have been
        // made by then.
        GTEST_SKIP() << "cannot give a file to another user";
    }
    {
        Sim sim(home.path(), server.base());
        // A key file of another user is refused, which makes the stored session unreadable: the
        // actor signs out and goes on.
        ASSERT_TRUE(sim.wait_log("Cannot read the stored account session, signing out: Refusing the key file"))
            << sim.err();
        EXPECT_NE(sim.err().find("account.key: it belongs to another user (uid 65534)"), std::string::npos)
            << sim.err();
    }
    // The key file is given back first, so that the database is the only file left to refuse. For
    // that one the actor itself fails, since it has nowhere to keep an account.
    ASSERT_EQ(::chown((data / "account.key").c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chown((data / "account.db").c_str(), 65534, 65534), 0);
    Sim sim(home.path(), server.base());
    ASSERT_TRUE(sim.wait_log("Account actor failed: Refusing ")) << sim.err();
    EXPECT_NE(sim.err().find("account.db: it belongs to another user (uid 65534)"), std::string::npos) << sim.err();
}

TEST(AccountActor, AnInvalidStoredSessionSignsOut) {
    TempDir home;
    {
        FakeApi server("{" + kLogin + "," + user_route(200, kUser) + "}");
        Sim sim(home.path(), server.base());
        sim.send(kAuthorize);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedIn"})")) << sim.err();
        // The rows are checked once this line is logged and the sim has ended, so both the status
        // and the log line are waited for.
        ASSERT_TRUE(sim.wait_log("Refreshed account data")) << sim.err();
    }
    ASSERT_FALSE(stored_rows(home.path()).empty());
    FakeApi server("{" + user_route(401, "expired") + "}");
    Sim sim(home.path(), server.base());
    ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedOut"})")) << sim.err();
    // The stored account is shown as Offline first, and only the 401 turns it into LoggedOut.
    EXPECT_LT(position(sim.out(), "Offline"), position(sim.out(), "LoggedOut"));
    EXPECT_TRUE(sim.wait_log("Session is invalid, clearing it")) << sim.err();
    EXPECT_TRUE(wait_emptied(home.path()));
}

TEST(AccountActor, RejectedLoginsAndFailedRefreshesChangeNothing) {
    TempDir home;
    // The user route is scripted although no request may reach it; the check for an empty list
    // below depends on that.
    FakeApi server(R"({"/auth/token-login":[{"status":403,"body":"no"}],)" + user_route(503, "maintenance") + "}");
    Sim sim(home.path(), server.base());
    sim.send(kAuthorize);
    ASSERT_TRUE(sim.wait_log("Failed to handle account actor request: Failed to login with token")) << sim.err();
    sim.send(kRefresh);
    // Without a session a refresh signs out locally: no request is made.
    ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"LoggedOut"})")) << sim.err();
    EXPECT_TRUE(server.requests("/protected/user/me").empty());
    EXPECT_EQ(sim.err().find("tok-secret-9"), std::string::npos);
}

// The login succeeds here and the user request after it fails. The log must then give the status
// and the body, but neither the token nor the session.
TEST(AccountActor, AFailedUserRequestLogsStatusAndBody) {
    TempDir home;
    FakeApi server("{" + kLogin + "," + user_route(503, "maintenance") + "}");
    Sim sim(home.path(), server.base());
    sim.send(kAuthorize);
    ASSERT_TRUE(sim.wait_log(
        "Failed to handle account actor request: Failed to fetch user me: status_code=503, message=maintenance"))
        << sim.err();
    // No account is announced when the user could not be fetched, even though a session was
    // received.
    EXPECT_EQ(sim.out().find("account.update"), std::string::npos);
    EXPECT_EQ(sim.err().find("sess-secret-1"), std::string::npos);
    EXPECT_EQ(sim.err().find("tok-secret-9"), std::string::npos);
}

}  // namespace
}  // namespace quorel::testing
