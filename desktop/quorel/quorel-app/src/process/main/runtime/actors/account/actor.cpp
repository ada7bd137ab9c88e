/*
 * Owns the user's account session: keeps it in memory and in a database, checks it against the
 * server and reports each change to the store as a command. `spawn` makes the request channel and
 * starts one coroutine, which opens the database, restores the session and then handles requests
 * one after another. Signing in, signing out and refreshing meet in `refresh_account_data`, which
 * decides from `session_` and the server's answer which account the store and the database get.
 * Database and network calls go through the blocking helpers on copies of the state, and their
 * results are taken up by the coroutine. Feedback reports and later refreshes run apart from it.
 */
#include "quorel/process/main/runtime/actors/account/actor.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quorel/api/client.hpp"
#include "quorel/process/main/runtime/actors/account/feedback.hpp"
#include "process/main/runtime/actors/blocking.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_web_responses.hpp"
#include "quorel_store_persistence/account.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::account {
namespace {

namespace api = quorel::api::client;
namespace stored = quorel_store_persistence::account;
using quorel_sqlite_manager::DatabasePool;
using quorel_store::Account;
using quorel_store::AccountStatus;
using Outcome = std::expected<void, std::string>;

// What opening the database hands back in one piece. `values` without a session token means signed
// out.
struct Database {
    std::shared_ptr<DatabasePool> pool;
    std::shared_ptr<quorel_store_persistence::TokenProtector> protector;
    stored::AccountValues values;
};

// `run` awaits each request to its end before it receives the next, so `session_` needs no lock.
// Work started apart from that loop must not touch the members.
class AccountActor {
public:
    AccountActor(quorel_async::Executor executor, CommandSender commands,
                 quorel_async::mpsc::Sender<AccountActorRequest> own,
                 quorel_async::mpsc::Receiver<AccountActorRequest> requests, Sleep sleep)
        : executor_(std::move(executor)),
          commands_(std::move(commands)),
          own_(std::move(own)),
          requests_(std::move(requests)),
          sleep_(std::move(sleep)) {}

    // An error that leaves `run` ends the actor for good; errors of single requests are logged in
    // the loop and do not get here.
    boost::asio::awaitable<void> run_logged() {
        auto outcome = co_await run();
        if (!outcome) {
            quorel_log::error(kAccountTarget, "Account actor failed: {}", outcome.error());
        }
    }

private:
    boost::asio::awaitable<Outcome> run() {
        quorel_log::info(kAccountTarget, "Initializing account management...");
        auto path = util::directory::account_db_path();
        if (!path) {
            co_return std::unexpected(path.error().to_string());
        }
        // Holds its own copy of the path and hands everything back as a value, so it uses no
        // member of the actor. The order is fixed: the file is prepared, then migrated, then read.
        std::move_only_function<std::expected<Database, std::string>()> open =
            [file = *path]() -> std::expected<Database, std::string> {
            if (auto prepared = stored::prepare_file(file.string()); !prepared) {
                return std::unexpected(std::move(prepared.error().message));
            }
            auto pool = quorel_sqlite_manager::open_and_migrate(file.string(), stored::migrations());
            if (!pool) {
                return std::unexpected(std::move(pool.error().message));
            }
            quorel_log::info(kAccountTarget, "Loading stored account data...");
            Database database{std::make_shared<DatabasePool>(std::move(*pool)),
                              quorel_store_persistence::default_protector(file.parent_path().string()),
                              {}};
            auto values = stored::load(*database.pool, *database.protector);
            if (!values) {
                return std::unexpected(std::move(values.error().message));
            }
            if (values->unreadable_session) {
                // Kept, it would fail every later start the same way.
                quorel_log::warn(kAccountTarget, "Cannot read the stored account session, signing out: {}",
                                 *values->unreadable_session);
                // Even if clearing fails the values are emptied below, so this run starts signed
                // out and does not fail.
                if (auto cleared = stored::clear(*database.pool, *database.protector); !cleared) {
                    quorel_log::warn(kAccountTarget, "Cannot clear the stored account session: {}",
                                     cleared.error().message);
                }
                *values = stored::AccountValues{};
            }
            database.values = std::move(*values);
            return database;
        };
        auto opened = co_await run_blocking_value<Database>(std::move(open));
        if (!opened) {
            co_return std::unexpected(std::move(opened.error()));
        }
        // Set before the first refresh: saving and clearing copy these two pointers and use them
        // unchecked.
        pool_ = opened->pool;
        protector_ = opened->protector;
        if (!opened->values.session_token) {
            quorel_log::info(kAccountTarget, "No existing session found, account-dependent features not be available");
        } else {
            session_ = opened->values.session_token;
            // Shows the stored account before the server is asked. The refresh then replaces it
            // with LoggedIn or LoggedOut; if the server cannot be reached, Offline stays and the
            // session is kept.
            Account offline{AccountStatus::Offline, opened->values.account_id, opened->values.email,
                            opened->values.picture_url};
            // Unlike a failed refresh, a failed send ends the actor here.
            CO_TRY(co_await send_account(std::move(offline)));
            auto refreshed = co_await refresh_account_data();
            if (!refreshed) {
                quorel_log::error(kAccountTarget, "Failed to refresh account data: {}", refreshed.error());
            }
        }
        for (;;) {
            auto request = co_await requests_.recv();
            if (!request) {
                co_return Outcome();
            }
            auto handled = co_await handle(std::move(*request));
            if (!handled) {
                quorel_log::error(kAccountTarget, "Failed to handle account actor request: {}", handled.error());
            }
        }
    }

