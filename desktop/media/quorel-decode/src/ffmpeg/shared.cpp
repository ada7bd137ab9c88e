#include "shared.hpp"

#include <array>
#include <map>

#include "quorel_log/log.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_decode {

namespace ffmpeg {

namespace {

constexpr std::string_view kSharedTarget = "quorel_decode::ffmpeg";

// How far before the last packet a reader took its demuxer seeks to find it
// again, before it goes back to the reader's own last seek.
constexpr std::array<std::int64_t, 5> kRegainOffsets{0, 1'000'000, 5'000'000, 30'000'000, 120'000'000};
// Read errors passed over while a reader looks for its place: it met them
// itself before, in its own reading.
constexpr int kRegainErrors = 100;
// A queue whose packets carry no times is bounded by their count.
constexpr std::size_t kUntimedPackets = 4096;

PacketMark mark_of(const AVPacket& packet) { return {packet.pos, packet.dts, packet.pts, packet.size}; }

std::int64_t time_of(const AVPacket& packet) { return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts; }

// Whether a packet of the stream comes after `last`, as far as the packets
// tell: a seek meant to land before `last` went past it.
bool after(const PacketMark& packet, const PacketMark& last) {
    if (packet.dts != AV_NOPTS_VALUE && last.dts != AV_NOPTS_VALUE) {
        return packet.dts > last.dts;
    }
    return packet.pos >= 0 && last.pos >= 0 && packet.pos > last.pos;
}

// The files open in this process, so that every decoder of one file shares
// its demuxer: decoders open on any thread, and `files` is under `mutex`.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<SharedFile>, std::less<>> files;
};

Registry& registry() {
    static Registry files;
    return files;
}

class SharedReader final : public PacketReader {
public:
    SharedReader(std::shared_ptr<SharedFile> file, SharedFile::Slot* slot) : file_(std::move(file)), slot_(slot) {}
    SharedReader(const SharedReader&) = delete;
    SharedReader& operator=(const SharedReader&) = delete;
    ~SharedReader() override {
        if (slot_ != nullptr) {
            file_->detach(*slot_);
        }
    }

    int read(AVPacket* packet) override { return slot_ != nullptr ? file_->read(*slot_, packet) : AVERROR_EOF; }
    int seek(std::int64_t microseconds) override {
        return slot_ != nullptr ? file_->seek(*slot_, microseconds) : 0;
    }

private:
    std::shared_ptr<SharedFile> file_;
    SharedFile::Slot* slot_;
};

}  // namespace

SharedFile::SharedFile(InputPtr input, std::string path, int video_stream, int audio_stream)
    : input_(std::move(input)),
      path_(std::move(path)),
      video_stream_(video_stream),
      audio_stream_(audio_stream),
      duration_(duration_of(*input_)) {}

std::expected<std::shared_ptr<SharedFile>, DecodeError> SharedFile::open(const std::string& path) {
    Registry& files = registry();
    const std::lock_guard lock(files.mutex);
    std::erase_if(files.files, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = files.files.find(path); found != files.files.end()) {
        if (auto file = found->second.lock()) {
            return file;
        }
    }
    auto input = open_input(path);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    const int video = best_stream(input->get(), AVMEDIA_TYPE_VIDEO);
    const int audio = best_stream(input->get(), AVMEDIA_TYPE_AUDIO);
    // A stream is read only while a reader takes it.
    for (unsigned index = 0; index < (*input)->nb_streams; ++index) {
        (*input)->streams[index]->discard = AVDISCARD_ALL;
    }
    quorel_log::debug(kSharedTarget, "Decoding {} of asset: {}",
                      video >= 0 && audio >= 0 ? "pictures and sound"
                      : video >= 0             ? "pictures"
                      : audio >= 0             ? "sound"
                                               : "nothing",
                      path);
    auto file = std::make_shared<SharedFile>(std::move(*input), path, video, audio);
    files.files.insert_or_assign(path, file);
    return file;
}

std::expected<std::unique_ptr<Decoder>, DecodeError> SharedFile::attach(std::shared_ptr<SharedFile> self,
                                                                        DecoderOptions options) {
    const std::lock_guard lock(mutex_);
    std::optional<video::VideoDecoder> video;
    std::optional<audio::AudioDecoder> audio;
    int stream = -1;
    if (options.video.enabled) {
        auto opened = video::VideoDecoder::create(input_.get(), options.video, std::move(options.shared_pool));
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        video = std::move(*opened);
        stream = video ? video->stream().stream_index : -1;
    } else {
        auto opened = audio::AudioDecoder::create(input_.get(), options.audio);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        audio = std::move(*opened);
        stream = audio ? audio->stream().stream_index : -1;
    }
    Slot* slot = nullptr;
    if (stream >= 0) {
        slot = &slots_.emplace_back();
        slot->stream = stream;
        // Packets the opening's probe read wait in the demuxer, whatever
        // its streams' discard says: a new slot on an untouched file reads
        // them as a decoder of its own would.
        slot->in_step = fresh_;
        input_->streams[stream]->discard = AVDISCARD_DEFAULT;
    }
    return make_decoder(std::make_unique<SharedReader>(std::move(self), slot), std::move(video), std::move(audio),
                        path_, duration_);
}

