/*
 * Moves video frames in and out of packets and into shared buffers. `serialize` sends a buffer
 * reference with plane descriptors when the sample has them, else a copy of the planes.
 * `deserialize` keeps the packet, plus an opened view for a shared one, inside a
 * `PacketVideoSample`. `copy_into_shared_buffer` goes the producer's way: it packs the planes into
 * a pool buffer and wraps that in a `SharedVideoSample`, which `serialize` can then send by
 * reference. Both sample types build their plane lists on request, and those lists point into
 * memory the sample holds, so the sample must outlive them.
 */
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "packet_values.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_sample::video::serialization {

namespace {

using quorel_shared_pool::SharedBufferView;
using quorel_store::VideoSamplePacket;
using quorel_store::VideoSamplePacketData;

constexpr std::string_view kVideoTarget = "quorel_sample::video::serialization";

// Same bytes under another element type, with no copy, so the result is valid just as long as the
// input.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Planes worked out when the view is made; the view only hands them out.
class PlaneListView final : public VideoSampleView {
public:
    PlaneListView(VideoSampleFormat format, std::vector<VideoSamplePlane> planes)
        : format_(format), planes_(std::move(planes)) {}
    VideoSampleFormat format() const override { return format_; }
    // Copies the list, not the pixels: the planes still point at the memory the view was made
    // from.
    std::vector<VideoSamplePlane> planes() const override { return planes_; }

private:
    VideoSampleFormat format_;
    std::vector<VideoSamplePlane> planes_;
};

// The planes `descriptors` locate in `bytes`, which hold every one of them.
std::unique_ptr<VideoSampleView> shared_view(VideoSampleFormat format, std::span<const std::byte> bytes,
                                             const auto& descriptors) {
    std::vector<VideoSamplePlane> planes;
    planes.reserve(descriptors.size());
    for (const auto& plane : descriptors) {
        // `subspan` does not check its range, so the descriptors must have been checked against
        // the buffer before this. `deserialize` does that for packets, and
        // `copy_into_shared_buffer` lays its descriptors out within the buffer it allocated.
        planes.push_back({as_u8(bytes.subspan(plane.offset, plane.size)), plane.bytes_per_row});
    }
    return std::make_unique<PlaneListView>(format, std::move(planes));
}

// `data` of the samples below: asks its sample for the view and the shared
// data each time.
template <typename Sample>
class SampleData final : public VideoSampleData {
public:
    // Keeps a reference, not a share of ownership: the sample has to stay alive while this object
    // is in use.
    explicit SampleData(const Sample& sample) : sample_(sample) {}
    std::unique_ptr<VideoSampleView> view() const override { return sample_.make_view(); }
    std::optional<VideoSampleSharedData> shared() const override { return sample_.shared_data(); }

private:
    const Sample& sample_;
};

// A frame rebuilt from a packet; `view_` is present exactly for a `Shared` packet.
class PacketVideoSample final : public VideoSample {
public:
    // The pair must match: `make_view` and `shared_data` dereference `view_` without a test once
    // the packet turns out to be `Shared`.
    PacketVideoSample(VideoSamplePacket packet, std::optional<SharedBufferView> view)
        : packet_(std::move(packet)), view_(std::move(view)) {}

    std::uint32_t width() const override { return packet_.width; }
    std::uint32_t height() const override { return packet_.height; }
    quorel_time::Time time() const override { return packet_.time; }
    std::unique_ptr<VideoSampleData> data() const override {
        return std::make_unique<SampleData<PacketVideoSample>>(*this);
    }

