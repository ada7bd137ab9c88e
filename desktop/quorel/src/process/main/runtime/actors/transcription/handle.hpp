#pragma once

// The transcription actor's handle: medias queued for transcription and
// transcriptions cancelled.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"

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

using TranscriptionActorRequest = std::variant<request::TranscribePendingMedias, request::TranscribeMedias,
                                               request::CancelTranscriptions, request::CancelAllTranscriptions>;

class TranscriptionActorHandle {
public:
    explicit TranscriptionActorHandle(quorel_async::mpsc::Sender<TranscriptionActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> transcribe_pending_medias(std::string project_id) const;
    boost::asio::awaitable<SendResult> transcribe_medias(std::string project_id, std::vector<std::string> medias) const;
    boost::asio::awaitable<SendResult> cancel_transcriptions(std::string project_id,
                                                             std::vector<std::string> medias) const;
    boost::asio::awaitable<SendResult> cancel_all_transcriptions() const;

private:
    quorel_async::mpsc::Sender<TranscriptionActorRequest> requests_;
};

TranscriptionActorHandle spawn_stand_in(const quorel_async::Executor& executor);

}  // namespace quorel::process::main::runtime::actors::transcription
