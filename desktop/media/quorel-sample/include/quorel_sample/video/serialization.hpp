#pragma once

// Video samples as packets between processes. A frame in shared memory
// travels as the buffer's reference and its plane descriptors; any other
// frame carries its bytes. The packet type is the store's
// (`quorel_store/model_service_messages.hpp`, which callers include).

#include <expected>
#include <memory>
#include <vector>

#include "quorel_sample/error.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_store {
struct VideoSamplePacket;
}

namespace quorel_sample::video::serialization {

// A `Shared` packet for a sample whose `data().shared()` is present (no pixel
// is read), else an `Owned` packet with a copy of every plane.
quorel_store::VideoSamplePacket serialize(const VideoSample& sample);

// The sample a packet stands for, reading the packet's own bytes or the
// shared buffer in place. A shared sample holds the buffer's consumer lock
// while it lives. Fails with "Shared buffer not found" when the buffer was
// reused or is gone, "Shared buffer plane out of bounds" when a plane lies
// past its buffer, or the pool's error ("Buffer … is already in use").
// `Owned` packets log a warning: they cost a copy the shared path avoids.
std::expected<std::shared_ptr<const VideoSample>, SampleError> deserialize(quorel_store::VideoSamplePacket packet,
                                                                           quorel_shared_pool::ConsumerPool pool);

// A sample whose producer wrote its planes straight into `buffer`, where
// `planes` place them: it goes out as a `Shared` packet with no copy made.
// Dropping it gives the buffer back.
std::shared_ptr<const VideoSample> shared_video_sample(quorel_shared_pool::SharedBuffer buffer,
                                                       std::vector<VideoSamplePacketSharedDataPlane> planes,
                                                       quorel_time::Time time, std::uint32_t width,
                                                       std::uint32_t height, VideoSampleFormat format);

// The sample in one buffer of `pool`, its planes back to back from offset 0,
// so that it can be sent as a `Shared` packet. A sample already in shared
// memory is returned as it is.
std::expected<std::shared_ptr<const VideoSample>, quorel_shared_pool::SharedPoolError> copy_into_shared_buffer(
    std::shared_ptr<const VideoSample> sample, quorel_shared_pool::ProducerPool pool);

}  // namespace quorel_sample::video::serialization
