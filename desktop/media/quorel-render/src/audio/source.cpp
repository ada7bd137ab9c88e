// Reading a range of one media file through its graph and chunk cache.

#include <algorithm>
#include <limits>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render::audio::pipeline {

namespace {

constexpr std::string_view kSourceTarget = "quorel_render::audio::pipeline::source";

// The end is exclusive: a chunk that starts at 100 and has 50 frames ends at 150, where the next
// may start.
std::int64_t chunk_end(const AudioChunk& chunk) { return chunk.start + static_cast<std::int64_t>(chunk.frames); }

}  // namespace

// How far the graph has read, as an exclusive end. Once the media has ended there is nothing more
// to read, so the largest value makes any later position count as read. With an empty cache only
// the position of the last seek, or of the last chunk dropped, is known.
std::int64_t AudioSource::read_to() const {
    if (ended_) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return cache_.empty() ? known_from_ : std::max(known_from_, chunk_end(*cache_.back()));
}

// Serves a range from the cached chunks where it can and reads on from the graph for the rest.
// Chunks are gathered first and copied at the end, so that cached and new ones take the same path
// into the output.
std::expected<frame::AudioFrame, std::string> AudioSource::read_range(quorel_time::Time start,
                                                                      quorel_time::Time end,
                                                                      const graph::AudioSettings& settings) {
    // The values of both times are used as sample indices without conversion, which holds only if
    // they count at the graph's own rate.
    if (start.timescale != static_cast<std::int32_t>(graph_.sample_rate())) {
        quorel_panic::panic("Start sample timescale mismatch");
    }
    if (end.timescale != start.timescale) {
        quorel_panic::panic("End sample timescale mismatch");
    }
    const std::int64_t s = start.value;
    const std::int64_t e = end.value;
    // A range whose end lies before its start gives a frame of length 0 rather than a huge
    // unsigned size.
    frame::AudioFrame output(static_cast<std::uint64_t>(std::max<std::int64_t>(e - s, 0)), graph_.channels());

    // Chunks read with other settings can serve no request for these; the
    // graph then runs with other settings too, so what it read says nothing.
    if (std::erase_if(cache_, [&](const auto& chunk) { return chunk->settings != settings; }) > 0) {
        known_from_ = kNothingKnown;
    }

    // Within what the graph has read since its last seek, a range that no
    // chunk covers is a gap of the media: silence, not a reason to seek.
    if (s < known_from_ || s > read_to()) {
        TRY(reposition(s, settings));
    }
    // Holds shared pointers, so a chunk chosen here stays alive even if read_forward drops it from
    // the cache to make room.
    Chunks collected;
    for (const auto& chunk : cache_) {
        // Both ranges are half-open: a chunk covering 100 to 150 does not count for a request that
        // starts at 150.
        if (chunk->start < e && chunk_end(*chunk) > s) {
            collected.push_back(chunk);
        }
    }
    if (read_to() < e) {
        TRY(read_forward(s, e, settings, collected));
    }
    assemble(s, e, collected, output);
    return output;
}

// Moves the graph to a new place and starts the known range afresh from there. Cached chunks must
// go, because read_to takes the last one as the place the graph has reached.
std::expected<void, std::string> AudioSource::reposition(std::int64_t start, const graph::AudioSettings& settings) {
    // The only place where settings reach the graph.
    graph_.apply_settings(settings);
    // The seek goes to a point kLeadIn samples before the start, but not below 0. read_forward
    // caches the chunks of this lead-in and leaves those that end before the start out of the
    // result.
    const std::int64_t position = std::max<std::int64_t>(start - kLeadIn, 0);
    if (*on_seek_) {
        (*on_seek_)(position);
    }
    if (auto sought = graph_.output().seek(position); !sought) {
        return std::unexpected(
            "Failed to seek to the start time of the audio range when finding samples in range: " +
            sought.error().message);
    }
    // Reset only once the seek has succeeded. The known range begins at the lead-in, not at the
    // requested start, so a later request a little further back can be served without another
    // seek.
    ended_ = false;
    cache_.clear();
    known_from_ = position;
    return {};
}

