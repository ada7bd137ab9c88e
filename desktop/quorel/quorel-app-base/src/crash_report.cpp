/*
 * Collects breadcrumbs and error reports in memory and posts the reports as JSON to the endpoint
 * named by an environment variable. `init` creates a `Client`, starts its sender thread and
 * publishes it in `process_client`; the free functions fetch it from there and do nothing when
 * there is none. `capture` serialises a report together with the current breadcrumbs and queues
 * it, and `send_loop` posts from the queue one at a time. Closing the `ClientHandle` first
 * withdraws the client from the process, then gives the queue a bounded time to drain and joins
 * the thread.
 */
#include "quorel/crash_report.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "quorel_json/write.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/system_info.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::crash_report {
namespace {

// The oldest breadcrumb makes room for the newest: the 101st pushes out the first.
constexpr std::size_t kMaxBreadcrumbs = 100;
// Reports wait here while the sender posts one at a time; an endpoint that
// does not answer must not let them pile up without end.
constexpr std::size_t kMaxQueuedReports = 32;
// Bounds each wait for the queue to drain: in `close`, in the public `flush` and in the panic
// hook. It is shorter than the time a single post may take, which is why `close` also needs
// `abort_`.
constexpr auto kShutdownTimeout = std::chrono::seconds(2);

struct Breadcrumb {
    std::string type;
    std::string message;
    std::string level;
    double timestamp;
};

// Wall-clock time with a fraction, counted from the Unix epoch, because the value is read outside
// this process; a steady clock would mean nothing there.
double unix_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// `Warn` is spelled out as `warning`, and every level not listed becomes `debug`.
std::string_view level_text(quorel_log::Level level) {
    switch (level) {
        case quorel_log::Level::Error: return "error";
        case quorel_log::Level::Warn: return "warning";
        case quorel_log::Level::Info: return "info";
        default: return "debug";
    }
}

// libcurl, loaded when a process first reports: linked, it and the dozens of
// libraries it needs were loaded at every start of every role.
struct CurlApi {
    // `dlsym` checks no types, so these signatures must match libcurl's own. `easy_setopt` is
    // variadic: each value must be passed with exactly the type its option expects, hence `1L` and
    // the cast to `curl_off_t` in `post`.
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* curl);
    void (*easy_reset)(CURL* curl);
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// Null when the library or one of its functions is missing: reports are
// then not sent.
const CurlApi* curl_api() {
    // Runs once, even when several threads ask at the same time. A failure is kept too: later
    // calls return null without trying to load again. The library is never unloaded, so the
    // pointers stay valid until the process ends.
    static const CurlApi* const api = []() -> const CurlApi* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        static CurlApi loaded{};
        bool complete = true;
        auto find = [&](auto& function, const char* name) {
            // `decltype(function)` is a reference here, and the cast needs the plain pointer type.
            // One missing function leaves `complete` false for good.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            complete = complete && function != nullptr;
        };
        find(loaded.global_init, "curl_global_init");
        find(loaded.easy_init, "curl_easy_init");
        find(loaded.easy_cleanup, "curl_easy_cleanup");
        find(loaded.easy_reset, "curl_easy_reset");
        find(loaded.easy_setopt, "curl_easy_setopt");
        find(loaded.easy_perform, "curl_easy_perform");
        find(loaded.slist_append, "curl_slist_append");
        find(loaded.slist_free_all, "curl_slist_free_all");
        // The test of `complete` comes first, so `global_init` is not called through a null
        // pointer. Running it inside the static's initialisation puts it before any easy handle is
        // made.
        if (!complete || loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return nullptr;
        }
        return &loaded;
    }();
    return api;
}

// Two 64-bit numbers of 16 digits each, zero-padded, give 32 hexadecimal digits. Each thread has
// its own generator, so no lock is needed.
std::string event_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", generator(), generator());
}

}  // namespace

// One client per process: a queue of finished reports that a named thread
// posts one after the other. Any thread adds breadcrumbs and reports; the
// sender thread alone posts. `mutex_` guards the breadcrumbs, the queue and
// the flags below it, never a post: the sender takes a report out under the
// lock and sends it without.
class Client {
public:
    Client(std::string endpoint, CrashReportConfig config, std::string time_zone)
        : endpoint_(std::move(endpoint)), config_(std::move(config)), time_zone_(std::move(time_zone)) {}

    void start() {
        // The handle joins this thread on close, so the client outlives it.
        sender_ = quorel_sys::spawn_thread("crash-report", [this] { send_loop(); });
    }

    // Reports do not use breadcrumbs up: two errors in a row both carry the trail that led to
    // them.
    void add_breadcrumb(Breadcrumb breadcrumb) {
        std::lock_guard lock(mutex_);
        breadcrumbs_.push_back(std::move(breadcrumb));
        if (breadcrumbs_.size() > kMaxBreadcrumbs) {
            breadcrumbs_.pop_front();
        }
    }

