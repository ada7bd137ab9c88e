#pragma once

// The client of the maker's API service and the addresses of the services.
// A signed-in user is the value of one cookie, "quorel-login-session", which
// a token login obtains and every later request sends back by hand.
//
// Each request blocks until its answer is in: callers run them on the
// runtime's blocking pool. One client per operation, owned by one task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorel/api/http.hpp"
#include "quorel_execution_scope/execution_scope.hpp"

namespace quorel_store {
struct UserMeResponse;
}

namespace quorel::api::client {

inline constexpr std::string_view kSessionCookieName = "quorel-login-session";
inline constexpr std::string_view kUserPath = "/protected/user/me";
inline constexpr std::string_view kTokenLoginPath = "/auth/token-login";
inline constexpr std::string_view kLogoutPath = "/auth/logout";
inline constexpr std::string_view kFeedbackReportPath = "/feedback/report";

// `QUOREL_API_BASE_URL` / `QUOREL_ACCOUNTS_BASE_URL` when set and valid
// UTF-8 (taken as they are, even empty), else the address the build was
// configured with. Read at every call.
std::string api_base_url();
std::string accounts_base_url();
// `QUOREL_WEB_BASE_URL` likewise: the maker's web site, with the release
// information and the update page.
std::string web_base_url();

// The accounts site's sign-in page, which sends the browser back to the
// program through its deep link.
std::string sign_in_url();
std::string sign_in_url(std::string_view base, quorel_execution_scope::ExecutionScope scope);

// The session in the first Set-Cookie header's value: the text after the
// first "quorel-login-session=" up to ";", the next cookie name or the end
// (possibly empty); "No session cookie found" without one.
std::expected<std::string, std::string> session_from_set_cookie(std::string_view value);

// The body of a feedback report's creation.
struct FeedbackReportBody {
    std::optional<std::string> email;
    std::string type;
    int severity = 0;
    std::string context;
    std::string description;
    bool has_attachment = false;
};
// The service reads the keys in this order: "email", "type", "severity",
// "context", "description", "hasAttachment".
std::string to_json(const FeedbackReportBody& body);

struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct Failure {
    std::uint16_t status_code = 0;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};
// A JSON answer of the expected type `T`, a 401, or any other status.
template <class T>
using ApiResult = std::variant<T, Unauthorized, Failure>;

class ApiClient {
public:
    // The API base as it is now.
    explicit ApiClient(std::optional<std::string> session, http::Limits limits = http::exchange_limits());

    // `base_url` + `path`, with the JSON body and the session cookie when
    // there are any. An HTTP error status is an answer, not an error.
    std::expected<http::Response, std::string> send(std::string_view method, std::string_view path,
                                                    std::optional<std::string> json_body = std::nullopt) const;

    // 2xx: the body decoded by `decode` (its error text when it does not
    // decode); 401: `Unauthorized`; else `Failure` with the body.
    template <class T, class Decode>
    static std::expected<ApiResult<T>, std::string> read_response(http::Response response, Decode decode) {
        if (response.status >= 200 && response.status <= 299) {
            std::expected<T, std::string> decoded = decode(response.body);
            if (!decoded) {
                return std::unexpected(std::move(decoded.error()));
            }
            return ApiResult<T>(std::move(*decoded));
        }
        if (response.status == 401) {
            return ApiResult<T>(Unauthorized{});
        }
        return ApiResult<T>(Failure{static_cast<std::uint16_t>(response.status), std::move(response.body)});
    }

    std::expected<ApiResult<quorel_store::UserMeResponse>, std::string> get_user_me() const;
    // On success the client holds the new session.
    std::expected<void, std::string> token_login(std::string_view token);
    // Succeeds once any answer arrived, whatever its status.
    std::expected<void, std::string> logout() const;

    const std::optional<std::string>& session() const { return session_; }
    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::optional<std::string> session_;
    http::Limits limits_;
};

}  // namespace quorel::api::client
