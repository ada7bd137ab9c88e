// The source preview actor: which sources each page wants previewed, the
// capture service's previews following that list, and each preview's frames
// and audio levels passed on to the windows.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/source_preview/handle.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::source_preview {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::source_preview";

using Result = std::expected<void, std::string>;

// Orders by window first and then by tag, so window 1 with tag b comes before window 2 with tag a.
// The set treats two targets as one when both fields match, which must stay in step with same()
// below.
struct TargetOrder {
    bool operator()(const PreviewTarget& a, const PreviewTarget& b) const {
        return std::tie(a.window_id, a.tag) < std::tie(b.window_id, b.tag);
    }
};

// The page's spec as the capture service takes it.
local_capture::SourceSpec to_capture_spec(const quorel_store::SourceSpec& spec) {
    // Starts without a configuration and is returned that way if the page gave none, or gave one
    // that is neither camera nor screen.
    local_capture::SourceSpec capture{spec.source, std::nullopt};
    if (!spec.configuration) {
        return capture;
    }
    if (const auto* camera = spec.configuration->get_if<quorel_store::SourceConfiguration::Camera>()) {
        // Size and rate are regrouped: a width of 1280, a height of 720 and a rate of 30 become
        // the pair {1280, 720} and 30.0 as a float.
        capture.configuration =
            quorel_store::LocalCaptureSourceConfiguration{quorel_store::LocalCaptureSourceConfiguration::Camera{
                {camera->width, camera->height}, static_cast<float>(camera->framerate)}};
    } else if (const auto* screen = spec.configuration->get_if<quorel_store::SourceConfiguration::Screen>()) {
        // Stays empty when the page set no region. The result is then a screen configuration
        // without a region, which is not the same as no configuration at all.
        std::optional<quorel_store::ScreenCaptureRegion> region;
        if (screen->region) {
            region = quorel_store::ScreenCaptureRegion{screen->region->x, screen->region->y, screen->region->width,
                                                       screen->region->height};
        }
        capture.configuration = quorel_store::LocalCaptureSourceConfiguration{
            quorel_store::LocalCaptureSourceConfiguration::Screen{std::move(region)}};
    }
    return capture;
}

bool same(const PreviewTarget& a, const PreviewTarget& b) { return a.window_id == b.window_id && a.tag == b.tag; }

// One entry per source id, shared by all targets that registered it, so a source shown in several
// places appears once in the list sent to the capture service.
struct PreviewedSource {
    // The latest registration's configuration, whoever registered it.
    quorel_store::SourceSpec spec;
    // Never empty while the entry exists.
    std::set<PreviewTarget, TargetOrder> targets;
};

// Keeps the previewed sources and reacts to requests, capture events and window events in one
// loop. Each is handled to its end before the next is taken, so previewed_ needs no lock although
// the handlers suspend.
class SourcePreviewActor {
public:
    // Members are initialized in the order they are declared, not in the order of this list. The
    // two handles must stay declared ahead of the event receivers, which are made by subscribing
    // through them.
    SourcePreviewActor(local_capture::LocalCaptureActorHandle local_capture, window::WindowActorHandle window,
                       quorel_async::mpsc::Receiver<SourcePreviewActorRequest> requests)
        : local_capture_(std::move(local_capture)),
          window_(std::move(window)),
          requests_(std::move(requests)),
          capture_events_(local_capture_.subscribe()),
          window_events_(window_.subscribe()) {}