    // Serialises the report on the calling thread, so the views need to live only for this call.
    // When 32 reports are waiting, the new one is dropped and counted and the older ones stay.
    // After `close` nothing is accepted, as no sender is left to post it.
    void capture(std::string_view level, std::string_view message, const std::vector<std::string>& causes,
                 std::optional<std::string_view> context) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        if (queue_.size() >= kMaxQueuedReports) {
            ++dropped_;
            return;
        }
        queue_.push_back(build_report(level, message, causes, context));
        // The sender and callers of `flush` wait on the same condition variable; waking just one
        // could reach a `flush` and leave the sender asleep.
        changed_.notify_all();
    }

    // Waits until every queued report has been posted or the time-out passed.
    void flush(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: the last report has left it while its post is still
        // running, and `sending_` covers that gap. The caller is not told whether the time-out
        // ended the wait.
        changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
    }

    // Counts only reports refused by a full queue, not failed posts or reports discarded by
    // `close`.
    std::size_t dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
        }
        // Called without the lock, since `flush` takes `mutex_` itself. Reports captured during
        // this wait are still accepted.
        flush(kShutdownTimeout);
        {
            // What the time-out left unsent is given up, and a post still
            // under way is cut short, so closing stays within its bound.
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            abort_.store(true, std::memory_order_relaxed);
            changed_.notify_all();
        }
        // Joined after the lock is released: the sender needs `mutex_` to finish its loop, so
        // joining under it would deadlock.
        if (sender_.joinable()) {
            sender_.join();
        }
    }

private:
    // The caller holds `mutex_`, because the breadcrumbs are read here.
    std::string build_report(std::string_view level, std::string_view message, const std::vector<std::string>& causes,
                             std::optional<std::string_view> context) {
        std::string out;
        quorel_json::TextWriter w(out);
        w.begin_object(0);
        w.key("event_id");
        w.string(event_id());
        w.key("timestamp");
        w.f64(unix_seconds());
        w.key("platform");
        w.string("native");
        w.key("level");
        w.string(level);
        w.key("release");
        w.string(config_.release);
        w.key("server_name");
        w.string("client");
        w.key("tags");
        w.begin_object(2);
        w.key("service");
        w.string(config_.name);
        w.key("timezone");
        w.string(time_zone_);
        w.end_object();
        w.key("exception");
        w.begin_object(1);
        w.key("values");
        // The message goes last, after its causes: "save failed" with the causes {"write failed",
        // "disk full"} gives "disk full", "write failed", "save failed".
        w.begin_array(causes.size() + 1);
        // Innermost cause first, as error trackers list a chain.
        for (auto cause = causes.rbegin(); cause != causes.rend(); ++cause) {
            w.begin_object(1);
            w.key("value");
            w.string(*cause);
            w.end_object();
        }
        w.begin_object(1);
        w.key("value");
        w.string(message);
        w.end_object();
        w.end_array();
        w.end_object();
        if (context) {
            w.key("extra");
            w.begin_object(1);
            w.key("message");
            w.string(*context);
            w.end_object();
        }
        w.key("breadcrumbs");
        w.begin_object(1);
        w.key("values");
        w.begin_array(breadcrumbs_.size());
        for (const Breadcrumb& b : breadcrumbs_) {
            w.begin_object(4);
            w.key("type");
            w.string(b.type);
            w.key("message");
            w.string(b.message);
            w.key("level");
            w.string(b.level);
            w.key("timestamp");
            w.f64(b.timestamp);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        w.end_object();
        return out;
    }

    void send_loop() {
        // Not null here: `init` creates no client unless `curl_api()` succeeded. The qualified
        // name is needed because the local reference hides the function.
        const CurlApi& curl_api = *crash_report::curl_api();
        // When no handle can be made, the loop still takes reports out and discards them, so
        // `flush` does not wait for a queue that nobody empties.
        CURL* curl = curl_api.easy_init();
        for (;;) {
            std::string report;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) {
                    break;
                }
                report = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the `pop_front`; otherwise `flush` could see an empty
                // queue and an idle sender while a report is about to be posted.
                sending_ = true;
            }
            if (curl != nullptr) {
                post(curl_api, curl, report);
            }
            std::lock_guard lock(mutex_);
            sending_ = false;
            changed_.notify_all();
        }
        if (curl != nullptr) {
            curl_api.easy_cleanup(curl);
        }
    }

    // Delivery is best effort: a failed post never affects the process.
    void post(const CurlApi& curl_api, CURL* curl, const std::string& body) {
        curl_slist* headers = curl_api.slist_append(nullptr, "Content-Type: application/json");
        // Clears the options of the previous post, so all of them are set again below. libcurl
        // copies neither the header list nor the body, so both must live until `easy_perform`
        // returns.
        curl_api.easy_reset(curl);
        curl_api.easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
        curl_api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Keeps libcurl from using signals for its time-outs, which does not suit a process with
        // several threads.
        curl_api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        // Discards the response, which libcurl would otherwise write to standard output. Returning
        // the full size marks it as consumed; any other count would fail the transfer. The `+`
        // turns the lambda into a plain function pointer, as a variadic call needs.
        curl_api.easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        // libcurl calls the progress function only when this is 0. A non-zero result from it
        // aborts the transfer, which is how `abort_` cuts a post short.
        curl_api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_api.easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
        curl_api.easy_setopt(
            curl, CURLOPT_XFERINFOFUNCTION, +[](void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                return static_cast<std::atomic<bool>*>(abort)->load(std::memory_order_relaxed) ? 1 : 0;
            });
        curl_api.easy_perform(curl);
        curl_api.slist_free_all(headers);
    }

    // These three never change after construction, so the sender reads `endpoint_` without the
    // lock.
    const std::string endpoint_;
    const CrashReportConfig config_;
    const std::string time_zone_;

    std::mutex mutex_;
    // Signals a queued report, a finished post and closing.
    std::condition_variable changed_;
    std::deque<Breadcrumb> breadcrumbs_;
    std::deque<std::string> queue_;
    bool sending_ = false;
    bool closed_ = false;
    std::size_t dropped_ = 0;
    // Atomic because the progress callback reads it during a post, when `mutex_` is not held.
    std::atomic<bool> abort_{false};
    // Declared last and so destroyed first, joining while the members the thread uses still exist.
    // The loop watches `closed_` and no stop token, so `close` must run before the client is
    // destroyed.
    std::jthread sender_;
};

