#include "quorel/service/services/local_capture/record/encoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>

#include "quorel_log/log.hpp"
#include "quorel_recovery/recovery.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::service::services::local_capture::record::encoder {

namespace {

// A recording's encoders come before the machine's ordinary work, which
// would otherwise make them drop frames; after the capture threads, whose
// delays the encoders' queues absorb.
constexpr int kWorkerNice = -3;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// A sample that could not be written ends the source's file where it got:
// what was written is finished (trailer, header sizes) as far as the disk
// lets it, and the session hears why, the log at once. A full disk leaves
// the last fragment or the header's sizes unwritten: the file is then ended
// in place after what reached it whole, which takes no room, so that it
// plays that far and the session can give its length.
std::string fail(std::unique_ptr<quorel_encode::Encoder> encoder, const std::string& path, std::string_view what,
                 const quorel_encode::EncodeError& cause, const quorel_async::mpsc::Sender<EncodeResponse>& responses) {
    std::string error = std::string(what) + cause.message;
    quorel_log::error(kTarget, "Writing {} failed: {}", path, error);
    std::optional<double> kept;
    if (auto finished = encoder->finish(); !finished) {
        quorel_log::warn(kTarget, "Finishing {} after its failure failed too: {}", path, finished.error().message);
    }
    // Closed first: nothing of the encoder's may reach the file after it was ended.
    encoder.reset();
    if (auto ended = quorel_recovery::recovery::end_in_place(path)) {
        quorel_log::info(kTarget, "Ended {} where it got: {} bytes that play {} s", path, ended->bytes,
                         ended->duration);
        kept = ended->duration;
    } else {
        quorel_log::warn(kTarget, "Nothing of {} plays: {}", path, ended.error().message);
    }
    std::optional<std::string> write_error;
    if (cause.file) {
        write_error = cause.message;
    }
    static_cast<void>(responses.blocking_send(EncodeFailed{error, kept, std::move(write_error)}));
    return error;
}

}  // namespace

void FrameAges::queued(double seconds) {
    std::lock_guard lock(mutex_);
    newest_ = newest_ ? std::max(*newest_, seconds) : seconds;
}

bool FrameAges::fresh(double seconds) {
    std::lock_guard lock(mutex_);
    if (keep_all_ || !newest_ || *newest_ - seconds <= kStaleFrameSeconds) {
        return true;
    }
    ++dropped_;
    return false;
}

void FrameAges::keep_all() {
    std::lock_guard lock(mutex_);
    keep_all_ = true;
}

std::uint64_t FrameAges::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::string debug_text(const EncodeResponse& response) {
    return std::visit(Overloaded{
                          [](const InitializationSuccess&) { return std::string("InitializationSuccess"); },
                          [](const InitializationError& error) { return "InitializationError(" + error.error + ")"; },
                          [](const FinalizationSuccess&) { return std::string("FinalizationSuccess"); },
                          [](const FinalizationError& error) { return "FinalizationError(" + error.error + ")"; },
                          [](const WorkerCrashed&) { return std::string("WorkerCrashed"); },
                          [](const EncodeFailed& error) { return "EncodeFailed(" + error.error + ")"; },
                      },
                      response);
}

