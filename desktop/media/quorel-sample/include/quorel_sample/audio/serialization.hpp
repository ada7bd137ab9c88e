#pragma once

// Audio samples as packets between processes: a block whose values fill a
// shared buffer travels as the buffer's reference, any other block carries
// its values. The packet type is the store's
// (`quorel_store/model_service_messages.hpp`, which callers include).

#include <expected>
#include <memory>

#include "quorel_sample/audio.hpp"
#include "quorel_sample/error.hpp"
#include "quorel_shared_pool/consumer.hpp"

namespace quorel_store {
struct AudioSamplePacket;
}

namespace quorel_sample::audio::serialization {

quorel_store::AudioSamplePacket serialize(const AudioSample& sample);

// The block a packet stands for, read in place. A shared block's values are
// the whole buffer (its byte length over 4), whatever `samples` says; it holds
// the buffer's consumer lock while it lives. Errors and the warning for
// `Owned` packets are those of the video side.
std::expected<std::shared_ptr<const AudioSample>, SampleError> deserialize(quorel_store::AudioSamplePacket packet,
                                                                           quorel_shared_pool::ConsumerPool pool);

}  // namespace quorel_sample::audio::serialization