    // Returns when the request channel or the window event channel closes. Errors from the
    // handlers are logged and do not end the loop.
    boost::asio::awaitable<void> run() {
        for (;;) {
            // The index of the result follows the order of the arguments: 0 for requests, 1 for
            // capture events, 2 for window events. Changing that order means changing the branches
            // and the std::get calls below with it.
            auto next =
                co_await quorel_async::select(requests_.recv_op(), capture_events_.recv_op(), window_events_.recv_op());
            if (next.index() == 0) {
                auto request = std::get<0>(std::move(next));
                if (!request) {
                    quorel_log::debug(kTarget, "Source preview actor request channel closed");
                    co_return;
                }
                // After a failure previewed_ keeps the change already made. The next request sends
                // the full list again and so includes it.
                if (auto handled = co_await handle(std::move(*request)); !handled) {
                    quorel_log::error(kTarget, "Failed to handle source preview actor request: {}", handled.error());
                }
            } else if (next.index() == 1) {
                auto event = std::get<1>(std::move(next));
                if (!event) {
                    // A lag costs the skipped packets only, and previews go on with the later
                    // ones.
                    if (event.error().kind == quorel_async::broadcast::RecvError::Kind::Lagged) {
                        quorel_log::warn(kTarget, "Local capture preview actor packet channel lagged by {} packets",
                                         event.error().skipped);
                    } else {
                        quorel_log::warn(kTarget, "Local capture preview actor packet channel closed");
                    }
                    continue;
                }
                if (auto handled = co_await on_capture_event(std::move(*event)); !handled) {
                    quorel_log::error(kTarget, "Failed to handle local capture preview actor packet: {}",
                                      handled.error());
                }
            } else {
                auto event = std::get<2>(std::move(next));
                if (!event) {
                    if (event.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                        co_return;
                    }
                    quorel_log::warn(kTarget, "Window event channel lagged");
                    continue;
                }
                // The pointer refers into event, which lives in the coroutine frame until this
                // branch ends. Other window events are ignored.
                if (const auto* closed = std::get_if<window::event::WindowClosed>(&*event)) {
                    co_await on_window_closed(closed->window_id);
                }
            }
        }
    }

private:
    // Both requests first change previewed_ and then fall through to one update of the previews,
    // so a registration of five sources leads to one call to the capture service, not five.
    boost::asio::awaitable<Result> handle(SourcePreviewActorRequest request) {
        if (auto* added = std::get_if<request::Register>(&request)) {
            for (auto& spec : added->sources) {
                // The id is used as the key before spec is moved on the next line; in the other
                // order the lookup would read a moved-from string.
                auto& entry = previewed_[spec.source];
                // Replaces the configuration for every target of the source. If window 1 registers
                // a camera at 30 frames per second and window 2 then registers it at 60, there is
                // one entry with two targets and a rate of 60.
                entry.spec = std::move(spec);
                entry.targets.insert(added->target);
            }
        } else {
            auto& removed = std::get<request::Unregister>(request);
            remove(removed.target, removed.sources);
        }
        co_return co_await follow_previews();
    }

    // Takes one target off the given sources. Ids that are not previewed are skipped, and a target
    // that does not hold a source changes nothing there.
    void remove(const PreviewTarget& target, const std::vector<std::string>& sources) {
        for (const auto& id : sources) {
            auto entry = previewed_.find(id);
            if (entry == previewed_.end()) {
                continue;
            }
            entry->second.targets.erase(target);
            // Upholds the rule that no entry is without targets: with two targets on a source, the
            // first removal keeps the entry and the second erases it. An entry left behind empty
            // would keep its preview requested.
            if (entry->second.targets.empty()) {
                previewed_.erase(entry);
            }
        }
    }

    // Asks the capture service for exactly the previewed sources (none: it
    // stops every preview), after every request whether or not it changed
    // anything.
    boost::asio::awaitable<Result> follow_previews() {
        if (previewed_.empty()) {
            co_return co_await local_capture_.stop_preview();
        }
        // The whole list is built each time, in order of source id, instead of a difference from
        // the last one. The actor therefore does not need to remember what it asked for before.
        std::vector<local_capture::SourceSpec> specs;
        for (const auto& [id, entry] : previewed_) {
            specs.push_back(to_capture_spec(entry.spec));
        }
        co_return co_await local_capture_.start_preview(std::move(specs));
    }

