#pragma once

// The event thread's client of the analytics service: it buffers the events
// and posts them, with the run's base properties, in one request per flush.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quorel_analytics/analytics.hpp"

namespace quorel_analytics {

inline constexpr std::string_view kAnalyticsTarget = "quorel_analytics";

// Sent with every event; an event's own property of the same key wins.
using BaseProperties = std::map<std::string, std::string>;

// A new distinct id for the run, the version, and what the system says of
// itself.
BaseProperties base_properties(const std::string& version);

class BatchClient {
public:
    // Fails with "Failed to create PostHog client" when libcurl gives no
    // handle.
    static std::expected<BatchClient, std::string> create(ServiceSettings service, BaseProperties base);

    void add(Event event) { buffer_.push_back(std::move(event)); }

    // Posts the buffer (its newest 100 events). Any answer of the service
    // empties it; a request that fails keeps it for the next flush.
    void flush();

private:
    struct CurlCleanup {
        void operator()(void* curl) const;
    };
    BatchClient(ServiceSettings service, BaseProperties base, std::unique_ptr<void, CurlCleanup> curl);
    std::string body() const;
    std::expected<void, std::string> post(const std::string& body);

    ServiceSettings service_;
    std::string url_;
    BaseProperties base_;
    std::unique_ptr<void, CurlCleanup> curl_;
    std::deque<Event> buffer_;
};

}  // namespace quorel_analytics