    std::unique_ptr<VideoSampleView> make_view() const {
        if (const auto* shared = packet_.data.get_if<VideoSamplePacketData::Shared>()) {
            return shared_view(packet_values::from_packet(shared->format), view_->bytes(), shared->planes);
        }
        const auto& owned = *packet_.data.get_if<VideoSamplePacketData::Owned>();
        std::vector<VideoSamplePlane> planes;
        planes.reserve(owned.planes.size());
        for (const auto& plane : owned.planes) {
            // The plane refers to the vector inside `packet_`, so an owned packet is copied once
            // by `serialize` and not again when it is viewed.
            planes.push_back({plane.data, plane.bytes_per_row});
        }
        return std::make_unique<PlaneListView>(packet_values::from_packet(owned.format), std::move(planes));
    }

    // Present for a shared packet, so a received frame that is serialized again goes out by
    // reference too.
    std::optional<VideoSampleSharedData> shared_data() const {
        const auto* shared = packet_.data.get_if<VideoSamplePacketData::Shared>();
        if (shared == nullptr) {
            return std::nullopt;
        }
        // The reference comes from the opened view and the planes from the packet.
        return VideoSampleSharedData{view_->buffer_ref(), packet_values::from_packet(shared->planes),
                                     packet_values::from_packet(shared->format)};
    }

private:
    VideoSamplePacket packet_;
    std::optional<SharedBufferView> view_;
};

// A private frame copied into a producer's buffer; dropping it frees the buffer.
class SharedVideoSample final : public VideoSample {
public:
    SharedVideoSample(quorel_shared_pool::SharedBuffer buffer, std::vector<VideoSamplePacketSharedDataPlane> planes,
                      quorel_time::Time time, std::uint32_t width, std::uint32_t height, VideoSampleFormat format)
        : buffer_(std::move(buffer)),
          planes_(std::move(planes)),
          time_(time),
          width_(width),
          height_(height),
          format_(format) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return time_; }
    std::unique_ptr<VideoSampleData> data() const override {
        return std::make_unique<SampleData<SharedVideoSample>>(*this);
    }

    std::unique_ptr<VideoSampleView> make_view() const { return shared_view(format_, buffer_.data(), planes_); }
    // Never empty, which is why `serialize` takes the shared path for this type and
    // `copy_into_shared_buffer` hands it back unchanged.
    std::optional<VideoSampleSharedData> shared_data() const {
        return VideoSampleSharedData{buffer_.buffer_ref(), planes_, format_};
    }

private:
    // Owning the buffer here ties its release to the last pointer to the sample. A packet made
    // from the sample carries only a reference, so the producer has to keep the sample until the
    // receiver has opened the buffer.
    quorel_shared_pool::SharedBuffer buffer_;
    std::vector<VideoSamplePacketSharedDataPlane> planes_;
    quorel_time::Time time_;
    std::uint32_t width_;
    std::uint32_t height_;
    VideoSampleFormat format_;
};

}  // namespace

VideoSamplePacket serialize(const VideoSample& sample) {
    VideoSamplePacket packet{.width = sample.width(), .height = sample.height(), .time = sample.time()};
    const auto data = sample.data();
    // Asked before `view`, so that a shared frame leaves without its plane list being built.
    if (auto shared = data->shared()) {
        packet.data = VideoSamplePacketData::Shared{packet_values::to_packet(shared->format),
                                                    packet_values::to_packet(shared->shared_ref),
                                                    packet_values::to_packet(shared->planes)};
        return packet;
    }
    const auto view = data->view();
    VideoSamplePacketData::Owned owned{packet_values::to_packet(view->format()), {}};
    for (const VideoSamplePlane& plane : view->planes()) {
        // Copies the whole plane, row padding included, so `bytes_per_row` stays right for the
        // copy.
        owned.planes.push_back({{plane.data.begin(), plane.data.end()}, plane.bytes_per_row});
    }
    packet.data = std::move(owned);
    return packet;
}

