#pragma once

// Microphones are the sources of the PulseAudio server: every source but
// the monitors of sinks (what the speakers play) and those whose active port
// is unplugged. Each is offered in its own channel count (more than two
// counts as two) at every probe rate; the server converts to whichever the
// session asks for.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/server_watch.hpp"
#include "quorel_capture/source.hpp"

namespace quorel_capture::linux::capture::microphone::source {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::microphone::source";

inline constexpr std::array<std::uint32_t, 8> kProbeRates = {16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000};

struct SupportedConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

class NativeMicrophoneSource final : public CaptureSource {
public:
    // `id`: the PulseAudio source's name; `name`: its description.
    NativeMicrophoneSource(std::string id, std::string name, std::vector<SupportedConfig> supported_configs)
        : id_(std::move(id)), name_(std::move(name)), supported_configs_(std::move(supported_configs)) {}

    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    SourceKind kind() const override { return SourceKind::microphone(); }
    // The probed formats are the session's business, not source configurations.
    std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }

    const std::vector<SupportedConfig>& supported_configs() const { return supported_configs_; }

private:
    std::string id_;
    std::string name_;
    std::vector<SupportedConfig> supported_configs_;
};

// One source as the server describes it.
struct PulseSourceInfo {
    std::string name;
    std::string description;
    std::uint8_t channels = 0;
    // The monitor of a sink.
    bool monitor = false;
    // Its active port says nothing is plugged in.
    bool unavailable = false;
};

// The microphones among `sources`, in their order.
std::vector<SharedSource> microphones_from(const std::vector<PulseSourceInfo>& sources);

// The microphones of the PulseAudio server of the environment (PULSE_SERVER,
// else the user's), asked afresh on a private main loop with a 2 s time-out.
// No reachable server gives none, which `watch` reports when it changes; a
// server that fails to list its sources fails the listing.
std::expected<std::vector<SharedSource>, CaptureError> enumerate(ServerWatch& watch);
// With the process's own watch.
std::expected<std::vector<SharedSource>, CaptureError> enumerate();

// A watch of the PulseAudio server, for a caller that keeps its own.
std::shared_ptr<ServerWatch> new_server_watch();

}  // namespace quorel_capture::linux::capture::microphone::source
