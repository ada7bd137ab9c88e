/*
 * Runs a small HTTP server on a loopback port for tests that need to see what a client posts, and
 * offers helpers that pick the JSON bodies apart. One thread accepts connections and gives each
 * its own thread, which reads a single request, records it and then answers or holds it. One mutex
 * guards the records, the settings and the connection list while those threads run, and one
 * condition variable signals both a new request and the stop. The destructor sets the stop flag,
 * wakes the accept loop through a pipe and joins the threads.
 */
#include "batch_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "quorel_json/read.hpp"

namespace quorel_analytics::testing {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters: `tolower` is undefined for a negative `char`. Header names are lowered
        // because HTTP ignores their case.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// One request's head and body, or nothing when the peer went away first.
bool read_request(int connection, Request& request) {
    std::string data;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    // Searches all the data again after each read, because the blank line that ends the head may
    // be split between two chunks.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::read(connection, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    // For "POST /batch/ HTTP/1.1" the spaces are at 4 and 12, so the path is the 12 - 4 - 1 = 7
    // characters from index 5.
    request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    std::size_t length = 0;
    std::size_t at = line_end;
    while (at != std::string::npos && at < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        // `at` is the line break before the header, hence the 2 added. The last header has no line
        // break after it, since the head was cut there, and so runs to the end.
        const std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            const std::string name = lower(header.substr(0, colon));
            std::string value = header.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") {
                length = std::strtoul(value.c_str(), nullptr, 10);
            } else if (name == "content-type") {
                request.content_type = value;
            }
        }
        at = next;
    }
    // The reads for the head may have brought part of the body along; the 4 skips the blank line's
    // bytes.
    request.body = data.substr(head_end + 4);
    // Without a Content-Length header the length is 0 and nothing more is read.
    while (request.body.size() < length) {
        const ssize_t got = ::read(connection, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        request.body.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

quorel_json::JsonValue parse_body(const std::string& body) {
    auto value = quorel_json::parse_text(body);
    return value ? std::move(*value) : quorel_json::JsonValue();
}

std::string text_of(const quorel_json::JsonValue* value) {
    const auto* string = value != nullptr ? value->as_string() : nullptr;
    return string != nullptr ? std::string(string->view()) : "<not a string>";
}

std::vector<std::string> event_names(const std::string& body) {
    std::vector<std::string> names;
    const auto value = parse_body(body);
    const auto* batch = value.as_object() != nullptr ? value.as_object()->find("batch") : nullptr;
    if (batch != nullptr && batch->as_array() != nullptr) {
        for (const auto& event : *batch->as_array()) {
            // An entry that is not an object still adds an item, so the list stays as long as the
            // batch.
            names.push_back(event.as_object() != nullptr ? text_of(event.as_object()->find("event")) : "");
        }
    }
    return names;
}

// Works on the raw text because the order of the keys is what callers check. It suits flat
// properties whose text has no closing brace, as a match ends at the first one, and it lists only
// members with string values: {"k":"v","n":1} gives just "k".
std::vector<std::vector<std::string>> property_keys(const std::string& body) {
    std::vector<std::vector<std::string>> events;
    const std::regex object(R"re("properties":\{([^}]*)\})re");
    const std::regex key(R"re("([^"]*)":"(?:[^"\\]|\\.)*")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), object); it != std::sregex_iterator(); ++it) {
        const std::string members = (*it)[1];
        auto& keys = events.emplace_back();
        for (auto k = std::sregex_iterator(members.begin(), members.end(), key); k != std::sregex_iterator(); ++k) {
            keys.push_back((*k)[1]);
        }
    }
    return events;
}

// The port is left at 0 for the bind, so the system picks a free one, and `getsockname` writes it
// back into `address`. The thread starts last because it uses the listener and the pipe at once.
BatchServer::BatchServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

BatchServer::~BatchServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    (void)!::write(wake_[1], "x", 1);
    // Joined first, because only this thread adds to `connections_`; after that the list can be
    // walked without the lock.
    acceptor_.join();
    // Held requests end through the stop flag, but a thread still reading waits for its peer to
    // send or close, so clients should be gone by now.
    for (std::thread& connection : connections_) {
        connection.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string BatchServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BatchServer::answer_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void BatchServer::hold_next(std::size_t count) {
    std::lock_guard lock(mutex_);
    held_ = count;
}

std::vector<Request> BatchServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The count is the total since the server started, not since the last call. False means the limit
// passed first.
bool BatchServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void BatchServer::accept_loop() {
    for (;;) {
        // Polls without a time-out; the byte in the pipe is what ends the loop at shutdown.
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void BatchServer::serve(int connection) {
    Request request;
    if (read_request(connection, request)) {
        std::unique_lock lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer finds the request
        // listed, and held requests count for `wait_for_requests` too.
        requests_.push_back(std::move(request));
        changed_.notify_all();
        if (held_ > 0) {
            --held_;
            // Waiting gives up the mutex, so other connections are still served. A notification
            // for a new request does not end the wait; only the stop does, and the connection then
            // closes without an answer.
            changed_.wait(lock, [this] { return stopping_; });
        } else {
            // The status is read under the lock, and the write happens outside it so that a slow
            // peer blocks no one else. Each connection carries one request, hence "Connection:
            // close".
            const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                      " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            lock.unlock();
            (void)!::write(connection, reply.data(), reply.size());
        }
    }
    ::close(connection);
}

}  // namespace quorel_analytics::testing
