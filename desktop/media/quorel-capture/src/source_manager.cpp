#include "quorel_capture/source_manager.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "quorel_capture/camera_source.hpp"
#include "quorel_capture/microphone_source.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_capture/screencast_portal.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel_capture::util::sources {

using linux::source::SourceEntry;
using linux::source::SourceList;
using linux::source::SourceStatus;

Updates compute_updates(const SourceList& old_entries, const SourceList& new_entries) {
    // The fresh entries by id, the later of two with one id winning; each
    // keeps the place where its id was first found.
    SourceList fresh;
    std::map<std::string, std::size_t, std::less<>> fresh_index;
    for (const SourceEntry& entry : new_entries) {
        auto [at, inserted] = fresh_index.try_emplace(entry.source->id(), fresh.size());
        if (inserted) {
            fresh.push_back(entry);
        } else {
            fresh[at->second] = entry;
        }
    }
    std::map<std::string, const SourceEntry*, std::less<>> old_index;
    for (const SourceEntry& entry : old_entries) {
        old_index.emplace(entry.source->id(), &entry);
    }
    Updates result;
    for (const SourceEntry& entry : fresh) {
        const auto old = old_index.find(entry.source->id());
        if (old != old_index.end() && old->second->status == entry.status &&
            old->second->authorized == entry.authorized) {
            result.list.push_back(*old->second);
            continue;
        }
        result.list.push_back(entry);
        result.updates.push_back(entry);
    }
    for (const SourceEntry& entry : old_entries) {
        if (!fresh_index.contains(entry.source->id())) {
            result.updates.push_back(SourceEntry{entry.source, SourceStatus::Disconnected, entry.authorized});
        }
    }
    return result;
}

}  // namespace quorel_capture::util::sources

namespace quorel_capture::linux::source {

namespace {

// Screens on the portal back-end: the monitors XWayland reports, when it
// runs, name the display sources; the portal asks which one to share.
std::expected<std::vector<SharedSource>, CaptureError> enumerate_portal_screens() {
    std::vector<std::pair<std::string, std::string>> monitors;
    if (auto displays = capture::screen::source::list_displays(); displays) {
        for (const auto& display : *displays) {
            monitors.emplace_back(display.id, display.name);
        }
    }
    return capture::portal::portal_sources(monitors);
}

}  // namespace

Enumerators Enumerators::system() {
    namespace microphone = capture::microphone::source;
    namespace screen = capture::screen::source;
    auto backend = capture::portal::backend();
    if (!backend) {
        quorel_log::error(kTarget, "{}; screens come from X11", backend.error().message);
    }
    Enumerate screens = [watch = screen::new_server_watch()] { return screen::enumerate(*watch); };
    if (backend == capture::portal::Backend::Portal) {
        quorel_log::info(kTarget, "Screens and windows come from the ScreenCast portal");
        screens = enumerate_portal_screens;
    }
    return Enumerators{
        [watch = microphone::new_server_watch()] { return microphone::enumerate(*watch); },
        [] { return capture::camera::source::enumerate(); },
        std::move(screens),
    };
}

std::expected<SourceList, CaptureError> update_sources(SharedSourceList& list, const Enumerators& enumerators) {
    SourceList fresh;
    for (const Enumerate* enumerate : {&enumerators.microphones, &enumerators.cameras, &enumerators.screens}) {
        auto sources = TRY((*enumerate)());
        for (SharedSource& source : sources) {
            fresh.push_back(SourceEntry{std::move(source), SourceStatus::Connected, true});
        }
    }
    std::lock_guard lock(list.mutex);
    auto computed = util::sources::compute_updates(list.entries, fresh);
    list.entries = std::move(computed.list);
    return std::move(computed.updates);
}

struct SourceManager::State {
    State(Enumerators enumerators, quorel_async::broadcast::Sender<SourceList> sender)
        : enumerators(std::move(enumerators)), sender(std::move(sender)) {}

    // Waits one interval; false when the manager is stopping.
    bool wait_interval() {
        std::unique_lock lock(stop_mutex);
        return !stopped.wait_for(lock, refresh_interval, [this] { return stopping; });
    }

    void watch() {
        while (wait_interval()) {
            auto updates = update_sources(list, enumerators);
            if (!updates) {
                quorel_log::error(kTarget, "Error updating sources: {}", updates.error().message);
                continue;
            }
            if (updates->empty()) {
                continue;
            }
            if (auto sent = sender.send(std::move(*updates)); !sent) {
                quorel_log::debug(kTarget, "Error sending source updates: {}", sent.error().message());
            }
        }
    }

    SharedSourceList list;
    const Enumerators enumerators;
    const quorel_async::broadcast::Sender<SourceList> sender;
    // Tests shorten it through QUOREL_TIMINGS (docs/tools.md).
    const std::chrono::nanoseconds refresh_interval = quorel_time::tunable("source_refresh_interval", kRefreshInterval);
    // The manager's destructor (its owner's thread) raises `stopping` under
    // it; the refreshing thread waits on `stopped` between refreshes.
    std::mutex stop_mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::jthread thread;
};

SourceManager::SourceManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
SourceManager::SourceManager(SourceManager&&) noexcept = default;
SourceManager& SourceManager::operator=(SourceManager&& other) noexcept {
    SourceManager dropped(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
}

SourceManager::~SourceManager() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->stop_mutex);
        state_->stopping = true;
    }
    state_->stopped.notify_all();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::expected<SourceManager, CaptureError> SourceManager::create(Enumerators enumerators) {
    auto [sender, first_receiver] = quorel_async::broadcast::channel<SourceList>(kUpdateCapacity);
    auto state = std::make_shared<State>(std::move(enumerators), std::move(sender));
    { auto unheard = std::move(first_receiver); }
    // Nobody can be subscribed yet: the first refresh's updates go nowhere.
    TRY(update_sources(state->list, state->enumerators));
    try {
        state->thread = quorel_sys::spawn_thread("win-source-manager", [watched = state] { watched->watch(); });
    } catch (const std::exception& error) {
        return std::unexpected(CaptureError{error.what()});
    }
    return SourceManager(std::move(state));
}

SourceList SourceManager::sources() const {
    std::lock_guard lock(state_->list.mutex);
    return state_->list.entries;
}

UpdateReceiver SourceManager::subscribe() const { return state_->sender.subscribe(); }

}  // namespace quorel_capture::linux::source
