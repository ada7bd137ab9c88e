/*
 * Transcribes a media file into timed tokens, as a task that reports progress and can be
 * cancelled. run unpacks the request and run_with drives the job: it starts one coroutine that
 * forwards progress and one that watches for a cancel, then hands the blocking work to
 * spawn_blocking. There a Transcribe function pulls the decoded audio through a SampleReader. The
 * two sides share a mutex-guarded progress sender and an atomic abort flag. Once the step is
 * joined, run_with closes the sender and cancels the done token, so that both helpers can end.
 */
#include "quorel/tasks/transcribe_media.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_task/request.hpp"
#include "quorel/tasks/progress.hpp"
#include "quorel/util/file_digest.hpp"

namespace quorel::tasks::transcribe_media {
namespace {

constexpr std::string_view kTarget = "quorel::tasks::transcribe_media";
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kProgressCapacity = 128;

using Segments = std::vector<quorel_transcribe::TranscriptSegment>;

// The transcriber's binding keeps its progress closure after the run, so the
// closure reaches the channel through this, which the step empties once the
// run is over: the forwarder then sees every sender gone and ends.
struct ProgressSink {
    // Keeps close from destroying the sender while a send is using it.
    std::mutex mutex;
    // Empty once closed; progress values that arrive later are dropped.
    std::optional<quorel_async::broadcast::Sender<float>> sender;

    void send(float value) {
        std::lock_guard lock(mutex);
        if (sender) {
            (void)sender->send(value);
        }
    }
    void close() {
        std::lock_guard lock(mutex);
        sender.reset();
    }
};

std::expected<Segments, std::string> transcribe_blocking(const quorel_store::TranscribeMediaTaskArgs& args,
                                                         const Transcribe& transcribe,
                                                         std::shared_ptr<ProgressSink> progress,
                                                         std::shared_ptr<std::atomic<bool>> abort) {
    quorel_decode::DecoderOptions options;
    options.path = args.media_path.text;
    // Mono at a fixed rate makes the audio one flat run of floats, so 16000 of them are one second
    // of sound.
    options.audio.channel_layout = quorel_sample::AudioSampleChannelLayout::mono();
    options.audio.sample_rate = kSampleRate;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        return std::unexpected("Failed to create decoder: " + decoder.error().message);
    }
    // The closure below shares ownership, so the reader and its decoder live as long as the
    // options that carry the closure.
    auto reader = std::make_shared<SampleReader>(std::move(*decoder));
    quorel_transcribe::TranscribeOptions run;
    run.reader = [reader](std::span<float> buffer) { return reader->read_samples(buffer); };
    run.progress = [progress](float value) { progress->send(value); };
    // The flag is set by watch_cancel; the transcriber learns of a cancel only by calling this.
    run.abort = [abort] { return abort->load(); };
    auto segments = transcribe(args, std::move(run));
    // Reached whether the transcription succeeded or failed. The early return for a decoder error
    // skips it and leaves the closing to run_with.
    progress->close();
    return segments;
}

// Keeps the text and times of the tokens, in their order; a segment without tokens stays as an
// empty one. The segments are taken by value so that the texts can be moved out.
quorel_store::Transcription to_transcription(Segments segments) {
    quorel_store::Transcription transcription;
    transcription.segments.reserve(segments.size());
    for (auto& segment : segments) {
        quorel_store::TranscriptionSegment kept;
        kept.tokens.reserve(segment.tokens.size());
        for (auto& token : segment.tokens) {
            kept.tokens.push_back(quorel_store::TranscriptionToken{std::move(token.text), token.start, token.end});
        }
        transcription.segments.push_back(std::move(kept));
    }
    return transcription;
}

quorel_task::SharedUpdate progress_update(float value) {
    quorel_store::TranscribeMediaTaskUpdate update{quorel_store::TranscribeMediaTaskUpdate::Progress{value}};
    return quorel_store::make_update(std::move(update));
}

// Ends with the task's cancel (setting the flag) or with the step.
boost::asio::awaitable<void> watch_cancel(quorel_async::CancellationToken token, quorel_async::CancellationToken done,
                                          std::shared_ptr<std::atomic<bool>> abort) {
    // Waiting on done as well lets this coroutine end when the step finishes without a cancel. The
    // check below tells which of the two woke it.
    co_await quorel_async::select(token.cancelled_op(), done.cancelled_op());
    if (token.is_cancelled()) {
        quorel_log::info(kTarget, "Transcribe media task cancelled, updating abort atomic");
        abort->store(true);
    }
}

quorel_task::TaskError other_error(std::string message) {
    return quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(message)};
}

}  // namespace

