// The actor pattern of the main header's comment, kept compiling and working.
// It also guards the g++ 12 rule told there: a braced aggregate temporary
// inside a co_await expression is relocated bitwise (here it duplicated the
// reply's sender), so requests are built in a local first.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <variant>

#include "test_support.hpp"

namespace {

using namespace quorel_async::testing;

struct Error {
    std::string message;
};

struct GetTitle {
    quorel_async::oneshot::Sender<std::string> reply;
};
struct Rename {
    std::string title;
};
using Request = std::variant<GetTitle, Rename>;

class ProjectHandle {
public:
    explicit ProjectHandle(quorel_async::mpsc::Sender<Request> requests) : requests_(std::move(requests)) {}

    boost::asio::awaitable<std::expected<std::string, Error>> title() const {
        auto [reply, answer] = quorel_async::oneshot::channel<std::string>();
        Request request = GetTitle{std::move(reply)};
        if (!co_await requests_.send(std::move(request))) {
            co_return std::unexpected(Error{"Failed to send request to project actor"});
        }
        auto title = co_await answer.recv();
        if (!title) co_return std::unexpected(Error{"Failed to receive reply from project actor"});
        co_return std::move(*title);
    }

    boost::asio::awaitable<bool> rename(std::string title) const {
        Request request = Rename{std::move(title)};
        co_return (co_await requests_.send(std::move(request))).has_value();
    }

private:
    quorel_async::mpsc::Sender<Request> requests_;
};

boost::asio::awaitable<void> run_project_actor(quorel_async::mpsc::Receiver<Request> requests,
                                               quorel_async::ShutdownSignal shutdown) {
    auto stopped = shutdown.complete_on_exit();
    std::string title;
    for (;;) {
        auto event = co_await quorel_async::select(shutdown.requested_op(), requests.recv_op());
        if (event.index() == 0) co_return;
        auto request = std::get<1>(std::move(event));
        if (!request) co_return;
        if (auto* get = std::get_if<GetTitle>(&*request)) {
            (void)std::move(get->reply).send(title);
        } else {
            title = std::get<Rename>(*request).title;
        }
    }
}

TEST(Actor, HandleRequestsWithRepliesAndAnExplicitStop) {
    run_threaded([]() -> awaitable<void> {
        quorel_async::ShutdownSignal shutdown;
        auto [sender, receiver] = quorel_async::mpsc::channel<Request>(32);
        quorel_async::spawn(co_await current_executor(), run_project_actor(std::move(receiver), shutdown));
        const ProjectHandle handle(std::move(sender));

        EXPECT_TRUE(co_await handle.rename("Demo"));
        EXPECT_EQ((co_await handle.title()).value(), "Demo");
        co_await shutdown.shutdown();
        // The stop is reported while the actor's frame is still being torn
        // down: a request may still be queued and then dropped unanswered.
        const auto after_stop = co_await handle.title();
        EXPECT_FALSE(after_stop);
    }());
}

}  // namespace
