/*
 * Converts an IPC port between its text form, a tag, a name and a channel number joined by ":::",
 * and an IpcPort. Parsing and formatting mirror each other, while to_name separately turns the
 * name into a socket file path, so a port can parse and still fail there.
 */
#include "quorel/ipc/port.hpp"

#include <charconv>
#include <vector>

#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::ipc {

namespace {

constexpr std::string_view kPortSeparator = ":::";

std::expected<std::uint32_t, std::string> parse_channel_id(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::uint32_t value = 0;
    // Digits are checked first because from_chars stops quietly at a stray character, which would
    // then be reported below as a number too large. "+7" gives 7, "-1" fails here, and 4294967296
    // passes here but overflows.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range || end != text.data() + text.size()) {
        return std::unexpected("number too large to fit in target type");
    }
    return value;
}

}  // namespace

std::expected<std::string, std::string> IpcName::to_name() const {
    if (kind == Kind::Path) {
        if (!name.starts_with('/') || name.size() < 2) {
            return std::unexpected("not a named pipe path");
        }
        return name;
    }
    // The name must be a single file name, since a slash or a dot entry would lead out of the IPC
    // folder it is joined to.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::unexpected("not a named pipe path");
    }
    auto folder = util::directory::ipc_dir();
    if (!folder) {
        return std::unexpected(folder.error().to_string());
    }
    return (*folder / name).string();
}

std::expected<IpcPort, std::string> IpcPort::from_str(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(kPortSeparator);
        // Without a further separator, substr(0, npos) takes the whole rest, so "N:::a:::7" yields
        // "N", "a" and "7". A name that itself contains ":::" makes more than three pieces and is
        // rejected.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        text.remove_prefix(at + kPortSeparator.size());
    }
    if (pieces.size() != 3) {
        return std::unexpected("Invalid IPC port format");
    }
    auto channel_id = TRY(parse_channel_id(pieces[2]));
    IpcName name{pieces[0] == "F" ? IpcName::Kind::Path : IpcName::Kind::Namespaced, std::string(pieces[1])};
    return IpcPort{std::move(name), channel_id};
}

std::string IpcPort::fmt() const {
    std::string text = name.kind == IpcName::Kind::Path ? "F" : "N";
    text += kPortSeparator;
    text += name.fmt();
    text += kPortSeparator;
    text += std::to_string(channel_id);
    return text;
}

}  // namespace quorel::ipc

namespace quorel::process::main {

// The scope's text leads the name, so scopes with different texts get different sockets.
quorel::ipc::IpcName ipc_server_name() {
    auto scope = quorel_execution_scope::ExecutionScope::current();
    return {quorel::ipc::IpcName::Kind::Namespaced, std::string(scope.as_str()) + "-quorel_main.sock"};
}

}  // namespace quorel::process::main
