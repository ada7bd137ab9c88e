#pragma once

// The registry of everything that can be captured: microphones, cameras,
// displays and windows. It lists them when it is made, lists them again
// every 2 seconds on its thread "win-source-manager", keeps the list current
// and broadcasts what appeared (`Connected`) and what vanished
// (`Disconnected`). A source that keeps its id keeps its first object, name
// included, however its name changes later.
//
//     auto manager = SourceManager::create();
//     auto updates = manager->subscribe();   // only what is sent from now on
//     auto current = manager->sources();
//
// The order of the list follows the listings (microphones, cameras, then
// displays and windows); no consumer relies on it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quorel_async/broadcast.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_capture/source.hpp"

namespace quorel_capture::linux::source {

inline constexpr std::string_view kTarget = "quorel_capture::linux::source";
inline constexpr std::size_t kUpdateCapacity = 32;
inline constexpr std::chrono::seconds kRefreshInterval{2};

enum class SourceStatus : std::uint8_t { Connected, Disconnected };

struct SourceEntry {
    SharedSource source;
    SourceStatus status = SourceStatus::Connected;
    // Every source found on this platform may be captured.
    bool authorized = true;
};

using SourceList = std::vector<SourceEntry>;
using UpdateReceiver = quorel_async::broadcast::Receiver<SourceList>;

// One kind's listing; the first failing one fails a refresh.
using Enumerate = std::function<std::expected<std::vector<SharedSource>, CaptureError>()>;

// What a refresh lists, in this order.
struct Enumerators {
    Enumerate microphones;
    Enumerate cameras;
    Enumerate screens;

    // The machine's PulseAudio server and X display, each with a watch of
    // its own; no cameras yet.
    static Enumerators system();
};

// The list the manager keeps, shared with its thread: the refreshing thread
// replaces it, callers on any thread read it, `entries` under `mutex`.
struct SharedSourceList {
    std::mutex mutex;
    SourceList entries;
};

// One refresh: lists every kind, replaces `list` with what was found and
// returns what changed. A failing listing leaves the list as it was.
std::expected<SourceList, CaptureError> update_sources(SharedSourceList& list, const Enumerators& enumerators);

class SourceManager {
public:
    // Lists the sources once on the calling thread, then starts the thread
    // that refreshes them. Fails with the first listing's error.
    static std::expected<SourceManager, CaptureError> create(Enumerators enumerators = Enumerators::system());

    SourceManager(SourceManager&&) noexcept;
    SourceManager& operator=(SourceManager&&) noexcept;
    // Stops the refreshing thread (waiting for a refresh under way); the
    // receivers then see the broadcast closed.
    ~SourceManager();

    // A copy of the list: new entries sharing the same sources.
    SourceList sources() const;
    // The update lists sent after this call, kUpdateCapacity at most kept
    // for a receiver that falls behind.
    UpdateReceiver subscribe() const;

private:
    struct State;
    explicit SourceManager(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace quorel_capture::linux::source

namespace quorel_capture::util::sources {

// The new list and the update list of one refresh, from the current list and
// the fresh entries (of which, for one id, the last wins). A source found on
// both sides with the same status and authorisation keeps its old entry and
// is no update; one found only now is an update; one gone is left out of the
// list and is an update as `Disconnected`, with its old source.
struct Updates {
    linux::source::SourceList list;
    linux::source::SourceList updates;
};
Updates compute_updates(const linux::source::SourceList& old_entries, const linux::source::SourceList& new_entries);

}  // namespace quorel_capture::util::sources