// Fills the buffer from as many decoded blocks as it takes, and returns fewer samples than asked
// for only at the end of the media, down to 0. queue_ holds the current block and next_ its first
// unread sample. With blocks of 1024 and a buffer of 1500, the first call takes 1024 and then 476,
// leaving next_ at 476 and 548 samples for the next call.
std::expected<std::size_t, std::string> SampleReader::read_samples(std::span<float> buffer) {
    std::size_t written = 0;
    while (written < buffer.size()) {
        if (next_ == queue_.size()) {
            queue_.clear();
            next_ = 0;
            for (;;) {
                auto item = decoder_->next();
                if (!item) {
                    return std::unexpected(std::move(item.error().message));
                }
                // No item means the end of the media. The queue was cleared above and stays empty,
                // which ends the outer loop too.
                if (!*item) {
                    break;
                }
                // Items of another kind, such as video frames, are passed over and the decoder is
                // asked again.
                if (const auto* audio = std::get_if<std::shared_ptr<const quorel_sample::AudioSample>>(&**item)) {
                    auto data = (*audio)->data();
                    auto samples = data->samples();
                    // An empty block (the resampler holding its delay) is no end.
                    if (samples.empty()) {
                        continue;
                    }
                    queue_.assign(samples.begin(), samples.end());
                    break;
                }
            }
            if (queue_.empty()) {
                break;
            }
        }
        const std::size_t taken = std::min(buffer.size() - written, queue_.size() - next_);
        std::copy_n(queue_.begin() + static_cast<std::ptrdiff_t>(next_), taken,
                    buffer.begin() + static_cast<std::ptrdiff_t>(written));
        next_ += taken;
        written += taken;
    }
    return written;
}

std::expected<Segments, std::string> whisper_transcribe(const quorel_store::TranscribeMediaTaskArgs& args,
                                                        quorel_transcribe::TranscribeOptions options) {
    // The file may have changed since it was verified; a model loader given
    // a foreign file is the loader's attack surface.
    if (args.whisper_model_sha256) {
        auto computed = util::sha256_file(args.whisper_model_path.text);
        if (!computed) {
            return std::unexpected("Failed to check the whisper model: " + computed.error());
        }
        // The digests are compared as text, so the expected one must be spelled just as
        // sha256_file writes it, letter case included.
        if (*computed != *args.whisper_model_sha256) {
            return std::unexpected("Failed to check the whisper model: expected " + *args.whisper_model_sha256 +
                                   ", got " + *computed);
        }
    }
    auto transcriber =
        quorel_transcribe::WhisperTranscriber::create(args.whisper_model_path.text, args.silero_vad_model_path.text);
    if (!transcriber) {
        return std::unexpected("Failed to create transcriber: " + transcriber.error().message);
    }
    auto segments = transcriber->transcribe_media(std::move(options));
    if (!segments) {
        return std::unexpected("Failed to process: " + segments.error().message);
    }
    return std::move(*segments);
}

boost::asio::awaitable<quorel_task::RunResult> run_with(std::shared_ptr<quorel_task::TaskContext> context,
                                                        quorel_store::TranscribeMediaTaskArgs args,
                                                        Transcribe transcribe) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = quorel_async::broadcast::channel<float>(kProgressCapacity);
    auto progress = std::make_shared<ProgressSink>();
    // Filled before the step starts, so its first progress value already finds a sender.
    progress->sender.emplace(std::move(channel.first));
    quorel_async::spawn(executor, forward_progress(std::move(channel.second), context, &progress_update));

    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Kept here because the token is asked again after the join, to tell a cancel from a failure.
    const quorel_async::CancellationToken token = context->cancellation_token();
    quorel_async::CancellationToken done;
    quorel_async::spawn(executor, watch_cancel(token, done, abort));

    auto step = quorel_async::spawn_blocking(
        executor, [args = std::move(args), transcribe = std::move(transcribe), progress, abort]() {
            return transcribe_blocking(args, transcribe, progress, abort);
        });
    // Awaiting suspends this coroutine instead of blocking its executor, so the forwarder and the
    // cancel watcher can run while the step works.
    auto joined = co_await step.join();
    // A step that never ran (the runtime shutting down) leaves the sender.
    progress->close();
    done.cancel();
    // Two layers of failure: the outer one means the step gave no outcome at all, the inner one is
    // the error that the transcription itself returned.
    if (!joined) {
        co_return std::unexpected(other_error("Transcription step did not complete"));
    }
    if (!*joined) {
        // An aborted transcription comes back as an ordinary error, so the token decides whether
        // it is reported as cancelled. One that succeeds despite a late cancel still returns its
        // result.
        if (token.is_cancelled()) {
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Cancelled, {}});
        }
        co_return std::unexpected(other_error("Transcription failed: " + joined->error()));
    }
    quorel_store::TranscribeMediaTaskResult result{to_transcription(std::move(**joined))};
    co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
}

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    // The cast below is unchecked, so the type has to be compared first.
    if (request->args->type() != typeid(quorel_store::TranscribeMediaTaskArgs)) {
        co_return std::unexpected(other_error("Invalid task arguments for task 'transcribe_media'"));
    }
    // Copied out of the request, so that the step can own its arguments.
    auto args = *static_cast<const quorel_store::TranscribeMediaTaskArgs*>(request->args->value());
    co_return co_await run_with(std::move(context), std::move(args), &whisper_transcribe);
}

}  // namespace quorel::tasks::transcribe_media
