#pragma once

// The countdown beep. The player is a loop on the blocking pool that owns
// the connection to the sound server: the beep is uploaded once to the
// server's sample cache and played there on each request, so beeps that
// follow each other closely overlap in the server's mixer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::sound_effect {

inline constexpr std::size_t kRequestCapacity = 8;

struct BeepRequest {};

class SoundEffectActorHandle {
public:
    explicit SoundEffectActorHandle(quorel_async::mpsc::Sender<BeepRequest> requests) : requests_(std::move(requests)) {}

    // Queued, waiting for room; fails only once the player has stopped.
    boost::asio::awaitable<SendResult> request_beep() const;

private:
    quorel_async::mpsc::Sender<BeepRequest> requests_;
};

// Starts the player on the blocking pool of `executor`.
SoundEffectActorHandle spawn(const quorel_async::Executor& executor);

// The player loop; returns when the channel closes or the sound server
// cannot be used. Blocks its thread.
void play_beep(quorel_async::mpsc::Receiver<BeepRequest> requests);

struct DecodedSound {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Interleaved 32-bit floating-point samples.
    std::vector<float> samples;
};

// The stored beep: a mono 32-bit floating-point WAV at 44,100 Hz, 311 silent
// samples, 100 ms of a 1 kHz sine at 0.31 of full scale, 151 silent samples.
std::span<const std::uint8_t> beep_wav();

// A RIFF/WAVE file of IEEE floating-point samples ("fmt " format 3, 32 bits);
// chunks other than "fmt " and "data" are skipped.
std::expected<DecodedSound, std::string> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace quorel::process::main::runtime::actors::sound_effect
