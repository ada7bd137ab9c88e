#include "support.hpp"

namespace quorel_encode::ffmpeg {

std::expected<void, EncodeError> write_packets(AVFormatContext* output, AVCodecContext* codec, int stream_index,
                                               AVRational codec_time_base, AVRational stream_time_base,
                                               std::int64_t packet_duration) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    for (;;) {
        // Only "nothing ready yet" and "the end" end the round: any other
        // code is a failure of the encoder, which a flush must not read as
        // the end of the stream.
        if (const int received = avcodec_receive_packet(codec, packet.get()); received < 0) {
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                return {};
            }
            return std::unexpected(ffmpeg_error(received));
        }
        packet->stream_index = stream_index;
        if (packet->duration == 0) {
            packet->duration = packet_duration;
        }
        av_packet_rescale_ts(packet.get(), codec_time_base, stream_time_base);
        if (packet->size == 0) {
            return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
        }
        // Takes the packet's content and leaves it blank for the next one.
        if (const int written = av_interleaved_write_frame(output, packet.get()); written < 0) {
            return std::unexpected(ffmpeg_error(written));
        }
    }
}

}  // namespace quorel_encode::ffmpeg
