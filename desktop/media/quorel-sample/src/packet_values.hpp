/*
 * Overloads of `to_packet` and `from_packet` map formats, channel layouts, buffer references and
 * plane lists, with the argument's type choosing the direction and the kind of value. The
 * serializers call them to fill a packet and to read it back, so a change to one direction needs
 * the same change in the other. `open_shared` builds on them and folds the pool's two ways of not
 * giving a view into one error type.
 */
#pragma once

// The one place where the store's packet values and the samples' own values
// turn into one another, and where a packet's shared buffer is opened.

#include <expected>

#include "quorel_sample/audio.hpp"
#include "quorel_sample/error.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel_sample::packet_values {

inline quorel_store::VideoSampleFormat to_packet(VideoSampleFormat format) {
    switch (format) {
        case VideoSampleFormat::BGRA:
            return quorel_store::VideoSampleFormat::BGRA;
        case VideoSampleFormat::RGBA:
            return quorel_store::VideoSampleFormat::RGBA;
        case VideoSampleFormat::NV12:
            return quorel_store::VideoSampleFormat::NV12;
    }
    // Reached only by a value outside the three enumerators. With no `default` in the switch, a
    // compiler that warns on unhandled enumerators can point here when a format is added.
    return quorel_store::VideoSampleFormat::BGRA;
}

inline VideoSampleFormat from_packet(quorel_store::VideoSampleFormat format) {
    switch (format) {
        case quorel_store::VideoSampleFormat::BGRA:
            return VideoSampleFormat::BGRA;
        case quorel_store::VideoSampleFormat::RGBA:
            return VideoSampleFormat::RGBA;
        case quorel_store::VideoSampleFormat::NV12:
            return VideoSampleFormat::NV12;
    }
    return VideoSampleFormat::BGRA;
}

// Filled by position, so both structs must keep the order scope, size, index, version.
inline quorel_store::SharedBufferRef to_packet(const quorel_shared_pool::SharedBufferRef& ref) {
    return {ref.scope, ref.size, ref.index, ref.version};
}

inline quorel_shared_pool::SharedBufferRef from_packet(const quorel_store::SharedBufferRef& ref) {
    return {ref.scope, ref.size, ref.index, ref.version};
}

// Order is kept, because a plane's index tells what it holds: in NV12, plane 0 is luma and plane 1
// is chroma.
inline std::vector<quorel_store::VideoSamplePacketSharedDataPlane> to_packet(
    const std::vector<VideoSamplePacketSharedDataPlane>& planes) {
    std::vector<quorel_store::VideoSamplePacketSharedDataPlane> out;
    out.reserve(planes.size());
    for (const auto& plane : planes) {
        out.push_back({plane.offset, plane.size, plane.bytes_per_row});
    }
    return out;
}

inline std::vector<VideoSamplePacketSharedDataPlane> from_packet(
    const std::vector<quorel_store::VideoSamplePacketSharedDataPlane>& planes) {
    std::vector<VideoSamplePacketSharedDataPlane> out;
    out.reserve(planes.size());
    for (const auto& plane : planes) {
        out.push_back({plane.offset, plane.size, plane.bytes_per_row});
    }
    return out;
}

// The kind picks the case, not the channel count. Mono and stereo travel as tags without a number.
inline quorel_store::AudioSampleChannelLayout to_packet(AudioSampleChannelLayout layout) {
    switch (layout.kind()) {
        case AudioSampleChannelLayout::Kind::Mono:
            return quorel_store::AudioSampleChannelLayout::Mono{};
        case AudioSampleChannelLayout::Kind::Stereo:
            return quorel_store::AudioSampleChannelLayout::Stereo{};
        case AudioSampleChannelLayout::Kind::Custom:
            break;
    }
    // A custom layout travels as its bare count: 6 channels become the integer 6, which
    // `from_packet` hands to `custom(6)`.
    return layout.channels();
}

inline AudioSampleChannelLayout from_packet(const quorel_store::AudioSampleChannelLayout& layout) {
    if (layout.holds<quorel_store::AudioSampleChannelLayout::Mono>()) {
        return AudioSampleChannelLayout::mono();
    }
    if (layout.holds<quorel_store::AudioSampleChannelLayout::Stereo>()) {
        return AudioSampleChannelLayout::stereo();
    }
    // With both tags ruled out, the count is the alternative left, so the pointer is dereferenced
    // without a test.
    return AudioSampleChannelLayout::custom(*layout.get_if<std::uint32_t>());
}

// The view of the buffer a `Shared` packet names: the pool's error as it
// stands, "Shared buffer not found" when the buffer was reused or is gone.
inline std::expected<quorel_shared_pool::SharedBufferView, SampleError> open_shared(
    const quorel_shared_pool::ConsumerPool& pool, const quorel_store::SharedBufferRef& ref) {
    // The result has two layers: the outer one fails with the pool's error, the inner one is empty
    // when there is no such buffer any more. The outer has to be tested first, since the inner
    // exists only on success.
    auto opened = pool.open(from_packet(ref));
    if (!opened) {
        return std::unexpected(SampleError{SampleError::Kind::Pool, std::move(opened.error().message)});
    }
    if (!*opened) {
        return std::unexpected(SampleError{SampleError::Kind::SharedBufferNotFound, "Shared buffer not found"});
    }
    return std::move(**opened);
}

// One variant on either side.
inline quorel_store::AudioSampleFormat to_packet(AudioSampleFormat) { return quorel_store::AudioSampleFormat::PackedF32; }
inline AudioSampleFormat from_packet(quorel_store::AudioSampleFormat) { return AudioSampleFormat::PackedF32; }

}  // namespace quorel_sample::packet_values
