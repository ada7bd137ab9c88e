#pragma once

// Where a decoder's packets come from: its own demuxer, or one demuxer of
// the file shared by every decoder of the process that reads it.

#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio.hpp"
#include "quorel_decode/decoder.hpp"
#include "stream.hpp"
#include "video.hpp"

namespace quorel_decode::ffmpeg {

class PacketReader {
public:
    virtual ~PacketReader() = default;
    // The next packet into `packet`: 0, AVERROR_EOF at the end, or FFmpeg's
    // error, after which the next call reads on.
    virtual int read(AVPacket* packet) = 0;
    // Places the reading on the key frame at or before `microseconds`:
    // FFmpeg's result.
    virtual int seek(std::int64_t microseconds) = 0;
};

// A decoder's own demuxer.
class OwnReader final : public PacketReader {
public:
    explicit OwnReader(InputPtr input) : input_(std::move(input)) {}
    int read(AVPacket* packet) override { return av_read_frame(input_.get(), packet); }
    int seek(std::int64_t microseconds) override {
        return avformat_seek_file(input_.get(), -1, microseconds - 100, microseconds, microseconds, 0);
    }

private:
    InputPtr input_;
};

// Identifies a packet within its stream, to find it again after a seek.
struct PacketMark {
    std::int64_t pos = -1;
    std::int64_t dts = AV_NOPTS_VALUE;
    std::int64_t pts = AV_NOPTS_VALUE;
    int size = 0;
    friend bool operator==(const PacketMark&, const PacketMark&) = default;
};

// The container's duration to the nearest tick (half away from zero, as the
// store's seconds are read); 0 when it gives none.
quorel_time::Ticks duration_of(const AVFormatContext& input);

// The decoder over its packets and the halves opened on their input.
std::unique_ptr<Decoder> make_decoder(std::unique_ptr<PacketReader> packets, std::optional<video::VideoDecoder> video,
                                      std::optional<audio::AudioDecoder> audio, std::string path,
                                      quorel_time::Ticks duration);

// One file's demuxer, under a mutex, serving readers of its streams on any
// thread. Each reader has its own place in its stream: the packets of its
// stream read while it is in step with the demuxer wait in its queue; a
// reader out of step (another reader sought, or its queue grew past its
// bound and was dropped) seeks the demuxer back to its own place when it
// next needs a packet, and finds again the last packet it took. Every
// reader so sees the very packets a demuxer of its own would give it.
class SharedFile {
public:
    struct Slot;

    // The open file of this path, or a new one, which says at its opening
    // what it can decode.
    static std::expected<std::shared_ptr<SharedFile>, DecodeError> open(const std::string& path);

    SharedFile(InputPtr input, std::string path, int video_stream, int audio_stream);

    // A decoder of the kind `options` enables (exactly one) on this file.
    std::expected<std::unique_ptr<Decoder>, DecodeError> attach(std::shared_ptr<SharedFile> self,
                                                                DecoderOptions options);

    int read(Slot& slot, AVPacket* packet);
    int seek(Slot& slot, std::int64_t microseconds);
    void detach(Slot& slot);

    // Queued media beyond which a reader's queue is dropped.
    static constexpr std::int64_t kQueueSpanMicroseconds = 5'000'000;
    static constexpr std::size_t kQueueBytes = std::size_t{64} << 20;

    struct Slot {
        int stream = -1;
        std::deque<PacketPtr> queue;
        std::size_t queued_bytes = 0;
        // The demuxer's next packets of `stream` follow what the slot holds.
        bool in_step = false;
        // The demuxer gave the end since the slot's last seek, after its queue.
        bool ended = false;
        // The slot's last seek; none: the file's start.
        std::optional<std::int64_t> anchor;
        // The last packet handed out since the anchor.
        std::optional<PacketMark> taken;
    };

private:
    // Reads one packet and hands it to the slots in step; the end marks
    // them ended.
    int pull(const Slot* asking);
    // The demuxer on `slot`'s place again.
    int regain(Slot& slot);
    int seek_stream(int stream, std::int64_t microseconds);
    void lose_step_except(const Slot* keep);
    void dispatch(const AVPacket& packet, const Slot* asking);
    static void take(Slot& slot, AVPacket* packet);
    static std::optional<PacketMark> tail(const Slot& slot);
    bool over_bound(const Slot& slot) const;

    // The demuxer and the slots: the readers, on the video sources' workers
    // and the audio renderer's thread, take turns on the one demuxer.
    std::mutex mutex_;
    InputPtr input_;
    std::string path_;
    int video_stream_;
    int audio_stream_;
    quorel_time::Ticks duration_;
    // Nothing read and no seek since the opening: a new slot is in step.
    bool fresh_ = true;
    // No seek since the opening, and the first packet of each stream read
    // then: where a slot that never sought starts.
    bool unsought_ = true;
    std::map<int, PacketMark> first_;
    std::uint64_t dropped_queues_ = 0;
    std::list<Slot> slots_;
    PacketPtr scratch_{av_packet_alloc()};
};

}  // namespace quorel_decode::ffmpeg
