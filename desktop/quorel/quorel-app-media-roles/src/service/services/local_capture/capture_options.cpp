/*
 * Turns the requested sources and the queue configuration into the options the capture starts
 * with. The handler first passes each source it found through `region_refusal` and drops those
 * that get a text back; `capture_options` then sorts the remaining ones by kind into cameras,
 * microphones and screens, and sizes one queue per kind from the resulting counts. Nothing is kept
 * between calls.
 */
#include "quorel/service/services/local_capture/capture_options.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"

namespace quorel::service::services::local_capture {

namespace {

namespace capture = quorel_capture::linux::capture;

// Queue slots, in packets, that one source of each kind adds. The values below are given by
// position, so the order of the fields matters.
struct PerSource {
    std::size_t microphone;
    std::size_t camera;
    std::size_t screen;
};

// A microphone's queue holds seconds of its 10-ms blocks: a source may send
// 2 s at once, and the handler may be held up, and a lost block is a hole
// in the sound. A video queue holds a few frames: a late frame is dropped.
PerSource per_source(quorel_store::LocalCaptureQueueConfiguration configuration) {
    using quorel_store::LocalCaptureQueueConfiguration;
    switch (configuration) {
        case LocalCaptureQueueConfiguration::HighQuality:
            // At 10 ms a block, 800 microphone slots hold 8 s of sound, and the 500 and 300 below
            // hold 5 s and 3 s; even the smallest has room for a 2 s burst.
            return {800, 8, 6};
        case LocalCaptureQueueConfiguration::Balanced:
            return {500, 6, 4};
        case LocalCaptureQueueConfiguration::LowMemory:
            return {300, 3, 2};
    }
    // Reached only by a value outside the enumerators, which gets the Balanced sizes. With no
    // `default` label, the compiler can still warn about an enumerator the switch lacks.
    return {500, 6, 4};
}

}  // namespace

// A kind without sources counts as one, so its capacity is never zero: the handler subscribes to
// all three queues whatever was requested. Balanced with two microphones, no camera and one screen
// gives 1000, 6 and 4.
QueueCapacities queue_capacities(quorel_store::LocalCaptureQueueConfiguration configuration, std::size_t microphones,
                                 std::size_t cameras, std::size_t screens) {
    const PerSource per = per_source(configuration);
    return {per.microphone * std::max<std::size_t>(microphones, 1), per.camera * std::max<std::size_t>(cameras, 1),
            per.screen * std::max<std::size_t>(screens, 1)};
}

// The text saying why the screen region cannot be captured. `nullopt` means that it fits or that
// there is nothing to check: no configuration, one for another kind, no region, or a source that
// is not a `NativeScreenSource`.
std::optional<std::string> region_refusal(const LocalCaptureSource& source) {
    if (!source.configuration) {
        return std::nullopt;
    }
    const auto* screen = source.configuration->get_if<quorel_store::LocalCaptureSourceConfiguration::Screen>();
    const auto* native =
        dynamic_cast<const quorel_capture::linux::capture::screen::source::NativeScreenSource*>(source.source.get());
    if (screen == nullptr || !screen->region || native == nullptr) {
        return std::nullopt;
    }
    // Window and display are separate alternatives of the variant; the visitor brings both to one
    // tuple type, so the check below is written once.
    const auto [kind, width, height] = std::visit(
        [](const auto& item) {
            using Item = std::decay_t<decltype(item)>;
            constexpr bool window =
                std::is_same_v<Item, quorel_capture::linux::capture::screen::source::NativeScreenSource::Window>;
            return std::tuple{window ? "window" : "display", std::int64_t{item.width}, std::int64_t{item.height}};
        },
        native->value());
    // In 64 bits: a corner and a side near the 32-bit ends must not wrap into
    // the item.
    const quorel_store::ScreenCaptureRegion& region = *screen->region;
    const std::int64_t x = region.x;
    const std::int64_t y = region.y;
    // The far edges may touch the item's edges: on a 1920 wide display, x 1000 with width 920 ends
    // at 1920 and fits, while width 921 is refused. Empty regions and negative corners are refused
    // as well.
    if (region.width >= 1 && region.height >= 1 && x >= 0 && y >= 0 && x + region.width <= width &&
        y + region.height <= height) {
        return std::nullopt;
    }
    return fmt::format("screen region {}x{} at ({}, {}) does not fit the {} \"{}\" of {}x{}", region.width,
                       region.height, region.x, region.y, kind, source.source->name(), width, height);
}

capture::CaptureOptions capture_options(const std::vector<LocalCaptureSource>& sources,
                                        quorel_store::LocalCaptureQueueConfiguration configuration) {
    using Tag = quorel_capture::linux::SourceKind::Tag;
    capture::CaptureOptions options;
    // Freed frames are reused soon: previews hold theirs only while the main
    // process draws them.
    options.pool_drop_delay_ms = 100;
    options.screen_formats = {quorel_sample::VideoSampleFormat::NV12, quorel_sample::VideoSampleFormat::BGRA,
                              quorel_sample::VideoSampleFormat::RGBA};
    for (const LocalCaptureSource& entry : sources) {
        // A skipped source enters none of the lists, so it adds nothing to the queue capacities
        // either.
        if (!entry.authorized) {
            quorel_log::warn(kTarget, "Source not authorized, skipping it: {}", entry.source->id());
            continue;
        }
        switch (entry.source->kind().tag) {
            case Tag::Camera: {
                capture::CameraCaptureConfig camera{entry.source, std::nullopt, std::nullopt};
                if (entry.configuration) {
                    // `get_if` gives null when the configuration is for another kind of source;
                    // resolution and frame rate then stay unset, as they do without a
                    // configuration.
                    if (const auto* requested =
                            entry.configuration->get_if<quorel_store::LocalCaptureSourceConfiguration::Camera>()) {
                        camera.resolution = requested->resolution;
                        camera.framerate = requested->framerate;
                    }
                }
                options.cameras.push_back(std::move(camera));
                break;
            }
            case Tag::Microphone:
                options.microphones.push_back(capture::MicrophoneCaptureConfig{entry.source, false});
                break;
            case Tag::Screen: {
                capture::ScreenCaptureConfig screen{entry.source, std::nullopt, true, 60};
                if (entry.configuration) {
                    if (const auto* requested =
                            entry.configuration->get_if<quorel_store::LocalCaptureSourceConfiguration::Screen>();
                        requested && requested->region) {
                        const auto& region = *requested->region;
                        // Copied without a check, since `region_refusal` has already compared it
                        // with the item's size.
                        screen.region = capture::ScreenCaptureRegion{region.x, region.y, region.width, region.height};
                    }
                }
                options.screens.push_back(std::move(screen));
                break;
            }
        }
    }
    // Must follow the loop: the counts are of the sources accepted above, not of those passed in.
    const QueueCapacities capacities = queue_capacities(configuration, options.microphones.size(),
                                                        options.cameras.size(), options.screens.size());
    options.microphone_capacity = capacities.microphone;
    options.camera_capacity = capacities.camera;
    options.screen_capacity = capacities.screen;
    return options;
}

}  // namespace quorel::service::services::local_capture
