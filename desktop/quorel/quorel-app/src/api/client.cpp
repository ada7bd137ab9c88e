/*
 * Builds the requests for the web API and turns their answers into values or error texts. Each
 * call goes through `send`, which joins the base address and the path, adds the session cookie
 * when there is one, and hands the request to `http::perform`. `token_login` is where a client
 * gains a session after construction: it pulls the cookie out of the answer and stores it, so that
 * later calls carry it. The base addresses come from the environment first and from the build's
 * values otherwise.
 */
#include "quorel/api/client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quorel_json/write.hpp"
#include "quorel_store/model_web_responses.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

#ifndef QUOREL_API_BASE_URL
#error "QUOREL_API_BASE_URL is set by the build"
#endif
#ifndef QUOREL_ACCOUNTS_BASE_URL
#error "QUOREL_ACCOUNTS_BASE_URL is set by the build"
#endif
#ifndef QUOREL_WEB_BASE_URL
#error "QUOREL_WEB_BASE_URL is set by the build"
#endif

namespace quorel::api::client {
namespace {

// The environment wins over the fallback. A variable that is unset or not valid UTF-8 counts as
// absent, so malformed bytes don't reach a URL.
std::string base_from(const char* variable, const char* fallback) {
    if (const char* base = std::getenv(variable); base != nullptr && quorel_sys::is_valid_utf8(base)) {
        return base;
    }
    return fallback;
}

// The application/x-www-form-urlencoded serializer: bytes outside the
// unreserved set of the form encoding become %XX, spaces "+".
std::string form_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // `char` may be signed: without the cast a byte above 0x7f would be negative and print as
        // more than two hex digits. The two bytes C3 A9 become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        if (kept) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Accepts 0x20 to 0x7e and the tab. CR, LF, DEL and bytes above 0x7f are refused; an empty text
// passes.
bool visible_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string api_base_url() { return base_from("QUOREL_API_BASE_URL", QUOREL_API_BASE_URL); }

std::string accounts_base_url() { return base_from("QUOREL_ACCOUNTS_BASE_URL", QUOREL_ACCOUNTS_BASE_URL); }

std::string web_base_url() { return base_from("QUOREL_WEB_BASE_URL", QUOREL_WEB_BASE_URL); }

// The object is put together by hand, so the order of the keys is fixed here. Free text goes
// through `write_string` for its quotes; `severity` is a bare number, and a missing email is
// written as null, not left out.
std::string to_json(const FeedbackReportBody& body) {
    std::string out = "{\"email\":";
    if (body.email) {
        quorel_json::write_string(out, *body.email);
    } else {
        out += "null";
    }
    out += ",\"type\":";
    quorel_json::write_string(out, body.type);
    out += ",\"severity\":" + std::to_string(body.severity) + ",\"context\":";
    quorel_json::write_string(out, body.context);
    out += ",\"description\":";
    quorel_json::write_string(out, body.description);
    out += body.has_attachment ? ",\"hasAttachment\":true}" : ",\"hasAttachment\":false}";
    return out;
}

// The redirect is itself a URL inside a query, so it is encoded whole:
// "/authorize-desktop?env=dev" ends as "%2Fauthorize-desktop%3Fenv%3Ddev". Left bare, its "?" and
// "=" would mix with those of the outer address. `base` should come without a final slash, as both
// paths bring their own.
std::string sign_in_url(std::string_view base, quorel_execution_scope::ExecutionScope scope) {
    const std::string_view suffix =
        scope == quorel_execution_scope::ExecutionScope::Dev ? "/authorize-desktop?env=dev" : "/authorize-desktop";
    const std::string redirect = std::string(base) + std::string(suffix);
    return std::string(base) + "/sign-in?redirectUrl=" + form_encoded(redirect);
}

std::string sign_in_url() {
    return sign_in_url(accounts_base_url(), quorel_execution_scope::ExecutionScope::current());
}

// Takes what stands between the cookie's name with "=" and the next ";", so the attributes after
// it are dropped. An empty value is returned as an empty string, not as a failure.
std::expected<std::string, std::string> session_from_set_cookie(std::string_view value) {
    const std::string name = std::string(kSessionCookieName) + '=';
    const auto at = value.find(name);
    if (at == std::string_view::npos) {
        return std::unexpected(std::string("No session cookie found"));
    }
    std::string_view rest = value.substr(at + name.size());
    // `npos` is the largest size, so the minimum picks whichever end comes first, and `substr`
    // keeps the whole rest when neither is found.
    rest = rest.substr(0, std::min(rest.find(';'), rest.find(name)));
    return std::string(rest);
}

// The base address is read once, here: a later change of the environment doesn't reach a client
// that exists.
ApiClient::ApiClient(std::optional<std::string> session, http::Limits limits)
    : base_url_(api_base_url()), session_(std::move(session)), limits_(limits) {}

// An error means that the exchange itself failed. An answer such as 404 is returned as a response,
// and its status is for the caller to judge.
std::expected<http::Response, std::string> ApiClient::send(std::string_view method, std::string_view path,
                                                           std::optional<std::string> json_body) const {
    http::Request request{std::string(method), base_url_ + std::string(path), {}, std::move(json_body), limits_};
    if (request.body) {
        request.headers.emplace_back("Content-Type: application/json");
    }
    if (session_) {
        request.headers.push_back("Cookie: " + std::string(kSessionCookieName) + '=' + *session_);
    }
    return http::perform(request);
}

// A failed exchange returns early through `TRY`. The lambda turns a parse failure into text, so
// that both kinds of failure reach the caller in the same form.
std::expected<ApiResult<quorel_store::UserMeResponse>, std::string> ApiClient::get_user_me() const {
    auto response = TRY(send("GET", kUserPath));
    return read_response<quorel_store::UserMeResponse>(
        std::move(response), [](std::string_view body) -> std::expected<quorel_store::UserMeResponse, std::string> {
            auto user = quorel_store::from_json_text<quorel_store::UserMeResponse>(body);
            if (!user) {
                return std::unexpected(user.error().to_string());
            }
            return std::move(*user);
        });
}

// `session_` is assigned last, once the status, the header and the cookie have passed, so a failed
// login leaves the earlier session in place.
std::expected<void, std::string> ApiClient::token_login(std::string_view token) {
    std::string body = "{\"token\":";
    quorel_json::write_string(body, token);
    body += '}';
    // The login is made for nobody: no cookie goes with it.
    ApiClient anonymous = *this;
    anonymous.session_.reset();
    auto response = TRY(anonymous.send("POST", kTokenLoginPath, std::move(body)));
    if (response.status < 200 || response.status > 299) {
        return std::unexpected(std::string("Failed to login with token"));
    }
    const auto cookie = response.header("Set-Cookie");
    if (!cookie) {
        return std::unexpected(std::string("No session cookie found"));
    }
    // `send` puts this value back into a header line, where a stray line break would start another
    // header.
    if (!visible_ascii(*cookie)) {
        return std::unexpected(std::string("Set-Cookie header holds characters other than visible ASCII"));
    }
    auto session = TRY(session_from_set_cookie(*cookie));
    session_ = std::move(session);
    return {};
}

// An error here means that the exchange failed; the answer's status is not looked at. The method
// is const, so the client keeps its cookie.
std::expected<void, std::string> ApiClient::logout() const {
    TRY(send("POST", kLogoutPath));
    return {};
}

}  // namespace quorel::api::client
