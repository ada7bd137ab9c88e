/*
 * Checks crash reporting over real loopback sockets. The tests put a local address in
 * QUOREL_CRASH_REPORT_ENDPOINT, call init, queue breadcrumbs and errors, then inspect the raw HTTP
 * request or the count of dropped reports. The environment is shared by the whole process, so
 * tests that set the variable clear it again right after init. Sending at process exit needs a
 * process of its own, so one test starts this binary again, filtered to a driver test that ends by
 * exiting.
 */
#include "quorel/crash_report.hpp"

#include "log_test_process.hpp"
#include "quorel/process/exit.hpp"
#include "run_process.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace report = quorel::crash_report;

// A one-request HTTP server on loopback that keeps the request body.
class OneShotServer {
public:
    // The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back for
    // url(). Listening starts before the thread, so a client may connect before serve() reaches
    // accept.
    OneShotServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a serve() still blocked in accept when no client came; without it the
    // join would hang. The descriptor is closed after the join, so the thread never uses a closed
    // or reused number.
    ~OneShotServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/1/store/"; }
    // Blocks until serve() has ended, so request_ is read after its last write without a lock. The
    // empty thread put in its place keeps the destructor's join valid, since joining a thread
    // twice throws.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve() {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            request_.append(buffer, static_cast<std::size_t>(n));
            const auto header_end = request_.find("\r\n\r\n");
            const auto length_at = request_.find("Content-Length: ");
            // A request may arrive over several reads. The length is parsed once the blank line is
            // in, so its digits are complete. With the blank line at 120 and a length of 300,
            // reading stops at 120 + 4 + 300 = 424 bytes; 16 skips the header's name.
            if (header_end != std::string::npos && length_at != std::string::npos &&
                request_.size() >= header_end + 4 + std::stoul(request_.substr(length_at + 16))) {
                break;
            }
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        static_cast<void>(write(client, reply.data(), reply.size()));
        close(client);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST(CrashReport, DisabledOrWithoutEndpointStartsNothing) {
    // Nothing has to listen here: the false flag alone must keep init from starting a client. The
    // second case turns the flag on and takes the endpoint away.
    setenv("QUOREL_CRASH_REPORT_ENDPOINT", "http://127.0.0.1:9/", 1);
    EXPECT_FALSE(report::init({"0.8.2", "main", false}).has_value());
    unsetenv("QUOREL_CRASH_REPORT_ENDPOINT");
    EXPECT_FALSE(report::init({"0.8.2", "main", true}).has_value());
    // No client: these do nothing.
    report::add_breadcrumb("log", "hello", quorel_log::Level::Info);
    report::capture_error("nothing to send");
}

TEST(CrashReport, ReportCarriesReleaseTagsTrailAndContext) {
    OneShotServer server;
    setenv("QUOREL_CRASH_REPORT_ENDPOINT", server.url().c_str(), 1);
    setenv("TZ", "Europe/Zurich", 1);
    auto handle = report::init({"0.8.2", "local_capture", true});
    unsetenv("QUOREL_CRASH_REPORT_ENDPOINT");
    ASSERT_TRUE(handle.has_value());
    // Crumbs 0 to 149 go in and 50 to 149 remain, so the checks below sit on both sides of the
    // cut. The quotes in the searched text make each number match whole.
    for (int i = 0; i < 150; ++i) {
        report::add_breadcrumb("log", "crumb " + std::to_string(i), quorel_log::Level::Warn);
    }
    report::capture_error_with_context("Failed to decode", {"invalid data"}, "error while handling command");
    handle->close();
    unsetenv("TZ");

    const std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /api/1/store/ HTTP/1.1"));
    // These match the serialized text exactly, including key order and missing spaces. The cause
    // stands before the error it led to.
    for (const char* part : {"\"release\":\"0.8.2\"", "\"server_name\":\"client\"",
                             "\"tags\":{\"service\":\"local_capture\",\"timezone\":\"Europe/Zurich\"}",
                             "{\"value\":\"invalid data\"},{\"value\":\"Failed to decode\"}",
                             "\"extra\":{\"message\":\"error while handling command\"}", "\"crumb 149\"",
                             "\"crumb 50\"", "\"level\":\"warning\""}) {
        EXPECT_NE(request.find(part), std::string::npos) << part;
    }
    // The trail keeps the newest hundred.
    EXPECT_EQ(request.find("\"crumb 49\""), std::string::npos);
}

// Runs in a helper process: queues one report and ends the way a failing
// service does.
TEST(CrashReportDriver, FailAfterAReport) {
    if (std::getenv("QUOREL_CRASH_REPORT_ENDPOINT") == nullptr) {
        GTEST_SKIP() << "helper process only";
    }
    auto handle = report::init({"0.8.2", "playback", true});
    ASSERT_TRUE(handle.has_value());
    report::capture_error("Failed to render", {"device lost"});
    // No close() comes first, so the report still queued has to go out on this exit path.
    quorel::process::exit_now(1);
}

TEST(CrashReport, AFailingServiceSendsWhatItQueuedBeforeEnding) {
    OneShotServer server;
    auto helper = quorel::testing::LiveProcess(quorel::testing::self_binary(),
                                               {"--gtest_filter=CrashReportDriver.FailAfterAReport"},
                                               {{"QUOREL_CRASH_REPORT_ENDPOINT", server.url()}});
    EXPECT_EQ(helper.wait(std::chrono::seconds(30)), 1) << helper.err();
    const std::string request = server.request();
    EXPECT_NE(request.find("{\"value\":\"device lost\"},{\"value\":\"Failed to render\"}"), std::string::npos)
        << request;
}

// An endpoint that never answers holds the sender on its first report; the
// reports behind it wait in a bounded queue, and the rest are counted.
TEST(CrashReport, QueuedReportsAreBounded) {
    // Listens but never accepts: the kernel completes the connection from the backlog, and the
    // sender then waits for a reply that never comes.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    listen(silent, 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    setenv("QUOREL_CRASH_REPORT_ENDPOINT", url.c_str(), 1);
    auto handle = report::init({"0.8.2", "main", true});
    unsetenv("QUOREL_CRASH_REPORT_ENDPOINT");
    ASSERT_TRUE(handle.has_value());
    for (int i = 0; i < 1000; ++i) {
        report::capture_error("report " + std::to_string(i));
    }
    const std::size_t dropped = report::dropped_reports();
    // At most 33 of the 1000 may be kept, so at least 967 are dropped; the upper bound shows that
    // at least one was taken.
    EXPECT_GE(dropped, 1000u - 33u);
    EXPECT_LT(dropped, 1000u);
    // Closing waits at most the shutdown time-out for the silent endpoint.
    handle->close();
    close(silent);
}

}  // namespace
