#pragma once

// An open project's whole timeline, all scenes end to end, as the render
// engine's input. The playback service keeps one `TimelineRender` over its
// copy of the store and refreshes it as patches arrive; the video export
// builds one over a private copy of the project.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_render/timeline.hpp"
#include "quorel/shared/timeline/render/provider.hpp"
#include "quorel/util/directory.hpp"

namespace quorel_store {
struct Project;
}

namespace quorel::shared::timeline::render {

struct BuiltTimeline {
    quorel_render::timeline::Timeline timeline;
    quorel_time::Ticks duration;
};

// Resolves the project's timeline and converts it: one layer per resolved
// track ("Screen:0", "Camera:1", "Microphone:0", "Unknown:0"), the layouts in
// the renderer's terms and one background over the whole duration. Entries
// that name a missing scene, take, clip or media are logged and left out; only
// a resolver error fails the build. With `skip_selected_transitions`, layouts
// whose segment is selected never animate into place.
std::expected<BuiltTimeline, std::string> build_segments(const quorel_store::Project& project,
                                                         bool skip_selected_transitions);

struct TimelineRender {
    quorel_render::timeline::Timeline timeline;
    std::shared_ptr<provider::TimelineRenderProvider> provider;
    quorel_time::Ticks duration;
    bool skip_selected_transitions = false;

    // Builds again from the provider's current project. On any error (no
    // project any more: "Failed to get project from provider") the previous
    // timeline and duration stay.
    boost::asio::awaitable<std::expected<void, std::string>> refresh();
};

// A provider without the project gives the empty timeline of duration 0.
boost::asio::awaitable<std::expected<TimelineRender, std::string>> call_provider(
    std::shared_ptr<provider::TimelineRenderProvider> provider, bool skip_selected_transitions);

struct NoiseCancellingModelPaths {
    std::filesystem::path deep_filter;
    std::filesystem::path recurrent;
};

// "deepfilternet.tar.gz" and "nnnoiseless.rnn" of the resources folder. The
// RNNoise model ships and a missing one fails the lookup; the DeepFilterNet
// model's path is where it goes, whether or not one is installed there.
util::directory::Result<NoiseCancellingModelPaths> noise_cancelling_model_paths();

}  // namespace quorel::shared::timeline::render