    // Checks the request types in turn; what is left is taken as SendFeedback. A new request type
    // needs its own branch above that point, or std::get would throw std::bad_variant_access.
    boost::asio::awaitable<Outcome> handle(AccountActorRequest request) {
        if (auto* authorize = std::get_if<request::Authorize>(&request)) {
            co_return co_await sign_in(std::move(authorize->token));
        }
        if (std::holds_alternative<request::Logout>(request)) {
            co_return co_await sign_out();
        }
        if (std::holds_alternative<request::RefreshData>(request)) {
            co_return co_await refresh_account_data();
        }
        // A double "Send" reaches here twice before the store shows the
        // first as pending.
        if (feedback_in_flight_->exchange(true)) {
            // The exchange returned true, so an earlier report still runs and the flag remains set
            // for it. The new report is dropped, and success is returned to keep the loop from
            // logging a failure.
            quorel_log::warn(kAccountTarget, "Feedback reporting is already in progress, skipping");
            co_return Outcome();
        }
        // The report runs apart: the next request is taken at once.
        start_feedback(executor_, std::move(std::get<request::SendFeedback>(request)), api::ApiClient(session_),
                       commands_, [in_flight = feedback_in_flight_] { in_flight->store(false); });
        // The callback holds a share of the flag and not the actor, so it can clear the flag
        // whatever has become of the actor.
        co_return Outcome();
    }

    // Trades the token for a session, then loads the account with it. The token itself is not
    // kept.
    boost::asio::awaitable<Outcome> sign_in(std::string token) {
        quorel_log::info(kAccountTarget, "Authorizing with token...");
        std::move_only_function<std::expected<std::optional<std::string>, std::string>()> login =
            [token = std::move(token)]() -> std::expected<std::optional<std::string>, std::string> {
            // Starts without a session; a successful login leaves the new one in the client, from
            // where it is read back.
            api::ApiClient client(std::nullopt);
            TRY(client.token_login(token));
            return client.session();
        };
        auto session = co_await run_blocking_value<std::optional<std::string>>(std::move(login));
        if (!session) {
            co_return std::unexpected(std::move(session.error()));
        }
        // The login reported no error but left no session, which counts as a failure; the session
        // held before stays.
        if (!session->has_value()) {
            co_return std::unexpected(std::string("Failed to authorize with token"));
        }
        // Has to be set before the refresh, which would take an empty `session_` as signed out and
        // clear the database.
        session_ = std::move(*session);
        CO_TRY(co_await refresh_account_data());
        // Spawned and not awaited: the waits add up to more than a minute, during which the actor
        // could take no request. The refreshes come back through its own queue and run in turn
        // with the others.
        quorel_async::spawn(executor_, follow_up_refreshes(own_, sleep_));
        co_return Outcome();
    }

    boost::asio::awaitable<Outcome> sign_out() {
        if (!session_) {
            quorel_log::warn(kAccountTarget, "Requested logout but no session found");
            co_return Outcome();
        }
        std::move_only_function<Outcome()> logout = [session = session_]() -> Outcome {
            return api::ApiClient(session).logout();
        };
        // The server is told first. If that fails, the session stays in memory and in the
        // database, and the user can sign out again.
        CO_TRY(co_await run_blocking(std::move(logout)));
        session_.reset();
        // With `session_` now empty this goes straight to `sign_out_locally`, without a request to
        // the server.
        co_return co_await refresh_account_data();
    }

