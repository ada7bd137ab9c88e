/*
 * Turns buffered events into one JSON document per flush and posts it over a single libcurl
 * handle, reused from request to request. `create` obtains the handle and the constructor settles
 * the address; from then on `flush` drives the rest, trimming the buffer, having `body` write it
 * out and `post` send it. Nothing here locks: the client belongs to the event thread, which both
 * adds events and flushes, and which waits in `flush` while a request is out.
 */
#include "batch_client.hpp"

#include <uuid/uuid.h>

#include <curl/curl.h>

#include <string_view>
#include <utility>

#include "quorel_analytics/event_thread.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/system_info.hpp"

namespace quorel_analytics {
namespace {

constexpr std::string_view kBatchPath = "/batch/";

std::string random_uuid() {
    // The text form has 36 characters, and the 37th byte holds the terminating NUL.
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// libcurl takes a count other than the one it passed as a write error and fails the transfer, so
// the full size is claimed. Without a callback it would write the answer to standard output.
std::size_t discard_answer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// Each call draws a new "distinct_id", so it must be called once per client, and the result kept,
// for the events of a run to share one.
BaseProperties base_properties(const std::string& version) {
    const quorel_sys::OsInfo os = quorel_sys::os_info();
    return {
        {"quorel_version", version},
        {"distinct_id", random_uuid()},
        {"$os", "Linux"},
        {"$os_version", os.version},
        {"$os_arch", os.arch},
        {"$timezone", quorel_sys::system_time_zone()},
    };
}

void BatchClient::CurlCleanup::operator()(void* curl) const { curl_easy_cleanup(curl); }

BatchClient::BatchClient(ServiceSettings service, BaseProperties base, std::unique_ptr<void, CurlCleanup> curl)
    : service_(std::move(service)), base_(std::move(base)), curl_(std::move(curl)) {
    // Views the member, since the parameter has been moved from. Trailing slashes go so that the
    // path's own is the only one: "host//" becomes "host/batch/". `service_.host` itself stays as
    // configured, for the empty check in `flush`.
    std::string_view host = service_.host;
    while (host.ends_with('/')) {
        host.remove_suffix(1);
    }
    url_ = std::string(host) + std::string(kBatchPath);
}

std::expected<BatchClient, std::string> BatchClient::create(ServiceSettings service, BaseProperties base) {
    std::unique_ptr<void, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(std::string("Failed to create PostHog client"));
    }
    return BatchClient(std::move(service), std::move(base), std::move(curl));
}

std::string BatchClient::body() const {
    std::string out = R"({"api_key":)";
    quorel_json::write_string(out, service_.api_key);
    out += R"(,"batch":[)";
    bool first_event = true;
    for (const Event& event : buffer_) {
        // A fresh copy for each event, so that one event's override does not carry over to the
        // next. If an event repeats a key, its last value wins, and the object never holds a key
        // twice.
        BaseProperties properties = base_;
        for (const auto& [key, value] : event.properties) {
            properties.insert_or_assign(key, value);
        }
        out += first_event ? R"({"event":)" : R"(,{"event":)";
        first_event = false;
        quorel_json::write_string(out, event.name);
        out += R"(,"properties":{)";
        bool first_property = true;
        for (const auto& [key, value] : properties) {
            if (!first_property) {
                out += ',';
            }
            first_property = false;
            quorel_json::write_string(out, key);
            out += ':';
            quorel_json::write_string(out, value);
        }
        // Read as each entry is built: the time of the flush, not of the event.
        out += R"(},"timestamp":)";
        quorel_json::write_string(out, batch_timestamp(std::chrono::system_clock::now()));
        out += '}';
    }
    out += "]}";
    return out;
}

std::expected<void, std::string> BatchClient::post(const std::string& body) {
    CURL* curl = curl_.get();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A batch is small: no round trip waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    // libcurl does not copy the list, so it has to outlive the transfer; this owner frees it on
    // both ways out. The same holds for `body`, which is sent from the caller's string.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(service_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl_easy_perform(curl);
    // The handle outlives this call, but the error buffer and the header list do not; left set,
    // they would be dangling pointers in it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // An HTTP error status such as 500 is still CURLE_OK, as CURLOPT_FAILONERROR is not set; only
    // a transfer that broke down or timed out fails here.
    if (code != CURLE_OK) {
        return std::unexpected(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    }
    return {};
}

void BatchClient::flush() {
    if (buffer_.empty()) {
        return;
    }
    if (buffer_.size() > kMaxBatchSize) {
        quorel_log::warn(kAnalyticsTarget, "Buffer size exceeded max batch size, trimming events: {}", buffer_.size());
        // Drops from the front, where the oldest are. If 60 events were kept after a failed
        // request and 70 came since, the first 30 of the 130 go.
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kMaxBatchSize));
    }
    if (service_.host.empty()) {
        // Nowhere to send them; the event thread said so once at its start.
        buffer_.clear();
        return;
    }
    // The buffer is left untouched until the outcome is known, as `body` only reads it.
    if (auto sent = post(body()); !sent) {
        quorel_log::warn(kAnalyticsTarget, "Failed to send events: {}", sent.error());
        return;
    }
    // Whatever the status: the service has seen the events.
    buffer_.clear();
}

}  // namespace quorel_analytics
