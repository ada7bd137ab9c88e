/*
 * Stands in for a sound device: building a stream moves the callbacks into a shared record, and a
 * test then calls them itself to pull audio or to report a failure. The device and its stream hold
 * the same record, so a test copies the `stream` pointer before giving the device away and can
 * still see playback start and the stream go. Errors set on the device beforehand make listing,
 * building or playing fail.
 */
#pragma once

// An output device of the test's own: it lists given ranges (or fails to),
// counts how often it was asked, and keeps the callbacks of the stream built
// on it so that the test plays the device's part.

#include <memory>
#include <optional>
#include <vector>

#include "quorel_audio_sink/output.hpp"

namespace quorel_audio_sink_test {

using namespace quorel_audio_sink::output;

struct FakeStreamCallbacks {
    DataCallback data;
    ErrorCallback error;
    // Set by a play() that succeeds and not cleared when the stream goes, so it has to be read
    // together with `dropped`.
    bool playing = false;
    bool dropped = false;
};

class FakeDevice final : public OutputDevice {
public:
    explicit FakeDevice(std::vector<SupportedOutputRange> ranges) : ranges_(std::move(ranges)) {}

    std::optional<OutputError> list_error;
    std::optional<OutputError> build_error;
    std::optional<OutputError> play_error;
    mutable int listed = 0;
    // Of the stream built last; shared so that it outlives the stream.
    std::shared_ptr<FakeStreamCallbacks> stream = std::make_shared<FakeStreamCallbacks>();
    std::optional<OutputConfig> built_config;
    std::optional<OutputSampleFormat> built_format;

    std::expected<std::vector<SupportedOutputRange>, OutputError> supported_output_configs() const override {
        // Counted before the failure check, so a listing that fails counts too.
        ++listed;
        if (list_error) {
            return std::unexpected(*list_error);
        }
        return ranges_;
    }

    std::expected<std::unique_ptr<OutputStream>, OutputError> build_output_stream(const OutputConfig& config,
                                                                                  OutputSampleFormat format,
                                                                                  DataCallback data,
                                                                                  ErrorCallback error) override {
        if (build_error) {
            return std::unexpected(*build_error);
        }
        built_config = config;
        built_format = format;
        stream->data = std::move(data);
        stream->error = std::move(error);
        // The stream takes a copy of play_error, so a test has to set it before the stream is
        // built.
        return std::make_unique<Stream>(stream, play_error);
    }

private:
    class Stream final : public OutputStream {
    public:
        Stream(std::shared_ptr<FakeStreamCallbacks> callbacks, std::optional<OutputError> play_error)
            : callbacks_(std::move(callbacks)), play_error_(std::move(play_error)) {}
        ~Stream() override {
            // The record lives on after the stream, so the callbacks are cleared to release what
            // they captured; a test must not call them once `dropped` is set.
            callbacks_->dropped = true;
            callbacks_->data = nullptr;
            callbacks_->error = nullptr;
        }
        std::expected<void, OutputError> play() override {
            if (play_error_) {
                return std::unexpected(*play_error_);
            }
            callbacks_->playing = true;
            return {};
        }

    private:
        std::shared_ptr<FakeStreamCallbacks> callbacks_;
        std::optional<OutputError> play_error_;
    };

    std::vector<SupportedOutputRange> ranges_;
};

inline SupportedOutputRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                                  OutputSampleFormat format) {
    return SupportedOutputRange{channels, min_rate, max_rate, std::nullopt, format};
}

}  // namespace quorel_audio_sink_test
