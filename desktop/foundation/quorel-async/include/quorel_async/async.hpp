#pragma once

// The asynchronous runtime every actor, service and worker stands on, over
// Boost.Asio with C++20 coroutines (`boost::asio::awaitable<T>`).
//
// - runtime.hpp: `Runtime` (multi-threaded or current-thread), `spawn` with
//   a `JoinHandle`, `spawn_blocking`.
// - mpsc.hpp, oneshot.hpp, broadcast.hpp: channels.
// - cancellation.hpp, shutdown.hpp: `CancellationToken`, `ShutdownSignal`.
// - mutex.hpp, rw_lock.hpp: first-in-first-out asynchronous locks.
// - select.hpp, time.hpp: `select`, `sleep`, `Interval`, `timeout`.
//
// An actor owns its state and is reached through a cheap copyable handle
// that holds the sender of its bounded request channel; a request that wants
// an answer carries a one-shot reply:
//
//     struct GetTitle { quorel_async::oneshot::Sender<std::string> reply; };
//     struct Rename { std::string title; };
//     using Request = std::variant<GetTitle, Rename>;
//
//     class ProjectHandle {
//     public:
//         boost::asio::awaitable<std::expected<std::string, Error>> title() const {
//             auto [reply, answer] = quorel_async::oneshot::channel<std::string>();
//             Request request = GetTitle{std::move(reply)};     // see "g++ 12" below
//             if (!co_await requests_.send(std::move(request))) {
//                 co_return std::unexpected(Error{"Failed to send request to project actor"});
//             }
//             auto title = co_await answer.recv();   // "channel closed": the actor dropped it
//             if (!title) co_return std::unexpected(Error{"Failed to receive reply from project actor"});
//             co_return std::move(*title);
//         }
//     private:
//         quorel_async::mpsc::Sender<Request> requests_;
//     };
//
//     boost::asio::awaitable<void> run_project_actor(quorel_async::mpsc::Receiver<Request> requests,
//                                                    quorel_async::ShutdownSignal shutdown) {
//         auto stopped = shutdown.complete_on_exit();
//         std::string title;
//         for (;;) {
//             auto event = co_await quorel_async::select(shutdown.requested_op(), requests.recv_op());
//             if (event.index() == 0) co_return;                       // stop requested
//             auto request = std::get<1>(std::move(event));
//             if (!request) co_return;                                  // every handle is gone
//             if (auto* get = std::get_if<GetTitle>(&*request)) {
//                 (void)std::move(get->reply).send(title);              // the asker may be gone
//             } else {
//                 title = std::get<Rename>(*request).title;
//             }
//         }
//     }
//
//     // Spawned with a capacity chosen per actor:
//     auto [sender, receiver] = quorel_async::mpsc::channel<Request>(32);
//     quorel_async::spawn(executor, run_project_actor(std::move(receiver), shutdown));
//
// g++ 12: never write a braced aggregate temporary inside a co_await
// expression (`co_await tx.send(Rename{title})`). The compiler relocates it
// bitwise into the coroutine frame, so a member that owns something (a
// string, a sender) is freed twice or outlives its owner. Build the value in
// a local and move it in; a constructor call (`Message(title)`) is not
// affected.

#include "quorel_async/broadcast.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/errors.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/mutex.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/rw_lock.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/shutdown.hpp"
#include "quorel_async/time.hpp"
