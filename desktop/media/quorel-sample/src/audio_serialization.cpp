/*
 * Turns audio blocks into packets and packets back into blocks. `serialize` asks the block's data
 * for a shared reference and sends just that when there is one, else it copies the floats into the
 * packet. `deserialize` wraps the packet, with the opened buffer view if it names a shared buffer,
 * in a sample that answers from those two members. The spans its `data` hands out point into that
 * sample, so it has to outlive them.
 */
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "packet_values.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/audio/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_sample::audio::serialization {

namespace {

using quorel_shared_pool::SharedBufferView;
using quorel_store::AudioSamplePacket;

constexpr std::string_view kAudioTarget = "quorel_sample::audio::serialization";

// Borrows the floats and owns nothing but the optional reference. `shared` is what lets
// `serialize` send a rebuilt block on without copying its values.
class PacketAudioData final : public AudioSampleData {
public:
    PacketAudioData(std::span<const float> samples, std::optional<quorel_shared_pool::SharedBufferRef> shared)
        : samples_(samples), shared_(std::move(shared)) {}
    std::span<const float> samples() const override { return samples_; }
    std::optional<quorel_shared_pool::SharedBufferRef> shared() const override { return shared_; }

private:
    std::span<const float> samples_;
    std::optional<quorel_shared_pool::SharedBufferRef> shared_;
};

// A block rebuilt from a packet; `view_` is present exactly for a `Shared` packet.
class PacketAudioSample final : public AudioSample {
public:
    PacketAudioSample(AudioSamplePacket packet, std::optional<SharedBufferView> view)
        : packet_(std::move(packet)), view_(std::move(view)) {}

    AudioSampleFormat format() const override { return packet_values::from_packet(packet_.format); }
    std::uint32_t sample_rate() const override { return packet_.sample_rate; }
    AudioSampleChannelLayout channel_layout() const override {
        return packet_values::from_packet(packet_.channel_layout);
    }
    quorel_time::Time time() const override { return packet_.time; }
    std::uint64_t samples() const override { return packet_.samples; }
    // Without a view the packet must hold the float vector, so it is dereferenced unchecked;
    // `deserialize` is what keeps the two in step.
    std::unique_ptr<AudioSampleData> data() const override {
        if (!view_) {
            return std::make_unique<PacketAudioData>(*packet_.data.get_if<std::vector<float>>(), std::nullopt);
        }
        // The data area follows the 4-byte version word of a page-aligned
        // mapping, so it is aligned for floats.
        const std::span<const std::byte> bytes = view_->bytes();
        // The division rounds down: an area of 10 bytes gives a span of 2 floats and leaves out
        // the last 2 bytes.
        return std::make_unique<PacketAudioData>(
            std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)),
            view_->buffer_ref());
    }

private:
    AudioSamplePacket packet_;
    std::optional<SharedBufferView> view_;
};

}  // namespace

AudioSamplePacket serialize(const AudioSample& sample) {
    AudioSamplePacket packet{.sample_rate = sample.sample_rate(),
                             .channel_layout = packet_values::to_packet(sample.channel_layout()),
                             .format = packet_values::to_packet(sample.format()),
                             .time = sample.time(),
                             .samples = sample.samples()};
    const auto data = sample.data();
    // The shared case comes first so that the values are not touched when a reference is enough.
    if (auto shared = data->shared()) {
        packet.data = packet_values::to_packet(*shared);
    } else {
        const std::span<const float> values = data->samples();
        packet.data = std::vector<float>(values.begin(), values.end());
    }
    return packet;
}

std::expected<std::shared_ptr<const AudioSample>, SampleError> deserialize(AudioSamplePacket packet,
                                                                           quorel_shared_pool::ConsumerPool pool) {
    // The caller's handle ends here, whatever the outcome.
    const quorel_shared_pool::ConsumerPool consumer = std::move(pool);
    // This points into `packet`, so it may be used only until the packet is moved into the sample.
    const auto* shared = packet.data.get_if<quorel_store::SharedBufferRef>();
    if (shared == nullptr) {
        quorel_log::warn(kAudioTarget, "Using inefficient owned data deserialization");
        return std::make_shared<const PacketAudioSample>(std::move(packet), std::nullopt);
    }
    // A failed open returns from here with its error, before a sample exists. On success the view
    // moves into the sample and stays open as long as it does.
    auto view = TRY(packet_values::open_shared(consumer, *shared));
    return std::make_shared<const PacketAudioSample>(std::move(packet), std::move(view));
}

}  // namespace quorel_sample::audio::serialization