// Reads chunk after chunk until one starts past the end or the media is over. For a range of 0 to
// 1500 and chunks of 1024 frames, it reads those at 0, 1024 and 2048, and the third stops it.
std::expected<void, std::string> AudioSource::read_forward(std::int64_t start, std::int64_t end,
                                                           const graph::AudioSettings& settings,
                                                           Chunks& collected) {
    while (!ended_) {
        // Makes room before the read. What the dropped chunk covered can no longer be served, so
        // the known range now starts at its end: dropping 0 to 1024 makes a request at 500 seek
        // again. The maximum keeps that bound from moving backwards.
        if (cache_.size() >= kCachedChunks) {
            known_from_ = std::max(known_from_, chunk_end(*cache_.front()));
            cache_.pop_front();
        }
        auto chunk = std::make_shared<AudioChunk>();
        chunk->settings = settings;
        auto read = graph_.output().read(graph_.channels(), chunk->values);
        if (!read) {
            known_from_ = kNothingKnown;
            return std::unexpected("Failed to read frame when finding samples in range: " + read.error().message);
        }
        const auto* data = std::get_if<quorel_audio_filter::Data>(&*read);
        // A result without data marks the end of the media. It is no error: the rest of the range
        // stays silent, and later calls see ended_ through read_to.
        if (data == nullptr) {
            ended_ = true;
            break;
        }
        chunk->start = data->position;
        chunk->frames = data->frames;
        if (!collected.empty() && collected.back()->start >= chunk->start) {
            // The graph has gone past a chunk the cache does not hold.
            known_from_ = kNothingKnown;
            return std::unexpected("Frame out of order. Last frame time: " + std::to_string(collected.back()->start) +
                                   ", new frame time: " + std::to_string(chunk->start));
        }
        // Cached before the range is tested, so that a chunk read too far is there for the next
        // request; the graph will not deliver it again without a seek.
        cache_.push_back(chunk);
        if (chunk->start > end) {
            // Past the range, also when nothing came before: the range, or
            // its rest, is a gap of the media.
            break;
        }
        if (chunk_end(*chunk) < start) {
            continue;
        }
        collected.push_back(std::move(chunk));
    }
    return {};
}

// Copies the overlap of each chunk with the range into the output. For a range of 1000 to 2000 and
// a stereo chunk of 1500 to 2524, the overlap is 1500 to 2000: values 0 to 1000 of the chunk land
// at 1000 to 2000 of the output.
void AudioSource::assemble(std::int64_t start, std::int64_t end, const Chunks& collected,
                           frame::AudioFrame& output) const {
    const std::span<float> values = output.values();
    const std::uint64_t channels = graph_.channels();
    for (const auto& chunk : collected) {
        const std::int64_t from = std::max(start, chunk->start);
        const std::int64_t to = std::min(chunk_end(*chunk), end);
        // A chunk that merely touches the range passes the tests in read_forward but has nothing
        // to copy.
        if (to <= from) {
            continue;
        }
        // Each chunk lands at its own position: a gap before it stays silence.
        const std::uint64_t at = static_cast<std::uint64_t>(from - start) * channels;
        std::uint64_t write_end = at + static_cast<std::uint64_t>(to - from) * channels;
        if (write_end > values.size()) {
            quorel_log::debug(kSourceTarget, "Frame end index exceeds frame data length by {}, clipping it",
                              write_end - values.size());
            write_end = values.size();
        }
        const std::uint64_t first = static_cast<std::uint64_t>(from - chunk->start) * channels;
        std::uint64_t last = static_cast<std::uint64_t>(to - chunk->start) * channels;
        if (last - first > write_end - at) {
            quorel_log::debug(kSourceTarget, "Sample end index exceeds frame range size by {}, clipping it",
                              last - first - (write_end - at));
            last = first + (write_end - at);
        }
        // Keeps the copy within the chunk's fixed array even if its frame count claims more. The
        // maximum in the copy below then keeps the end from falling before the start.
        last = std::min<std::uint64_t>(last, AudioChunk::kValues);
        std::copy(chunk->values.begin() + static_cast<std::ptrdiff_t>(first),
                  chunk->values.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)),
                  values.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

std::expected<frame::AudioFrame, std::string> PipelineAudioSource::read_range(quorel_time::Time start,
                                                                              quorel_time::Time end,
                                                                              const graph::AudioSettings& settings) {
    // Without a source the range is mono silence of the requested length. Unlike the real source,
    // which panics, this path reports differing timescales as an error.
    if (!source_) {
        if (start.timescale != end.timescale) {
            return std::unexpected("Empty audio source must have the same timescale for start and end");
        }
        return frame::AudioFrame(static_cast<std::uint64_t>(std::max<std::int64_t>(end.value - start.value, 0)), 1);
    }
    if (in_use_) {
        quorel_panic::panic("Audio source entered again while it reads");
    }
    // A read can call the on_seek_ callback. If that led back here, the inner read would change
    // the cache and the graph's position under the outer one, so the flag turns it into a panic.
    // It is cleared after a failed read too, since the error is held in range until then.
    in_use_ = true;
    auto range = source_->read_range(start, end, settings);
    in_use_ = false;
    return range;
}

}  // namespace quorel_render::audio::pipeline