void SharedFile::detach(Slot& slot) {
    const std::lock_guard lock(mutex_);
    const int stream = slot.stream;
    slots_.remove_if([&](const Slot& each) { return &each == &slot; });
    if (std::ranges::none_of(slots_, [&](const Slot& each) { return each.stream == stream; })) {
        input_->streams[stream]->discard = AVDISCARD_ALL;
    }
}

int SharedFile::read(Slot& slot, AVPacket* packet) {
    const std::lock_guard lock(mutex_);
    while (true) {
        if (!slot.queue.empty()) {
            take(slot, packet);
            return 0;
        }
        if (slot.ended) {
            return AVERROR_EOF;
        }
        if (!slot.in_step) {
            if (const int regained = regain(slot); regained < 0) {
                return regained;
            }
            continue;
        }
        // At the end the slot, in step, is marked ended.
        if (const int pulled = pull(&slot); pulled < 0 && pulled != AVERROR_EOF) {
            return pulled;
        }
    }
}

int SharedFile::seek(Slot& slot, std::int64_t microseconds) {
    const std::lock_guard lock(mutex_);
    const int sought = seek_stream(slot.stream, microseconds);
    unsought_ = false;
    fresh_ = false;
    // A refused seek may still have moved the demuxer: the slot keeps what
    // it holds and finds its place again.
    lose_step_except(sought < 0 ? nullptr : &slot);
    if (sought < 0) {
        return sought;
    }
    slot.queue.clear();
    slot.queued_bytes = 0;
    slot.ended = false;
    slot.anchor = microseconds;
    slot.taken.reset();
    slot.in_step = true;
    return sought;
}

int SharedFile::seek_stream(int stream, std::int64_t microseconds) {
    // As a demuxer of one stream seeks to a time: on its own stream, to the
    // key frame at or before it.
    const AVRational base = input_->streams[stream]->time_base;
    const std::int64_t at = av_rescale(microseconds, base.den, AV_TIME_BASE * static_cast<std::int64_t>(base.num));
    return av_seek_frame(input_.get(), stream, at, AVSEEK_FLAG_BACKWARD);
}

void SharedFile::lose_step_except(const Slot* keep) {
    for (Slot& slot : slots_) {
        if (&slot != keep) {
            slot.in_step = false;
        }
    }
}

int SharedFile::pull(const Slot* asking) {
    fresh_ = false;
    const int read = av_read_frame(input_.get(), scratch_.get());
    if (read == AVERROR_EOF) {
        for (Slot& slot : slots_) {
            slot.ended = slot.ended || slot.in_step;
        }
        return read;
    }
    if (read < 0) {
        // The others meet the failure in their own reading, once they find
        // their place again.
        lose_step_except(asking);
        return read;
    }
    if (unsought_) {
        first_.try_emplace(scratch_->stream_index, mark_of(*scratch_));
    }
    dispatch(*scratch_, asking);
    av_packet_unref(scratch_.get());
    return 0;
}

void SharedFile::dispatch(const AVPacket& packet, const Slot* asking) {
    for (Slot& slot : slots_) {
        if (slot.stream != packet.stream_index) {
            continue;
        }
        if (slot.in_step) {
            PacketPtr copy(av_packet_alloc());
            if (!copy || av_packet_ref(copy.get(), &packet) < 0) {
                // Without room for it the slot reads it again later.
                slot.in_step = false;
                continue;
            }
            slot.queued_bytes += static_cast<std::size_t>(std::max(packet.size, 0));
            slot.queue.push_back(std::move(copy));
            if (&slot != asking && over_bound(slot)) {
                ++dropped_queues_;
                quorel_log::debug(kSharedTarget,
                                  "Dropped the {} queued packets of stream {} of asset {}, its reader being far "
                                  "behind ({} dropped so far)",
                                  slot.queue.size(), slot.stream, path_, dropped_queues_);
                slot.queue.clear();
                slot.queued_bytes = 0;
                slot.in_step = false;
            }
        } else if (&slot != asking && !slot.ended) {
            // A slot out of step is in step again once the last packet it
            // holds passes by.
            if (const auto last = tail(slot); last && *last == mark_of(packet)) {
                slot.in_step = true;
            }
        }
    }
}