    // Ends in one of four ways: no session signs out locally, a failure changes nothing,
    // Unauthorized drops the session and signs out locally, and a user answer is sent to the store
    // and then saved.
    boost::asio::awaitable<Outcome> refresh_account_data() {
        if (!session_) {
            co_return co_await sign_out_locally();
        }
        quorel_log::info(kAccountTarget, "Refreshing account data...");
        using UserResult = api::ApiResult<quorel_store::UserMeResponse>;
        std::move_only_function<std::expected<UserResult, std::string>()> fetch = [session = session_]() {
            return api::ApiClient(session).get_user_me();
        };
        auto answer = co_await run_blocking_value<UserResult>(std::move(fetch));
        // The call itself failed and gave no answer; an answer that reports a failure is handled
        // next.
        if (!answer) {
            co_return std::unexpected(std::move(answer.error()));
        }
        if (auto* failure = std::get_if<api::Failure>(&*answer)) {
            // Keeps the session, as a failure does not show that it is invalid. Status 503 with
            // message "busy" reads "Failed to fetch user me: status_code=503, message=busy".
            co_return std::unexpected("Failed to fetch user me: status_code=" + std::to_string(failure->status_code) +
                                      ", message=" + failure->message);
        }
        if (std::holds_alternative<api::Unauthorized>(*answer)) {
            quorel_log::info(kAccountTarget, "Session is invalid, clearing it");
            session_.reset();
            co_return co_await sign_out_locally();
        }
        auto& user = std::get<quorel_store::UserMeResponse>(*answer);
        std::string quoted;
        quorel_json::debug_string(quoted, user.id);
        quorel_log::info(kAccountTarget, "Refreshed account data for user: {}", quoted);
        // Copies the fields, because `user` is moved into the save job below.
        Account signed_in{AccountStatus::LoggedIn, user.id, user.email, user.picture_url};
        CO_TRY(co_await send_account(std::move(signed_in)));
        std::move_only_function<Outcome()> save = [pool = pool_, protector = protector_, session = *session_,
                                                   user = std::move(user)]() -> Outcome {
            // Runs after the store has the account: if saving fails, the error is returned while
            // the store goes on showing the user as signed in.
            auto saved = stored::save_session(*pool, *protector, session, user.id, user.email, user.picture_url);
            if (!saved) {
                return std::unexpected(std::move(saved.error().message));
            }
            return {};
        };
        co_return co_await run_blocking(std::move(save));
    }

    // Expects `session_` to be empty already and does not reset it. The store is told first; if
    // that send fails, the stored values are left in place.
    boost::asio::awaitable<Outcome> sign_out_locally() {
        CO_TRY(co_await send_account(Account{AccountStatus::LoggedOut, {}, {}, {}}));
        std::move_only_function<Outcome()> clear = [pool = pool_, protector = protector_]() -> Outcome {
            auto cleared = stored::clear(*pool, *protector);
            if (!cleared) {
                return std::unexpected(std::move(cleared.error().message));
            }
            return {};
        };
        co_return co_await run_blocking(std::move(clear));
    }

    // Turns a failed send into text, so callers can pass it on with CO_TRY.
    boost::asio::awaitable<Outcome> send_account(Account account) {
        quorel_store::GenericCommand command;
        command.kind = quorel_store::CommandKind{quorel_store::CommandKind::AccountUpdate{std::move(account)}};
        auto sent = co_await commands_.send(std::move(command));
        if (!sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
        co_return Outcome();
    }

    quorel_async::Executor executor_;
    CommandSender commands_;
    // A sender to the actor's own queue, copied for the follow-up refreshes.
    quorel_async::mpsc::Sender<AccountActorRequest> own_;
    quorel_async::mpsc::Receiver<AccountActorRequest> requests_;
    Sleep sleep_;
    // Empty means signed out. Its copies in blocking jobs stay unchanged when the actor resets or
    // replaces it.
    std::optional<std::string> session_;
    // Null until `run` has opened the database. Shared, so a blocking job that holds a copy keeps
    // the pool open until it is done.
    std::shared_ptr<DatabasePool> pool_;
    std::shared_ptr<quorel_store_persistence::TokenProtector> protector_;
    // Set by the actor, cleared by the report's result task, which runs on
    // another thread of the runtime: the one state the two share.
    std::shared_ptr<std::atomic<bool>> feedback_in_flight_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// The waits follow one another and do not count from the start: the second refresh comes about 20
// s after the first and the third about 80 s after it. Just the first wait is tunable. Both
// parameters are taken by value, as the coroutine outlives the call that starts it.
boost::asio::awaitable<void> follow_up_refreshes(quorel_async::mpsc::Sender<AccountActorRequest> requests,
                                                 Sleep sleep) {
    using namespace std::chrono_literals;
    for (const quorel_async::Clock::duration wait :
         {quorel_time::tunable("first_follow_up_refresh", kFirstFollowUpRefresh), quorel_async::Clock::duration(20s),
          quorel_async::Clock::duration(60s)}) {
        co_await sleep(wait);
        // The result of the send is ignored, so a refresh that cannot be queued does not stop the
        // later ones.
        AccountActorRequest refresh = request::RefreshData{};
        (void)co_await requests.send(std::move(refresh));
    }
}

AccountActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands, Sleep sleep) {
    // An empty `sleep` means real time; a caller can pass its own to control the waits.
    if (!sleep) {
        sleep = [](quorel_async::Clock::duration duration) { return quorel_async::sleep(duration); };
    }
    // The actor gets a copy of the sender and the returned handle the sender itself, so it may be
    // moved only after the actor is made.
    auto [sender, receiver] = quorel_async::mpsc::channel<AccountActorRequest>(kRequestCapacity);
    auto actor =
        std::make_shared<AccountActor>(executor, std::move(commands), sender, std::move(receiver), std::move(sleep));
    // The actor is passed as a parameter and not captured: parameters are kept in the coroutine
    // frame, while captures would die with the lambda at the end of this statement, before the
    // coroutine is done.
    quorel_async::spawn(executor, [](std::shared_ptr<AccountActor> actor) -> boost::asio::awaitable<void> {
        co_await actor->run_logged();
    }(std::move(actor)));
    return AccountActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::account

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::account::AccountActorRequest);
