/*
 * Builds the sign-in address from a base, taken from the environment or the build, and the
 * execution scope. The page to return to travels inside it as an encoded query value.
 */
#include "process/main/runtime/actors/account/login_url.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quorel_sys/utf8.hpp"

#ifndef QUOREL_ACCOUNTS_BASE_URL
#error "QUOREL_ACCOUNTS_BASE_URL is set by the build"
#endif

namespace quorel::process::main::runtime::actors::account {
namespace {

// The application/x-www-form-urlencoded serializer: bytes outside the
// unreserved set of the form encoding become %XX, spaces "+".
std::string form_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where `char` is signed, bytes from 0x80 up would be negative and print wrongly as hex.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        if (kept) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // Two digits are required, so a newline gives "%0A". UTF-8 is escaped byte by byte:
            // "é" becomes "%C3%A9".
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

}  // namespace

std::string accounts_base_url() {
    if (const char* base = std::getenv("QUOREL_ACCOUNTS_BASE_URL");
        base != nullptr && quorel_sys::is_valid_utf8(base)) {
        return base;
    }
    return QUOREL_ACCOUNTS_BASE_URL;
}

std::string login_url(std::string_view base, quorel_execution_scope::ExecutionScope scope) {
    const std::string_view suffix =
        scope == quorel_execution_scope::ExecutionScope::Dev ? "/authorize-desktop?env=dev" : "/authorize-desktop";
    const std::string redirect = std::string(base) + std::string(suffix);
    // Encoding keeps the redirect's own query inside one value: "?env=dev" becomes "%3Fenv%3Ddev".
    // Unencoded, it would blend into the outer address.
    return std::string(base) + "/sign-in?redirectUrl=" + form_encoded(redirect);
}

std::string login_url() {
    return login_url(accounts_base_url(), quorel_execution_scope::ExecutionScope::current());
}

}  // namespace quorel::process::main::runtime::actors::account