int SharedFile::regain(Slot& slot) {
    std::optional<PacketMark> last = tail(slot);
    // A slot that never sought and took nothing starts where the opening
    // read from, at that first packet.
    const bool from_first = !last && !slot.anchor && first_.contains(slot.stream);
    if (from_first) {
        last = first_.at(slot.stream);
    }
    if (!last) {
        // Only a slot that never sought, on a stream nobody read since the
        // opening, comes here without a place: the start is the nearest.
        const int sought = seek_stream(slot.stream, slot.anchor.value_or(0));
        unsought_ = false;
        fresh_ = false;
        lose_step_except(&slot);
        if (sought < 0) {
            slot.in_step = false;
            return sought;
        }
        slot.in_step = true;
        return 0;
    }
    const AVRational base = input_->streams[slot.stream]->time_base;
    const std::int64_t at = last->dts != AV_NOPTS_VALUE ? last->dts : last->pts;
    for (std::size_t attempt = 0; attempt <= kRegainOffsets.size(); ++attempt) {
        // Reading on from the slot's own last seek finds the packet surely,
        // as that reading found it first.
        const bool from_anchor = attempt == kRegainOffsets.size() || at == AV_NOPTS_VALUE;
        const int sought =
            from_anchor ? seek_stream(slot.stream, slot.anchor.value_or(0))
                        : av_seek_frame(input_.get(), slot.stream,
                                        at - av_rescale_q(kRegainOffsets[attempt], AV_TIME_BASE_Q, base),
                                        AVSEEK_FLAG_BACKWARD);
        unsought_ = false;
        fresh_ = false;
        lose_step_except(nullptr);
        if (sought < 0) {
            if (from_anchor) {
                return sought;
            }
            continue;
        }
        int errors = 0;
        while (true) {
            const int read = av_read_frame(input_.get(), scratch_.get());
            if (read == AVERROR_EOF) {
                break;
            }
            if (read < 0) {
                if (++errors > kRegainErrors) {
                    return read;
                }
                continue;
            }
            if (scratch_->stream_index == slot.stream) {
                const PacketMark packet = mark_of(*scratch_);
                if (packet == *last) {
                    // The others take it as any packet read (a slot out of
                    // step whose last packet went by just before is in step
                    // now, and this is its next); the slot holds it already,
                    // unless it is the opening's first, still to be taken.
                    slot.in_step = from_first;
                    dispatch(*scratch_, &slot);
                    slot.in_step = true;
                    av_packet_unref(scratch_.get());
                    return 0;
                }
                if (!from_anchor && after(packet, *last)) {
                    av_packet_unref(scratch_.get());
                    break;
                }
            }
            dispatch(*scratch_, &slot);
            av_packet_unref(scratch_.get());
        }
        if (from_anchor) {
            break;
        }
    }
    if (from_first) {
        // The opening's first packet is not to be found again: the start,
        // as for a stream nobody read.
        const int sought = seek_stream(slot.stream, 0);
        lose_step_except(&slot);
        slot.in_step = sought >= 0;
        return std::min(sought, 0);
    }
    quorel_log::warn(kSharedTarget, "Lost the reading place in stream {} of asset: {}", slot.stream, path_);
    return AVERROR(EIO);
}

void SharedFile::take(Slot& slot, AVPacket* packet) {
    PacketPtr& front = slot.queue.front();
    slot.queued_bytes -= std::min(slot.queued_bytes, static_cast<std::size_t>(std::max(front->size, 0)));
    av_packet_move_ref(packet, front.get());
    slot.queue.pop_front();
    slot.taken = mark_of(*packet);
}

std::optional<PacketMark> SharedFile::tail(const Slot& slot) {
    return slot.queue.empty() ? slot.taken : std::optional<PacketMark>(mark_of(*slot.queue.back()));
}

bool SharedFile::over_bound(const Slot& slot) const {
    if (slot.queued_bytes > kQueueBytes) {
        return true;
    }
    const std::int64_t first = time_of(*slot.queue.front());
    const std::int64_t last = time_of(*slot.queue.back());
    if (first == AV_NOPTS_VALUE || last == AV_NOPTS_VALUE) {
        return slot.queue.size() > kUntimedPackets;
    }
    return av_rescale_q(last - first, input_->streams[slot.stream]->time_base, AV_TIME_BASE_Q) >
           kQueueSpanMicroseconds;
}

}  // namespace ffmpeg

std::expected<std::unique_ptr<Decoder>, DecodeError> open_shared_decoder(DecoderOptions options) {
    if (options.video.enabled == options.audio.enabled || options.demuxers) {
        return create_decoder(std::move(options));
    }
    quorel_sample_vidframe::route_ffmpeg_log();
    TRY(ffmpeg::check_exists(options.path));
    if (options.path.find('\0') != std::string::npos) {
        return std::unexpected(DecodeError{"Invalid input path: it contains a NUL character"});
    }
    quorel_log::info(ffmpeg::kSharedTarget, "Using FFmpegDecoder for asset: {}", options.path);
    auto file = ffmpeg::SharedFile::open(options.path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto& opened = *file;
    return opened->attach(opened, std::move(options));
}

}  // namespace quorel_decode