    // Passes on video and audio of previewed sources; other events are ignored.
    boost::asio::awaitable<Result> on_capture_event(local_capture::LocalCaptureEvent event) {
        if (auto* video = std::get_if<local_capture::event::PreviewVideoPacket>(&event)) {
            // Packets may still be in the event channel when their source is unregistered. They
            // are dropped here.
            if (!previewed_.contains(video->source)) {
                co_return Result();
            }
            // One frame per channel, whatever the number of windows: every
            // view whose channel is the source's id shows it.
            std::vector<quorel_window::handle::ChannelFrame> frames;
            frames.push_back({video->source, std::move(video->packet)});
            // A failed push is logged on the spot and the event still counts as handled, so one
            // lost frame is not reported as an error to run.
            if (auto pushed = window_.try_push_frames(std::move(frames)); !pushed) {
                quorel_log::error(kTarget, "Failed to update framebuffer data from source preview actor: {}",
                                  pushed.error());
            }
            co_return Result();
        }
        if (auto* audio = std::get_if<local_capture::event::PreviewAudioPacket>(&event)) {
            auto entry = previewed_.find(audio->source);
            if (entry == previewed_.end()) {
                co_return Result();
            }
            // A window that registered the source under two tags hears it twice.
            std::vector<std::uint32_t> windows;
            for (const auto& target : entry->second.targets) {
                windows.push_back(target.window_id);
            }
            // An event without a packet is passed on as a peak of 0, so the windows still receive
            // a level for it.
            const float peak = audio->packet ? audio->packet->peak() : 0.0F;
            for (const auto window : windows) {
                CO_TRY(co_await window_.audio_stats(window, peak, audio->source));
            }
        }
        co_return Result();
    }

    // Each target of the window gives up all its sources in turn, each
    // removal followed by the previews' update, as if the window had
    // unregistered them itself. Applied in place rather than queued on the
    // actor's own channel, which only this loop drains.
    boost::asio::awaitable<void> on_window_closed(std::uint32_t window_id) {
        // Collected before anything is removed, because remove erases targets and entries and
        // would invalidate the iterators of these loops.
        std::vector<PreviewTarget> collected;
        for (const auto& [id, entry] : previewed_) {
            for (const auto& target : entry.targets) {
                if (target.window_id == window_id) {
                    collected.push_back(target);
                }
            }
        }
        // A target is collected once for each source it holds. With two sources, the first pass
        // removes both; the second finds none and only sends the unchanged list again.
        for (const auto& target : collected) {
            std::vector<std::string> sources;
            for (const auto& [id, entry] : previewed_) {
                if (std::ranges::any_of(entry.targets, [&](const auto& held) { return same(held, target); })) {
                    sources.push_back(id);
                }
            }
            remove(target, sources);
            if (auto followed = co_await follow_previews(); !followed) {
                quorel_log::error(kTarget, "Failed to handle source preview actor request: {}", followed.error());
            }
        }
    }

    local_capture::LocalCaptureActorHandle local_capture_;
    window::WindowActorHandle window_;
    quorel_async::mpsc::Receiver<SourcePreviewActorRequest> requests_;
    quorel_async::broadcast::Receiver<local_capture::LocalCaptureEvent> capture_events_;
    quorel_async::broadcast::Receiver<window::WindowActorEvent> window_events_;
    // Keyed by source id, the same id that spec.source holds in the entry. This is the single
    // record of what should be previewed.
    std::map<std::string, PreviewedSource> previewed_;
};

}  // namespace

// The commands sender is moved into a scoped local and dropped at once, so this actor does not
// keep that channel open.
SourcePreviewActorHandle spawn(const quorel_async::Executor& executor, SourcePreviewInputs inputs) {
    { CommandSender released = std::move(inputs.commands); }
    auto [sender, receiver] = quorel_async::mpsc::channel<SourcePreviewActorRequest>(kRequestCapacity);
    // Subscribed here, so that no event sent after the constructor returns
    // is missed.
    auto actor = std::make_shared<SourcePreviewActor>(std::move(inputs.local_capture), std::move(inputs.window),
                                                      std::move(receiver));
    // The actor travels as a parameter and is thus owned by the coroutine frame; it is destroyed
    // when run has returned and the coroutine ends.
    quorel_async::spawn(executor, [](std::shared_ptr<SourcePreviewActor> owned) -> boost::asio::awaitable<void> {
        co_await owned->run();
    }(std::move(actor)));
    // The actor received only the receiving end. Once the last sender held through handles is
    // gone, the request channel closes and run returns.
    return SourcePreviewActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::source_preview

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::source_preview::SourcePreviewActorRequest);
