#pragma once

// The "transcribe_media" task's body: the media's audio, decoded to 16 kHz
// mono floats on the blocking pool, goes through the speech transcriber. Its
// progress comes back as task updates, and a cancel of the task becomes the
// transcriber's abort answer.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_decode/decoder.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_task/context.hpp"
#include "quorel_transcribe/whisper.hpp"

namespace quorel::tasks::transcribe_media {

// The decoder and the samples it decoded past the last read.
class SampleReader {
public:
    explicit SampleReader(std::unique_ptr<quorel_decode::Decoder> decoder) : decoder_(std::move(decoder)) {}

    // Fills `buffer` from its start; fewer samples than it holds means the
    // audio has ended. Video frames and empty audio blocks are dropped.
    std::expected<std::size_t, std::string> read_samples(std::span<float> buffer);

private:
    std::unique_ptr<quorel_decode::Decoder> decoder_;
    std::vector<float> queue_;
    std::size_t next_ = 0;
};

// Creates the transcriber from the two models and runs it over `options`;
// the error is the whole message ("Failed to create transcriber: ...",
// "Failed to process: ...").
using Transcribe = std::function<std::expected<std::vector<quorel_transcribe::TranscriptSegment>, std::string>(
    const quorel_store::TranscribeMediaTaskArgs& args, quorel_transcribe::TranscribeOptions options)>;

std::expected<std::vector<quorel_transcribe::TranscriptSegment>, std::string> whisper_transcribe(
    const quorel_store::TranscribeMediaTaskArgs& args, quorel_transcribe::TranscribeOptions options);

// The body over any transcriber (tests give a fake one).
boost::asio::awaitable<quorel_task::RunResult> run_with(std::shared_ptr<quorel_task::TaskContext> context,
                                                        quorel_store::TranscribeMediaTaskArgs args,
                                                        Transcribe transcribe);

// The kind's runner.
boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::transcribe_media