std::optional<std::string> run(quorel_encode::EncoderOptions options, const EncoderFactory& create_encoder,
                               quorel_async::mpsc::Receiver<EncodeRequest> requests,
                               quorel_async::mpsc::Sender<EncodeResponse> responses, std::shared_ptr<FrameAges> ages) {
    // Before the encoder exists: the threads it starts take this thread's
    // nice value. A refusal (no privilege) leaves the ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice));
    const std::string path = options.path;
    auto created = create_encoder(std::move(options));
    if (!created) {
        if (!responses.blocking_send(InitializationError{std::move(created.error().message)})) {
            return "Failed to send error response";
        }
        return std::nullopt;
    }
    std::unique_ptr<quorel_encode::Encoder> encoder = std::move(*created);
    if (!responses.blocking_send(InitializationSuccess{})) {
        return "Failed to send success response";
    }
    bool started = false;
    for (;;) {
        std::optional<EncodeRequest> request = requests.blocking_recv();
        if (!request) {
            // Released without `Finalize`: the file stays unfinished.
            encoder.reset();
            if (!responses.blocking_send(WorkerCrashed{})) {
                return "Failed to send worker crashed response";
            }
            return std::nullopt;
        }
        if (auto* video = std::get_if<EncodeVideo>(&*request)) {
            // Dropped, a frame leaves a gap in the file: the next one keeps its own time.
            if (started && ages && !ages->fresh(video->queued_at)) {
                continue;
            }
            started = true;
            if (auto encoded = encoder->encode_video(std::move(video->sample)); !encoded) {
                return fail(std::move(encoder), path, "Failed to encode video sample: ", encoded.error(), responses);
            }
        } else if (auto* audio = std::get_if<EncodeAudio>(&*request)) {
            if (auto encoded = encoder->encode_audio(std::move(audio->sample)); !encoded) {
                return fail(std::move(encoder), path, "Failed to encode audio sample: ", encoded.error(), responses);
            }
        } else {
            auto finished = encoder->finish();
            encoder.reset();
            if (finished) {
                if (!responses.blocking_send(FinalizationSuccess{})) {
                    return "Failed to send success response";
                }
            } else if (!responses.blocking_send(FinalizationError{std::move(finished.error().message)})) {
                return "Failed to send error response";
            }
            return std::nullopt;
        }
    }
}

std::expected<EncodeWorker, std::string> EncodeWorker::spawn(std::string source_id,
                                                             quorel_encode::EncoderOptions options,
                                                             EncoderFactory create_encoder, std::size_t capacity) {
    auto [request_sender, request_receiver] = quorel_async::mpsc::channel<EncodeRequest>(capacity);
    auto [response_sender, response_receiver] = quorel_async::mpsc::channel<EncodeResponse>(kChannelCapacity);
    EncodeWorker worker;
    worker.source_id_ = std::move(source_id);
    worker.ending_ = std::make_shared<Ending>();
    // The thread's ends of the channels go with it, released as it ends.
    worker.ages_ = std::make_shared<FrameAges>();
    auto body = [ending = worker.ending_, ages = worker.ages_, options = std::move(options),
                 create_encoder = std::move(create_encoder),
                 requests = std::make_shared<quorel_async::mpsc::Receiver<EncodeRequest>>(std::move(request_receiver)),
                 responses = std::make_shared<quorel_async::mpsc::Sender<EncodeResponse>>(
                     std::move(response_sender))]() mutable {
        const auto end = [&](std::optional<std::string> failure) {
            std::lock_guard lock(ending->mutex);
            ending->failure = std::move(failure);
            ending->ended = true;
            ending->ended_changed.notify_all();
        };
        try {
            end(run(std::move(options), create_encoder, std::move(*requests), std::move(*responses), ages));
        } catch (const std::exception& error) {
            end(error.what());
            throw;
        }
    };
    try {
        worker.thread_ = quorel_sys::spawn_thread("encode-worker-" + worker.source_id_, std::move(body));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    worker.requests_.emplace(std::move(request_sender));
    worker.responses_.emplace(std::move(response_receiver));
    return worker;
}

EncodeWorker::~EncodeWorker() {
    requests_.reset();
    responses_.reset();
    if (!thread_.joinable()) {
        return;
    }
    bool ended = false;
    {
        std::unique_lock lock(ending_->mutex);
        ended = ending_->ended_changed.wait_for(lock, kReleaseWait, [&] { return ending_->ended; });
    }
    if (ended) {
        thread_.join();
    } else {
        quorel_log::warn(kTarget, "Encode worker for source {} did not end within {} ms, leaving it", source_id_,
                         kReleaseWait.count());
        // An encoder stuck inside the codec cannot be stopped; the service
        // ends without it rather than hang with it.
        thread_.detach();
    }
}

std::optional<std::string> EncodeWorker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(ending_->mutex);
    return ending_->failure;
}

}  // namespace quorel::service::services::local_capture::record::encoder
