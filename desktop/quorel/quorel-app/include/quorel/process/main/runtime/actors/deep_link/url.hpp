#pragma once

// The URL standard's parser, as far as the program's own schemes need it:
// every URL is read by the rules of a scheme that is not special (not http,
// https, ws, wss, ftp or file). The scheme is lowered, the host keeps its
// letter case and is percent-encoded only in its control and non-ASCII
// characters, and path, query and fragment characters are percent-encoded
// by their sets; "%" escapes stay as written. Dot segments are resolved.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::process::main::runtime::actors::deep_link {

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    // Absent without "//"; may be empty ("quorel:///x").
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // A URL without "/" after the scheme's colon has one opaque path text
    // instead of segments.
    bool opaque = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The normalised text.
    std::string serialize() const;
    // The normalised text cut after the first path segment, with
    // "/<redacted>" when more of the path, a query or a fragment followed,
    // and "<redacted>" for user info and for a host other than "account":
    // what log lines may show of a link that can carry a secret.
    std::string redacted() const;
};

// An absolute URL, or the parser's error ("relative URL without a base",
// "empty host", "invalid port number", "invalid domain character",
// "invalid IPv6 address").
std::expected<Url, std::string> parse_url(std::string_view input);

}  // namespace quorel::process::main::runtime::actors::deep_link
