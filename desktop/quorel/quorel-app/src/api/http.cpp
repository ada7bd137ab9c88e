/*
 * Makes one blocking HTTP exchange with libcurl. `perform` turns a `Request` into a header list
 * and transfer options, then runs the transfer, during which `on_header` and `on_body` fill the
 * `Response` through the pointers given to libcurl. Everything libcurl is pointed at lives in
 * `perform` or in the caller's request, and has to stay there until the transfer returns. No
 * handle is kept between calls, so connections are not reused.
 */
#include "quorel/api/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "quorel_time/tunable.hpp"

namespace quorel::api::http {
namespace {

// Deleters for the C handles, so that each early return of `perform` releases what was made up to
// then. `unique_ptr` doesn't call them for null, which `fclose` would not accept.
struct EasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Compares header names without regard to ASCII case, as HTTP requires. It does its own lowering,
// so the process's locale has no say.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// `over_cap` records why the transfer was cut: libcurl itself would report just a write error.
struct BodySink {
    Response* response;
    std::optional<std::size_t> cap;
    bool over_cap = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    // Checked before appending, so the body stays within the cap. With a cap of 10 and 8 bytes
    // held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
    if (sink.cap && sink.response->body.size() + size * count > *sink.cap) {
        sink.over_cap = true;
        // Anything short of the size handed over ends the transfer.
        return 0;
    }
    sink.response->body.append(data, size * count);
    return size * count;
}

// libcurl hands over the header lines of every answer on the way through
// redirects: a status line starts the next answer's headers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    // The data is one header line without a terminating zero, so its length has to come from the
    // two sizes.
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that closes the headers lands here. It is still reported as consumed, as a
    // smaller count would end the transfer.
    if (colon == std::string_view::npos) {
        return size * count;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

}  // namespace

// The limits of a short exchange: a time for the whole of it and a cap on the body. The remaining
// fields keep their defaults.
Limits exchange_limits() {
    Limits limits;
    limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(
        quorel_time::tunable("http_exchange_timeout", kExchangeTimeout));
    limits.body_cap = kExchangeBodyCap;
    return limits;
}

// The first match wins: of several `Set-Cookie` lines only the first is seen through this method.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::expected<Response, std::string> perform(const Request& request) {
    // libcurl's global state must be set up before the first handle. The flag makes threads that
    // arrive together wait for one initialisation.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(std::string("Cannot create an HTTP request"));
    }
    std::vector<std::string> lines = request.headers;
    std::unique_ptr<std::FILE, FileClose> upload;
    curl_off_t upload_size = 0;
    if (request.upload >= 0) {
        // A descriptor of its own: closing the stream leaves the caller's open.
        const int own = ::fcntl(request.upload, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            upload.reset(::fdopen(own, "rb"));
            if (!upload) {
                ::close(own);
            }
        }
        // The size is learnt by seeking to the end, then the stream is rewound so that the upload
        // starts at the first byte. A duplicated descriptor shares its file offset with the
        // original, so the caller's position moves too.
        if (!upload || std::fseek(upload.get(), 0, SEEK_END) != 0 || (upload_size = ftello(upload.get())) < 0 ||
            std::fseek(upload.get(), 0, SEEK_SET) != 0) {
            return std::unexpected(std::error_code(errno, std::generic_category()).message());
        }
        // Sent at once: a server that never answers "100 Continue" would
        // otherwise hold the upload for a second.
        lines.emplace_back("Expect:");
    } else if (!request.body) {
        // libcurl would mark a POST without a body as a form.
        lines.emplace_back("Content-Type:");
    }
    std::unique_ptr<curl_slist, ListFree> headers;
    // A line with a name and nothing after the colon tells libcurl to leave out the header it
    // would add itself.
    for (const auto& line : lines) {
        // Append returns the head of the list, which stays the same once the list has an entry.
        // Releasing before the reset keeps `unique_ptr` from freeing the list it is about to own;
        // on failure the old list is still owned and gets freed.
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (appended == nullptr) {
            return std::unexpected(std::string("Cannot create an HTTP request"));
        }
        (void)headers.release();
        headers.reset(appended);
    }
    Response response;
    char error[CURL_ERROR_SIZE] = {};
    CURL* const easy = curl.get();
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so an answer can't send the transfer to, say, a
    // local file.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Without this, libcurl may use signals for time-outs, which doesn't suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.limits.connect.count()));
    // Together these end a transfer that stays below one byte a second for the stall time. When no
    // total is set, a slow transfer that keeps moving may go on for as long as it needs.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall.count()));
    if (request.limits.total) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total->count()));
    }
    if (request.method != "GET" && request.method != "POST") {
        // A custom method is kept through redirects; GET and POST follow
        // libcurl's rules for them.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The order matters: an upload goes before a body, and a GET is sent without its body. Another
    // method with a body takes the POST branch, where the custom name set above replaces "POST".
    if (upload) {
        // libcurl reads the stream with fread, and rewinds it with fseek
        // for a redirect.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READDATA, upload.get());
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, upload_size);
    } else if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.body || request.method == "POST") {
        // libcurl doesn't copy these bytes; they belong to `request`, which outlives the transfer.
        // The explicit size lets a body hold zero bytes, and the empty literal gives a non-null
        // pointer, as with null libcurl would ask its read callback for data.
        const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    BodySink sink{&response, request.limits.body_cap};
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    const CURLcode code = curl_easy_perform(easy);
    // Looked at before `code`, which in this case would give only a general write failure.
    if (sink.over_cap) {
        return std::unexpected("The answer's body is larger than " + std::to_string(*request.limits.body_cap) +
                               " bytes");
    }
    if (code != CURLE_OK) {
        // libcurl's buffer is more precise but may stay empty, hence the general text for the
        // code.
        return std::unexpected(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
    }
    // libcurl writes through a `long*`, so a `long` is needed here. After redirects this is the
    // status of the last answer.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

}  // namespace quorel::api::http
