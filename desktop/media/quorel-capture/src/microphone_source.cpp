#include "quorel_capture/microphone_source.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "quorel_sys/utf8.hpp"

namespace quorel_capture::linux::capture::microphone::source {

namespace {

constexpr pa_usec_t kTimeout = 2 * PA_USEC_PER_SEC;

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationRelease {
    void operator()(pa_operation* operation) const {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
};

// A main loop that gives up `kTimeout` after it was made.
class PulseLoop {
public:
    PulseLoop() : loop_(pa_mainloop_new()) {
        timeval deadline{};
        pa_timeval_add(pa_gettimeofday(&deadline), kTimeout);
        pa_mainloop_api* api = pa_mainloop_get_api(loop_.get());
        timer_ = api->time_new(
            api, &deadline, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* expired) {
                *static_cast<bool*>(expired) = true;
            },
            &expired_);
    }
    ~PulseLoop() {
        pa_mainloop_api* api = pa_mainloop_get_api(loop_.get());
        api->time_free(timer_);
    }
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_.get()); }

    // Runs the loop until `done` holds; false when the time ran out (or the
    // loop failed) first.
    template <class Done>
    bool run_until(Done done) {
        while (!done()) {
            if (expired_ || pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    pa_time_event* timer_ = nullptr;
    bool expired_ = false;
};

struct Listing {
    std::vector<PulseSourceInfo> sources;
    bool done = false;
    bool failed = false;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& listing = *static_cast<Listing*>(userdata);
    if (eol != 0) {
        listing.failed = eol < 0;
        listing.done = true;
        return;
    }
    PulseSourceInfo source;
    source.name = quorel_sys::to_utf8_lossy(info->name != nullptr ? info->name : "");
    source.description = quorel_sys::to_utf8_lossy(info->description != nullptr ? info->description : "");
    source.channels = info->sample_spec.channels;
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source.unavailable = info->active_port != nullptr && info->active_port->available == PA_PORT_AVAILABLE_NO;
    listing.sources.push_back(std::move(source));
}

std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

}  // namespace

std::vector<SharedSource> microphones_from(const std::vector<PulseSourceInfo>& sources) {
    std::vector<SharedSource> microphones;
    for (const PulseSourceInfo& source : sources) {
        if (source.monitor || source.unavailable) {
            continue;
        }
        const auto channels = static_cast<std::uint16_t>(std::min<std::uint8_t>(source.channels, 2));
        std::vector<SupportedConfig> configs;
        for (std::uint32_t rate : kProbeRates) {
            configs.push_back(SupportedConfig{channels, rate});
        }
        microphones.push_back(std::make_shared<NativeMicrophoneSource>(source.name, source.description, std::move(configs)));
    }
    return microphones;
}

std::expected<std::vector<SharedSource>, CaptureError> enumerate(ServerWatch& watch) {
    PulseLoop loop;
    std::unique_ptr<pa_context, ContextRelease> context(pa_context_new(loop.api(), "Quorel"));
    if (!context) {
        return std::unexpected(CaptureError{"Failed to create the PulseAudio context"});
    }
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        watch.unreachable(context_error(context.get()));
        return std::vector<SharedSource>{};
    }
    const auto settled = [&context] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!loop.run_until(settled)) {
        watch.unreachable("timed out");
        return std::vector<SharedSource>{};
    }
    if (pa_context_get_state(context.get()) != PA_CONTEXT_READY) {
        watch.unreachable(context_error(context.get()));
        return std::vector<SharedSource>{};
    }
    watch.reachable();

    Listing listing;
    std::unique_ptr<pa_operation, OperationRelease> operation(
        pa_context_get_source_info_list(context.get(), collect_source, &listing));
    if (!operation) {
        return std::unexpected(CaptureError::with_cause("Failed to enumerate audio endpoints", context_error(context.get())));
    }
    const bool finished = loop.run_until([&] {
        return listing.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()));
    });
    if (!finished) {
        return std::unexpected(CaptureError::with_cause("Failed to enumerate audio endpoints", "timed out"));
    }
    if (!listing.done || listing.failed) {
        return std::unexpected(CaptureError::with_cause("Failed to enumerate audio endpoints", context_error(context.get())));
    }
    return microphones_from(listing.sources);
}

std::shared_ptr<ServerWatch> new_server_watch() {
    return std::make_shared<ServerWatch>(std::string(kTarget), "No PulseAudio server reachable, no microphones are listed",
                                         "The PulseAudio server is reachable again");
}

std::expected<std::vector<SharedSource>, CaptureError> enumerate() {
    static const std::shared_ptr<ServerWatch> watch = new_server_watch();
    return enumerate(*watch);
}

}  // namespace quorel_capture::linux::capture::microphone::source