namespace {

// The process-wide reporting target, shared by every thread.
std::mutex client_mutex;
std::shared_ptr<Client> process_client;

// Returns a shared copy, so the client stays alive for the caller even if the handle is closed
// meanwhile.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(client_mutex);
    return process_client;
}

}  // namespace

ClientHandle::ClientHandle(std::shared_ptr<Client> client) : client_(std::move(client)) {}
ClientHandle::ClientHandle(ClientHandle&&) noexcept = default;
ClientHandle& ClientHandle::operator=(ClientHandle&& other) noexcept {
    if (this != &other) {
        // The client held so far is shut down before the other is taken over; without the
        // self-check, assigning a handle to itself would close its own client.
        close();
        client_ = std::move(other.client_);
    }
    return *this;
}
ClientHandle::~ClientHandle() { close(); }

// Withdraws the client first, so new calls no longer find it, and compares because a later `init`
// may have published another. `client_mutex` is released before the slow part, so other threads
// are not held up. A second call, or one on a moved-from handle, does nothing.
void ClientHandle::close() {
    if (!client_) {
        return;
    }
    {
        std::lock_guard lock(client_mutex);
        if (process_client == client_) {
            process_client.reset();
        }
    }
    client_->close();
    client_.reset();
}

// Reporting stays off, with no thread started, when it is disabled, the variable is unset or
// empty, or libcurl cannot be used. libcurl is loaded only after the first two checks pass. The
// caller must keep the handle, as destroying it closes the client.
std::optional<ClientHandle> init(const CrashReportConfig& config) {
    const char* endpoint = std::getenv("QUOREL_CRASH_REPORT_ENDPOINT");
    if (!config.enabled || endpoint == nullptr || *endpoint == '\0') {
        return std::nullopt;
    }
    if (curl_api() == nullptr) {
        return std::nullopt;
    }

    auto client = std::make_shared<Client>(endpoint, config, quorel_sys::system_time_zone());
    client->start();
    {
        std::lock_guard lock(client_mutex);
        process_client = client;
    }
    // A panic ends the process right after its hooks, so its report is sent
    // here and waited for.
    quorel_panic::add_hook([](std::string_view message) {
        // The client is looked up when the panic happens, so the hook does nothing once the handle
        // is closed.
        if (auto client = current_client()) {
            client->capture("fatal", message, {}, std::nullopt);
            client->flush(kShutdownTimeout);
        }
    });
    return ClientHandle(std::move(client));
}

void add_breadcrumb(std::string_view type, std::string_view message, quorel_log::Level level) {
    if (auto client = current_client()) {
        client->add_breadcrumb(
            Breadcrumb{std::string(type), std::string(message), std::string(level_text(level)), unix_seconds()});
    }
}

void capture_error(std::string_view message, const std::vector<std::string>& causes) {
    if (auto client = current_client()) {
        client->capture("error", message, causes, std::nullopt);
    }
}

void capture_error_with_context(std::string_view message, const std::vector<std::string>& causes,
                                std::string_view context) {
    if (auto client = current_client()) {
        client->capture("error", message, causes, context);
    }
}

void flush() {
    if (auto client = current_client()) {
        client->flush(kShutdownTimeout);
    }
}

// Also 0 when there is no client, so 0 does not show that reporting is on.
std::size_t dropped_reports() {
    auto client = current_client();
    return client ? client->dropped() : 0;
}

}  // namespace quorel::crash_report
