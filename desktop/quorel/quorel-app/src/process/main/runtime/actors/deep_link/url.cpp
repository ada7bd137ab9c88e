/*
 * Splits a link into the parts of a Url, percent-encoding them on the way, and writes a Url back
 * as text, in full or with its private parts hidden. parse_url cleans the input, then cuts off the
 * scheme, fragment, query and authority in that order, and what remains is the path. A Url ends up
 * either with a list of path segments or, when there is neither a host nor a leading slash, with
 * one opaque string. serialize and redacted share serialize_origin, so both write scheme, host and
 * port alike. Errors are returned as text and end the parse.
 */
#include "quorel/process/main/runtime/actors/deep_link/url.hpp"
#include "quorel_sys/try.hpp"

#include <algorithm>

namespace quorel::process::main::runtime::actors::deep_link {
namespace {

// The percent-encode sets, nested as the standard defines them. Bytes of a
// multi-byte UTF-8 character are all above 0x7E, so encoding byte by byte
// encodes the character.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// The range from '[' to '^' takes in the backslash and ']' too. These characters would otherwise
// be read as delimiters when the user information is written back.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Writes each byte in the set as '%' and two upper-case hex digits: a space, 0x20, gives "%20"
// from 0x20 >> 4 = 2 and 0x20 & 0xF = 0. '%' itself is in none of the sets, so an escape already
// present stays as it is and is not encoded twice.
template <class InSet>
std::string encode(std::string_view text, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_forbidden_host_char(char c) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal; as a plain C string it would end at its
    // leading NUL and match nothing.
    return "\0\t\n\r #/:<>?@[\\]^|"sv.find(c) != std::string_view::npos;
}

bool is_single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

// A dot may come as an escape in either case, so ".%2E" climbs one level just as ".." does.
bool is_double_dot(std::string_view segment) {
    const std::string low = lowered(segment);
    return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// A host of a non-special URL: an address in brackets, kept as written, or
// an opaque host.
std::expected<std::string, std::string> parse_host(std::string_view text) {
    if (text.starts_with('[')) {
        // The size test refuses "[]", which has both brackets but nothing between them.
        if (!text.ends_with(']') || text.size() < 3) {
            return std::unexpected(std::string("invalid IPv6 address"));
        }
        for (const char c : text.substr(1, text.size() - 2)) {
            if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') {
                return std::unexpected(std::string("invalid IPv6 address"));
            }
        }
        return std::string(text);
    }
    if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) {
        return std::unexpected(std::string("invalid domain character"));
    }
    return encode(text, in_c0_control_set);
}

// The authority between "//" and the path: user information, host, port.
std::expected<void, std::string> parse_authority(std::string_view authority, Url& url) {
    // The last '@' ends the user information, so in "a@b@host" the name is "a@b", stored as
    // "a%40b", and the host is "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first ':' splits name from password, so later ones belong to the password: "u:p:q"
        // gives "u" and "p%3Aq".
        const auto colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) {
            url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
        }
        authority = authority.substr(at + 1);
        if (authority.empty()) {
            return std::unexpected(std::string("empty host"));
        }
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    const auto bracket_end = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    // The search starts at the closing bracket, because the colons inside an address are not port
    // separators: "[::1]:80" gives host "[::1]" and port "80". Without a closing bracket it starts
    // at 0, and parse_host then refuses the host.
    const auto colon = authority.find(':', bracket_end == std::string_view::npos ? 0 : bracket_end);
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.empty()) {
            return std::unexpected(std::string("empty host"));
        }
    }
    auto parsed = TRY(parse_host(host));
    url.host = std::move(parsed);
    // A colon with nothing after it, as in "host:", is accepted and leaves the port unset.
    if (port && !port->empty()) {
        std::uint32_t value = 0;
        for (const char c : *port) {
            if (!is_digit(c)) {
                return std::unexpected(std::string("invalid port number"));
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after every digit, so value is at most 65535 before it is multiplied and
            // cannot overflow, however long the text. "70000" is refused at its fifth digit.
            if (value > 65535) {
                return std::unexpected(std::string("invalid port number"));
            }
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    return {};
}

// The segments of a path that begins with "/", dot segments resolved.
std::vector<std::string> parse_path(std::string_view path) {
    std::vector<std::string> segments;
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string segment = encode(rest.substr(0, slash), in_path_set);
        if (is_double_dot(segment)) {
            // A ".." at the root has nothing to remove and is dropped.
            if (!segments.empty()) {
                segments.pop_back();
            }
            // A dot segment at the end stands for a folder, so an empty segment is added to keep
            // the trailing slash: "/a/b/.." becomes "/a/".
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot(segment)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(segment);
        }
        if (last) {
            return segments;
        }
        rest = rest.substr(slash + 1);
    }
}

// Everything up to the path: scheme, and the authority when there is a host.
std::string serialize_origin(const Url& url) {
    std::string out = url.scheme + ':';
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out += ':' + url.password;
            }
            out += '@';
        }
        out += *url.host;
        if (url.port) {
            out += ':' + std::to_string(*url.port);
        }
    } else if (!url.opaque && url.path.size() > 1 && url.path.front().empty()) {
        // Without it the text would read "scheme://" and the empty first
        // segment would come back as a host.
        out += "/.";
    }
    return out;
}

}  // namespace

