#include "quorel_stand_in/stand_in.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quorel_async/select.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_stand_in/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::stand_in {
namespace {

constexpr std::string_view kStandInTarget = "quorel::process::main::runtime::actors::stand_in";

std::mutex g_observer_mutex;
Observer g_observer;
// Counts the loops that are between taking a call and finishing its answer. Several loops can be
// there at once, so it is a counter and not a flag.
std::atomic<int> g_busy = 0;

// A running loop that knows how many requests entered its channel, and how
// many it has taken.
struct Tracked {
    std::function<std::size_t()> sent_count;
    // Guarded by `g_tracked_mutex`: `run` raises it and `idle` compares it with `sent_count()`.
    std::size_t taken = 0;
};
std::mutex g_tracked_mutex;
std::vector<std::shared_ptr<Tracked>> g_tracked;

// Returns null when there is no counter; `run` and `untrack` accept that, and `idle` then sees
// such a loop only through `g_busy`. `spawn` calls this while building the arguments of `run`, so
// the loop is listed before it takes its first request.
std::shared_ptr<Tracked> track(std::function<std::size_t()> sent_count) {
    if (!sent_count) {
        return nullptr;
    }
    auto tracked = std::make_shared<Tracked>(Tracked{std::move(sent_count)});
    std::lock_guard lock(g_tracked_mutex);
    g_tracked.push_back(tracked);
    return tracked;
}

// A loop that ended leaves behind what it never took.
void untrack(const std::shared_ptr<Tracked>& tracked) {
    if (!tracked) {
        return;
    }
    std::lock_guard lock(g_tracked_mutex);
    std::erase(g_tracked, tracked);
}
std::atomic<std::uint32_t> g_window_ids = 0;

void show(std::string_view actor, std::string_view request, const std::string& fields) {
    quorel_log::debug(kStandInTarget, "Stand-in {} actor received {} {}", actor, request, fields);
    // The observer is copied under the lock and called outside it, so it may itself call
    // `set_observer` without deadlock. One that is replaced at that moment can still receive this
    // call.
    Observer observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) {
        observer(actor, request, fields);
    }
}

boost::asio::awaitable<void> run(std::string actor, Next next, std::optional<StopTokens> tokens,
                                 std::shared_ptr<Tracked> tracked) {
    for (;;) {
        std::optional<Call> call;
        if (tokens) {
            // Index 0 means `stop` was cancelled, and the loop then ends without draining what is
            // still queued.
            auto event = co_await quorel_async::select(tokens->stop.cancelled_op(), next());
            if (event.index() == 0) {
                break;
            }
            call = std::get<1>(std::move(event));
        } else {
            call = co_await next();
        }
        if (!call) {
            break;
        }
        // Busy before counted as taken: `idle` never sees the request in
        // neither place.
        ++g_busy;
        if (tracked) {
            std::lock_guard lock(g_tracked_mutex);
            ++tracked->taken;
        }
        show(actor, call->request, call->fields);
        if (call->answer) {
            call->answer();
        }
        // Destroys the answer and whatever it captured before the busy count drops, so these are
        // gone by the time `idle` can return true.
        call.reset();
        --g_busy;
    }
    untrack(tracked);
    quorel_log::debug(kStandInTarget, "Stand-in {} actor ended", actor);
    // Comes after `untrack`, so whoever waits on `stopped` finds the loop already off the tracked
    // list.
    if (tokens) {
        tokens->stopped.cancel();
    }
}

}  // namespace

void spawn(const quorel_async::Executor& executor, std::string_view actor, Next next, std::optional<StopTokens> tokens,
           std::function<std::size_t()> sent_count) {
    // The actor name is copied into a string because the coroutine can outlive the caller's view.
    quorel_async::spawn(executor,
                        run(std::string(actor), std::move(next), std::move(tokens), track(std::move(sent_count))));
}

void record(std::string_view actor, std::string_view request, std::string fields) { show(actor, request, fields); }

void set_observer(Observer observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

// With 3 requests sent and 2 taken the counts differ and this is false. After the third is taken
// they match, but `g_busy` is 1 until its answer has run, so it is still false.
bool idle() {
    {
        std::lock_guard lock(g_tracked_mutex);
        for (const auto& tracked : g_tracked) {
            if (tracked->sent_count() != tracked->taken) {
                return false;
            }
        }
    }
    // Read after the counts: a request already counted as taken has raised `g_busy` first. Read
    // the other way round, a request taken between the two reads could be missed.
    return g_busy.load() == 0;
}

std::uint32_t next_window_id() { return ++g_window_ids; }

void Fields::key(std::string_view key) {
    // An empty buffer means this is the first key, so it opens the object: `text("a", "x")` gives
    // `{"a":"x"` and a following `integer("b", 2)` adds `,"b":2`.
    out_ += out_.empty() ? '{' : ',';
    quorel_json::write_string(out_, key);
    out_ += ':';
}

Fields& Fields::text(std::string_view key, std::string_view value) {
    this->key(key);
    quorel_json::write_string(out_, value);
    return *this;
}

Fields& Fields::optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        return text(key, *value);
    }
    return raw(key, "null");
}

Fields& Fields::number(std::string_view key, double value) {
    this->key(key);
    quorel_json::write_f64(out_, value);
    return *this;
}

Fields& Fields::integer(std::string_view key, std::int64_t value) {
    this->key(key);
    quorel_json::write_i64(out_, value);
    return *this;
}

Fields& Fields::boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

Fields& Fields::texts(std::string_view key, const std::vector<std::string>& values) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out_ += ',';
        }
        quorel_json::write_string(out_, values[i]);
    }
    out_ += ']';
    return *this;
}

// Appends the value unescaped, so the caller must pass one complete JSON value.
Fields& Fields::raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_ += json;
    return *this;
}

std::string Fields::finish() {
    if (out_.empty()) {
        return "{}";
    }
    // Leaves the buffer empty, so the builder can start a new object afterwards.
    return std::exchange(out_, {}) + '}';
}

std::string sources_json(const std::vector<quorel_store::SourceSpec>& sources) {
    std::string out = "[";
    for (const auto& source : sources) {
        // `out` starts as `[`, so a size above 1 means an element is already there. An empty list
        // gives `[]`.
        out += out.size() > 1 ? "," : "";
        out += quorel_store::to_json_text(source);
    }
    return out + ']';
}

}  // namespace quorel::process::main::runtime::actors::stand_in
