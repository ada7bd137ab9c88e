#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_log/log.hpp"

// Crash and error reports to the error-tracking service. The endpoint is a
// setting (QUOREL_CRASH_REPORT_ENDPOINT); without one, or in the dev scope,
// no client starts and every operation below does nothing.
namespace quorel::crash_report {

struct CrashReportConfig {
    std::string release;
    std::string name;
    bool enabled = false;
};

class Client;

// Owns the running client; closing (or destroying) it sends what is queued,
// waiting at most the shutdown time-out, and stops the client.
class ClientHandle {
public:
    explicit ClientHandle(std::shared_ptr<Client> client);
    ClientHandle(ClientHandle&&) noexcept;
    ClientHandle& operator=(ClientHandle&&) noexcept;
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;
    ~ClientHandle();

    void close();

private:
    std::shared_ptr<Client> client_;
};

std::optional<ClientHandle> init(const CrashReportConfig& config);

// The breadcrumb trail (at most 100, oldest dropped) sent with the next report.
void add_breadcrumb(std::string_view type, std::string_view message, quorel_log::Level level);

// An error report from an error's message and its chain of causes, outermost first.
void capture_error(std::string_view message, const std::vector<std::string>& causes = {});

// The same, with the extra value "message" set to `context`.
void capture_error_with_context(std::string_view message, const std::vector<std::string>& causes,
                                std::string_view context);

// Sends what is queued, waiting at most the client's shutdown time-out (2 s),
// without stopping the client: for a process that ends at once.
void flush();

// Reports waiting to be sent are bounded; a report captured while the queue
// is full is dropped and counted here (for the process's client).
std::size_t dropped_reports();

}  // namespace quorel::crash_report