std::string Url::serialize() const {
    std::string out = serialize_origin(*this);
    if (opaque) {
        out += opaque_path;
    } else {
        for (const auto& segment : path) {
            out += '/' + segment;
        }
    }
    if (query) {
        out += '?' + *query;
    }
    if (fragment) {
        out += '#' + *fragment;
    }
    return out;
}

std::string Url::redacted() const {
    // User info can be a password, and a host the program does not serve
    // anything the sender chose: both go like a path's secret.
    Url origin = *this;
    if (!origin.username.empty() || !origin.password.empty()) {
        origin.username = "<redacted>";
        // With the password cleared, serialize_origin writes one placeholder before the '@', which
        // does not tell whether there was a password.
        origin.password.clear();
    }
    if (origin.host && !origin.host->empty() && *origin.host != "account") {
        origin.host = "<redacted>";
    }
    std::string out = serialize_origin(origin);
    bool more = query.has_value() || fragment.has_value();
    if (opaque) {
        const auto slash = opaque_path.find('/');
        out += opaque_path.substr(0, slash);
        more = more || slash != std::string::npos;
    } else if (!path.empty()) {
        out += '/' + path.front();
        more = more || path.size() > 1;
    }
    // One marker stands for further segments, query and fragment together, so the text shows that
    // something was left out but not what.
    if (more) {
        out += "/<redacted>";
    }
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
    // Leading and trailing controls and spaces go, tabs and line ends
    // anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    // The cast matters where char is signed: bytes of a UTF-8 character would be negative there
    // and be stripped as if they were controls.
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string text;
    text.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text += c;
        }
    }

    // The scheme must begin with a letter and hold only letters, digits, '+', '-' and '.' up to
    // the first colon.
    const auto colon = text.find(':');
    if (text.empty() || !is_alpha(text.front()) || colon == std::string::npos ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
        return std::unexpected(std::string("relative URL without a base"));
    }
    Url url;
    url.scheme = lowered(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // The fragment is cut before the query, so a '?' after the '#' belongs to the fragment. Both
    // go before the authority is sought, so a '/' inside them cannot be taken for the start of the
    // path.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), in_query_set);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto path_start = rest.find('/');
        TRY(parse_authority(rest.substr(0, path_start), url));
        rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    // After an authority the rest is either empty or begins with '/', so a Url with a host is
    // never opaque; without a slash its path stays empty.
    if (rest.starts_with('/')) {
        url.path = parse_path(rest);
    } else if (!url.host) {
        url.opaque = true;
        url.opaque_path = encode(rest, in_c0_control_set);
    }
    return url;
}

}  // namespace quorel::process::main::runtime::actors::deep_link
