#pragma once

// What a recording session does to the samples it is given and to the times
// it writes: cut a block at the take's start and stop, retime it onto the
// session's clock, make the silence and the stretched blocks a microphone's
// file is owed, and the encoder options of each kind of source.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_encode/encoder.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model.hpp"
#include "quorel_time/time.hpp"
#include "quorel/service/services/local_capture/types.hpp"

namespace quorel::service::services::local_capture::record {

// The recording session's sources name these types short.
using quorel_capture::linux::SourceKind;
using quorel_sample::AudioSample;
using quorel_sample::VideoSample;
using quorel_time::Time;

double seconds_of(const quorel_time::Time& time);
double elapsed_seconds(Instant since, Instant now);
quorel_time::Time capture_time(Instant instant);
// Panics on a length that is negative or not finite.
quorel_time::Duration duration_of(double seconds);
quorel_time::Time plus_seconds(const quorel_time::Time& time, double seconds);

double sample_seconds(const quorel_sample::VideoSample& sample, std::uint32_t framerate);
double sample_seconds(const quorel_sample::AudioSample& sample, std::uint32_t framerate);

std::shared_ptr<const quorel_sample::VideoSample> cut_at(std::shared_ptr<const quorel_sample::VideoSample> sample,
                                                         const std::optional<quorel_time::Time>& stop);
std::shared_ptr<const quorel_sample::AudioSample> cut_at(std::shared_ptr<const quorel_sample::AudioSample> sample,
                                                         const std::optional<quorel_time::Time>& stop);
std::shared_ptr<const quorel_sample::VideoSample> cut_before(std::shared_ptr<const quorel_sample::VideoSample> sample,
                                                             const quorel_time::Time& start);
std::shared_ptr<const quorel_sample::AudioSample> cut_before(std::shared_ptr<const quorel_sample::AudioSample> sample,
                                                             const quorel_time::Time& start);
bool past(const quorel_sample::VideoSample& sample, const quorel_time::Time& time, const quorel_time::Time& stop);
bool past(const quorel_sample::AudioSample& sample, const quorel_time::Time& time, const quorel_time::Time& stop);
std::shared_ptr<const quorel_sample::VideoSample> retime(std::shared_ptr<const quorel_sample::VideoSample> sample,
                                                         quorel_time::Time time);
std::shared_ptr<const quorel_sample::AudioSample> retime(std::shared_ptr<const quorel_sample::AudioSample> sample,
                                                         quorel_time::Time time);

std::uint64_t silence_chunk_frames(const quorel_sample::AudioSample& like);
std::shared_ptr<const quorel_sample::AudioSample> silence(const quorel_sample::AudioSample& like,
                                                          quorel_time::Time time, std::uint64_t frames);
std::shared_ptr<const quorel_sample::AudioSample> stretched(const quorel_sample::AudioSample& block,
                                                            quorel_time::Time time, std::uint64_t frames,
                                                            std::span<const float> before);

std::uint32_t framerate_of(quorel_capture::linux::SourceKind kind);
// `latest`: the source's latest frame, if any, whose shape the file's first
// frame is expected to have.
quorel_encode::EncoderOptions encoder_options(quorel_capture::linux::SourceKind kind, std::string path,
                                              quorel_store::VideoEncoderKind preferred,
                                              const quorel_sample::VideoSample* latest = nullptr);
boost::asio::awaitable<void> send_media_update(MediaUpdateSender sender, quorel_store::MediaUpdate update);

}  // namespace quorel::service::services::local_capture::record
