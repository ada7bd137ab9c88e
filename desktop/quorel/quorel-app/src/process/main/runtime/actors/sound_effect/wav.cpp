// The stored beep and the small RIFF reader that decodes it.

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"

namespace quorel::process::main::runtime::actors::sound_effect {
namespace {

constexpr std::uint32_t kSampleRate = 44100;
constexpr std::size_t kLeadingSilence = 311;
// A tenth of a second at 44100 samples a second, thus 100 whole periods of the 1000 Hz tone. It
// ends close to zero and meets the silence without a jump.
constexpr std::size_t kToneSamples = 4410;
constexpr std::size_t kTrailingSilence = 151;
constexpr std::size_t kSamples = kLeadingSilence + kToneSamples + kTrailingSilence;
constexpr double kAmplitude = 0.31;
constexpr double kFrequency = 1000.0;

// The array type admits four-letter literals; their closing zero is not written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low byte first, as RIFF requires: 44100, or 0xAC44, becomes 44 AC 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::vector<std::uint8_t> make_beep() {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < kSamples; ++i) {
        float sample = 0;
        if (i >= kLeadingSilence && i < kLeadingSilence + kToneSamples) {
            // Time counts from the start of the tone, not of the file, so the sine begins at zero
            // right after the silence.
            const double t = static_cast<double>(i - kLeadingSilence) / kSampleRate;
            sample = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * t));
        }
        std::uint32_t bits = 0;
        // Copies the bit pattern of the float; put_u32 then fixes the byte order, whatever the
        // host's own is.
        std::memcpy(&bits, &sample, sizeof bits);
        put_u32(data, bits);
    }
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    // Counts what follows this field: 4 for WAVE, 24 and 12 for the next two chunks, and 8 + 19488
    // for the data, 19536 in all.
    put_u32(out, static_cast<std::uint32_t>(4 + (8 + 16) + (8 + 4) + (8 + data.size())));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 3);  // IEEE floating point
    put_u16(out, 1);
    put_u32(out, kSampleRate);
    // Bytes per second: one channel of 4-byte samples.
    put_u32(out, kSampleRate * 4);
    put_u16(out, 4);
    put_u16(out, 32);
    put_tag(out, "fact");
    put_u32(out, 4);
    put_u32(out, static_cast<std::uint32_t>(kSamples));
    put_tag(out, "data");
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::uint16_t read_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

// Widened before the shift: a top byte of 0x80 or more would not fit a signed int when shifted by
// 24.
std::uint32_t read_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

// Built on the first call and kept, so the span stays valid for the rest of the run.
std::span<const std::uint8_t> beep_wav() {
    static const std::vector<std::uint8_t> wav = make_beep();
    return wav;
}

// Walks the chunks until the first data chunk and returns there. Chunks it does not know, such as
// the beep's own fact chunk, are stepped over.
std::expected<DecodedSound, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
    // The length is tested first, so that the comparisons stay inside the input. The size stored
    // in the RIFF header is not consulted.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::unexpected(std::string("not a RIFF/WAVE file"));
    }
    std::optional<DecodedSound> sound;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::uint32_t size = read_u32(chunk + 4);
        // The loop condition ensures that the subtraction cannot wrap, whereas adding an untrusted
        // size to the offset could overflow where size_t has 32 bits.
        if (size > bytes.size() - at - 8) {
            return std::unexpected(std::string("truncated chunk"));
        }
        const std::uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                return std::unexpected(std::string("truncated format chunk"));
            }
            const std::uint16_t format = read_u16(body);
            const std::uint16_t bits = read_u16(body + 14);
            if (format != 3 || bits != 32) {
                return std::unexpected("unsupported sample format: " + std::to_string(format) + " with " +
                                       std::to_string(bits) + " bits");
            }
            sound.emplace();
            sound->channels = read_u16(body + 2);
            sound->sample_rate = read_u32(body + 4);
            if (sound->channels == 0 || sound->sample_rate == 0) {
                return std::unexpected(std::string("invalid format chunk"));
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!sound) {
                return std::unexpected(std::string("data chunk before the format chunk"));
            }
            // An incomplete last sample is dropped: 10 bytes give 2 samples, and 8 bytes are
            // copied.
            sound->samples.resize(size / 4);
            std::memcpy(sound->samples.data(), body, sound->samples.size() * 4);
            return std::move(*sound);
        }
        // Chunks start at even offsets, so an odd size is followed by a padding byte: a size of 5
        // advances by 14.
        at += 8 + size + (size & 1);
    }
    return std::unexpected(std::string("missing data chunk"));
}

}  // namespace quorel::process::main::runtime::actors::sound_effect
