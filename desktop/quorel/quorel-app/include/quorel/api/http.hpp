#pragma once

// One HTTP exchange through libcurl, blocking: callers run it on the
// runtime's blocking pool. http and https only, redirects followed up to 10,
// no cookie store; a hand-set Cookie header is dropped on a redirect to
// another host or port. Nothing of a request or an answer is logged: headers
// and bodies carry sessions and tokens.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorel::api::http {

// A stalled server must not block its caller for good.
struct Limits {
    std::chrono::seconds connect{30};
    // Fails when fewer than one byte a second arrives for this long.
    std::chrono::seconds stall{60};
    // The whole exchange, redirects included; none lets a transfer that
    // keeps moving run as long as it takes (an upload, a download).
    std::optional<std::chrono::milliseconds> total;
    // The most bytes of an answer's body kept; a longer body fails.
    std::optional<std::size_t> body_cap;
};

inline constexpr std::size_t kExchangeBodyCap = 1024 * 1024;
inline constexpr std::chrono::seconds kExchangeTimeout{60};

// A small JSON exchange (sign-in, user, refresh, sign-out, update check,
// feedback report): a server that trickles would otherwise hold a serial
// actor past any stall rule. `http_exchange_timeout` shortens it in tests.
Limits exchange_limits();

struct Request {
    std::string method;
    std::string url;
    // "Name: value" lines.
    std::vector<std::string> headers;
    std::optional<std::string> body;
    Limits limits{};
    // An open file streamed from its start as the body of the upload (PUT),
    // never read into memory; its size goes as Content-Length. Takes the
    // place of `body`; the caller keeps the descriptor, so the file sent is
    // the one it wrote, whatever the name now points to.
    int upload = -1;
};

struct Response {
    int status = 0;
    // The final answer's headers, names as the server sent them, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header named `name` (any case), none without one.
    std::optional<std::string> header(std::string_view name) const;
};

// The answer, whatever its status; libcurl's description when the exchange
// could not be carried out.
std::expected<Response, std::string> perform(const Request& request);

}  // namespace quorel::api::http
