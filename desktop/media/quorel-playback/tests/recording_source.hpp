/*
 * Stands in for a real source on all three lanes: it keeps the senders registered with it, writes
 * each seek and request down as a line of text, and answers with success or a failure the test has
 * chosen. A test sets the public flags before a step, fills or drops the lane senders itself, and
 * compares the lines afterwards. Nothing here locks, so the test and the session must not use one
 * source from two threads at once.
 */
#pragma once

// A source for the session's tests: it keeps the senders it is given, so the
// test fills the lanes itself, and records every call it gets.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorel_playback/source.hpp"

namespace quorel_playback::testing {

class RecordingSource final : public session::VideoPlaybackSource,
                              public session::AudioPlaybackSource,
                              public session::HdVideoPlaybackSource {
public:
    explicit RecordingSource(std::string id, bool fail_register = false)
        : id_(std::move(id)), fail_register_(fail_register) {}

    std::string id() const override { return id_; }

    session::SourceResult seek(session::PlaybackLane lane, quorel_time::Ticks time, std::uint32_t seek_id) override {
        calls.push_back(fmt::format("seek {} {} {}", lane_name(lane), quorel_time::seconds(time), seek_id));
        if (go_when_asked) {
            co_return go();
        }
        co_return std::expected<void, Error>();
    }

    session::SourceResult request(session::PlaybackLane lane, quorel_time::Ticks time) override {
        calls.push_back(fmt::format("request {} {}", lane_name(lane), quorel_time::seconds(time)));
        // Checked before go_when_asked, so with both flags set the request fails but the lanes
        // stay open.
        if (fail_requests) {
            co_return std::unexpected(Error{"renderer stopped"});
        }
        if (go_when_asked) {
            co_return go();
        }
        co_return std::expected<void, Error>();
    }

    session::SourceResult register_sender(channel::Sender<channel::VideoSourceItem> sender) override {
        return keep(video, std::move(sender));
    }
    session::SourceResult register_sender(channel::Sender<channel::AudioSourceItem> sender) override {
        return keep(audio, std::move(sender));
    }
    session::SourceResult register_sender(channel::Sender<channel::VideoSamplePtr> sender) override {
        return keep(hd, std::move(sender));
    }

    static const char* lane_name(session::PlaybackLane lane) {
        switch (lane) {
            case session::PlaybackLane::Video: return "Video";
            case session::PlaybackLane::Audio: return "Audio";
            case session::PlaybackLane::HdVideo: return "HdVideo";
        }
        // Reached only by a value outside the three cases; without it the function would run off
        // its end.
        return "?";
    }

    std::vector<std::string> calls;
    bool fail_requests = false;
    // Seeks and requests end the source, as its thread ending does.
    bool go_when_asked = false;
    std::optional<channel::Sender<channel::VideoSourceItem>> video;
    std::optional<channel::Sender<channel::AudioSourceItem>> audio;
    std::optional<channel::Sender<channel::VideoSamplePtr>> hd;

private:
    // Its lanes go first, then its requests, which the session finds closed.
    std::expected<void, Error> go() {
        // Destroying a sender is what the session sees as a disconnected lane. The HD sender is
        // left as it is.
        video.reset();
        audio.reset();
        return std::unexpected(Error{"channel closed"});
    }

    // The sender is taken by value, so it lives in the coroutine; the slot is a reference to a
    // member, so the source must outlive the coroutine. On a refusal the slot stays empty and the
    // sender is destroyed.
    template <class Sender>
    session::SourceResult keep(std::optional<Sender>& slot, Sender sender) {
        if (fail_register_) {
            co_return std::unexpected(Error{fmt::format("{} cannot register", id_)});
        }
        slot.emplace(std::move(sender));
        co_return std::expected<void, Error>();
    }

    std::string id_;
    bool fail_register_;
};

}  // namespace quorel_playback::testing
