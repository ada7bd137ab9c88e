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

#include "quorel_json/value.hpp"

namespace quorel_analytics::testing {

struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

// What a "distinct_id" and a batch entry's "timestamp" look like.
inline constexpr const char* kUuidV4 = "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
inline constexpr const char* kTimestamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?$)";

// A request body as JSON; null when it is not JSON.
quorel_json::JsonValue parse_body(const std::string& body);
// A string member's text, "<not a string>" for anything else.
std::string text_of(const quorel_json::JsonValue* value);
// The "event" of each batch entry, in batch order.
std::vector<std::string> event_names(const std::string& body);
// The member names of each entry's "properties", in the order of the text.
std::vector<std::vector<std::string>> property_keys(const std::string& body);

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
