#pragma once

// The transcription actor's handle: medias queued for transcription and
// transcriptions cancelled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store {
struct Transcription;
}

namespace quorel::process::main::runtime::actors::transcription {

inline constexpr std::size_t kRequestCapacity = 512;

namespace request {
struct TranscribePendingMedias {
    std::string project_id;
};
struct TranscribeMedias {
    std::string project_id;
    std::vector<std::string> medias;
};
struct CancelTranscriptions {
    std::string project_id;
    std::vector<std::string> medias;
};
struct CancelAllTranscriptions {};
}  // namespace request

// The state of one submitted transcription. Queued and Progress are active.
namespace status {
struct Queued {};
struct Progress {
    double fraction = 0.0;
};
struct Completed {
    std::shared_ptr<const quorel_store::Transcription> transcription;
};
struct Failed {
    std::string error;
};
struct Cancelled {};
}  // namespace status

using TranscriptionTaskStatus =
    std::variant<status::Queued, status::Progress, status::Completed, status::Failed, status::Cancelled>;

namespace request {
// From the actor itself and the companions that follow its tasks.
struct TaskStatusUpdate {
    std::uint64_t task_id = 0;
    TranscriptionTaskStatus status;
};
}  // namespace request

using TranscriptionActorRequest =
    std::variant<request::TranscribePendingMedias, request::TranscribeMedias, request::CancelTranscriptions,
                 request::CancelAllTranscriptions, request::TaskStatusUpdate>;

class TranscriptionActorHandle {
public:
    explicit TranscriptionActorHandle(quorel_async::mpsc::Sender<TranscriptionActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> transcribe_pending_medias(std::string project_id) const;
    boost::asio::awaitable<SendResult> transcribe_medias(std::string project_id, std::vector<std::string> medias) const;
    boost::asio::awaitable<SendResult> cancel_transcriptions(std::string project_id,
                                                             std::vector<std::string> medias) const;
    boost::asio::awaitable<SendResult> cancel_all_transcriptions() const;

    // The state of a submitted task, from the actor's own companions.
    boost::asio::awaitable<SendResult> report_task_status(std::uint64_t task_id, TranscriptionTaskStatus status) const;
    // The same without waiting: false when the channel is full or closed.
    bool offer_task_status(std::uint64_t task_id, TranscriptionTaskStatus status) const;

private:
    quorel_async::mpsc::Sender<TranscriptionActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::transcription

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::transcription::TranscriptionActorRequest);
