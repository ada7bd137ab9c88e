#pragma once

// What a playback session paces: sources that produce video frames, audio
// blocks and HD video frames into the lanes the session registers with them.
// One object may serve several lanes (the playback service's renderer serves
// all three); the `lane` argument says which one a call is about.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_playback/channel.hpp"
#include "quorel_playback/error.hpp"
#include "quorel_time/ticks.hpp"

namespace quorel_playback::session {

enum class PlaybackLane : std::uint8_t { Video = 0, Audio = 1, HdVideo = 2 };

using SourceResult = boost::asio::awaitable<std::expected<void, Error>>;

class PlaybackSource {
public:
    virtual ~PlaybackSource() = default;

    // What events carry as `source_id`.
    virtual std::string id() const = 0;
    // Produce the lane's items from `time` on, stamped with `seek_id`. A
    // source may ignore a seek id it has performed already.
    virtual SourceResult seek(PlaybackLane lane, quorel_time::Ticks time, std::uint32_t seek_id) = 0;
    // The lane has room: produce more. `time` is the session's current time.
    virtual SourceResult request(PlaybackLane lane, quorel_time::Ticks time) = 0;
};

// `register` of each kind of source is `register_sender` here (`register`
// is a keyword); the source keeps the sender.
class VideoPlaybackSource : public virtual PlaybackSource {
public:
    virtual SourceResult register_sender(channel::Sender<channel::VideoSourceItem> sender) = 0;
};

class AudioPlaybackSource : public virtual PlaybackSource {
public:
    virtual SourceResult register_sender(channel::Sender<channel::AudioSourceItem> sender) = 0;
};

class HdVideoPlaybackSource : public virtual PlaybackSource {
public:
    virtual SourceResult register_sender(channel::Sender<channel::VideoSamplePtr> sender) = 0;
};

}  // namespace quorel_playback::session
