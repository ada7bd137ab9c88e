#pragma once

// A stand-in analytics service on 127.0.0.1: it records every request it
// reads and answers each with the status it is given, or holds the answer
// back until it ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel_analytics::testing {

struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

class BatchServer {
public:
    BatchServer();
    ~BatchServer();
    BatchServer(const BatchServer&) = delete;
    BatchServer& operator=(const BatchServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;

    // The status of later answers (200 at first).
    void answer_with(int status);
    // The next `count` requests get no answer while the server runs.
    void hold_next(std::size_t count);

    // The requests read so far, in their order.
    std::vector<Request> requests() const;
    // Waits until at least `count` requests have been read.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void accept_loop();
    void serve(int connection);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    int status_ = 200;
    std::size_t held_ = 0;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace quorel_analytics::testing