std::expected<std::shared_ptr<const VideoSample>, SampleError> deserialize(VideoSamplePacket packet,
                                                                           quorel_shared_pool::ConsumerPool pool) {
    // The caller's handle ends here, whatever the outcome.
    const quorel_shared_pool::ConsumerPool consumer = std::move(pool);
    // Points into `packet`, which is moved from at the end; the plane check and the open both have
    // to come before that.
    const auto* shared = packet.data.get_if<VideoSamplePacketData::Shared>();
    if (shared == nullptr) {
        quorel_log::warn(kVideoTarget, "Using inefficient owned data deserialization");
        return std::make_shared<const PacketVideoSample>(std::move(packet), std::nullopt);
    }
    // Packets read from JSON were checked already; one built in memory was not.
    for (const auto& plane : shared->planes) {
        // Widened to 64 bits before adding. With offset 0xFFFFFFFF and size 2 the end is
        // 4294967297, past any 32-bit size; in 32 bits it would wrap to 1 and pass for a 6-byte
        // buffer.
        if (std::uint64_t{plane.offset} + plane.size > shared->shared_ref.size) {
            return std::unexpected(
                SampleError{SampleError::Kind::PlaneOutOfBounds, "Shared buffer plane out of bounds"});
        }
    }
    // Opened only after the planes passed, so a refused packet never takes the buffer's consumer
    // lock.
    auto view = TRY(packet_values::open_shared(consumer, shared->shared_ref));
    return std::make_shared<const PacketVideoSample>(std::move(packet), std::move(view));
}

std::expected<std::shared_ptr<const VideoSample>, quorel_shared_pool::SharedPoolError> copy_into_shared_buffer(
    std::shared_ptr<const VideoSample> sample, quorel_shared_pool::ProducerPool pool) {
    const auto data = sample->data();
    // Hands back the same pointer; the pool is not used and nothing is allocated.
    if (data->shared()) {
        return sample;
    }
    const auto view = data->view();
    const std::vector<VideoSamplePlane> planes = view->planes();
    std::uint64_t total = 0;
    for (const VideoSamplePlane& plane : planes) {
        total += plane.data.size();
    }
    // Descriptors are 32-bit: a larger frame could not say where its planes lie.
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(quorel_shared_pool::SharedPoolError{
            "Frame of " + std::to_string(total) + " bytes is too large for a shared buffer"});
    }
    // If the pool cannot allocate, its error is returned from here and the source sample is left
    // as it was.
    auto buffer = TRY(pool.allocate(total));
    std::vector<VideoSamplePacketSharedDataPlane> descriptors;
    descriptors.reserve(planes.size());
    const std::span<std::byte> bytes = buffer.bytes();
    // Runs along the buffer as planes are placed. A 2x2 NV12 frame with planes of 4 and 2 bytes
    // gets descriptors at offset 0, size 4 and offset 4, size 2.
    std::uint32_t offset = 0;
    for (const VideoSamplePlane& plane : planes) {
        // Loses nothing: the total was found to fit in 32 bits, so a single plane does too.
        const auto size = static_cast<std::uint32_t>(plane.data.size());
        // An empty plane may have a null data pointer, which `memcpy` must not be given even for
        // zero bytes. It still gets a descriptor, so plane indexes do not shift.
        if (size != 0) {
            std::memcpy(bytes.data() + offset, plane.data.data(), size);
        }
        descriptors.push_back({offset, size, plane.bytes_per_row});
        offset += size;
    }
    return shared_video_sample(std::move(buffer), std::move(descriptors), sample->time(), sample->width(),
                               sample->height(), view->format());
}

// The planes are taken as given, so the caller must make sure that they lie within `buffer`;
// `make_view` slices them without a check.
std::shared_ptr<const VideoSample> shared_video_sample(quorel_shared_pool::SharedBuffer buffer,
                                                       std::vector<VideoSamplePacketSharedDataPlane> planes,
                                                       quorel_time::Time time, std::uint32_t width,
                                                       std::uint32_t height, VideoSampleFormat format) {
    return std::make_shared<const SharedVideoSample>(std::move(buffer), std::move(planes), time, width, height,
                                                     format);
}

}  // namespace quorel_sample::video::serialization
