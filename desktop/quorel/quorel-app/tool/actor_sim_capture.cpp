// The local-capture and recording actors' ops of `quorel-actor-sim
// --capture`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actor_sim.hpp"
#include "quorel/process/main/runtime/actors/local_capture/session.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"

namespace quorel::tool::actor_sim {
namespace {

// Reads the four structured members before judging any of them, then fills the request only when
// all four were read. The three ids are looser: see where they are set.
std::expected<recording::RecordingStartRequest, std::string> start_request(const quorel_json::JsonObject& object) {
    recording::RecordingStartRequest start;
    auto sources = required_member<std::vector<quorel_store::SourceSpec>>(object, "sources");
    auto media_ids = required_member<quorel_store::IdMap<std::string>>(object, "media_ids");
    auto media_paths = required_member<quorel_store::IdMap<std::string>>(object, "media_paths");
    auto encoder = required_member<quorel_store::VideoEncoderKind>(object, "video_encoder");
    // Collects a pointer per failed read and returns the first in this order, so when both
    // media_ids and video_encoder are bad, only the media_ids error is reported. Getting past the
    // loop proves that all four hold a value, which the dereferences below rely on.
    for (const std::string* error :
         {sources ? nullptr : &sources.error(), media_ids ? nullptr : &media_ids.error(),
          media_paths ? nullptr : &media_paths.error(), encoder ? nullptr : &encoder.error()}) {
        if (error != nullptr) {
            return std::unexpected(*error);
        }
    }
    start.sources = std::move(*sources);
    // An id that is absent or not a string becomes an empty string here instead of failing the
    // request, unlike the members read above.
    start.project_id = text_member(object, "project_id").value_or("");
    start.scene_id = text_member(object, "scene_id").value_or("");
    start.take_id = text_member(object, "take_id").value_or("");
    start.media_ids.insert(media_ids->begin(), media_ids->end());
    for (const auto& [media, path] : *media_paths) {
        start.media_paths.emplace(media, path);
    }
    start.video_encoder = *encoder;
    return start;
}

// An event in the form of the service message it stands for.
std::expected<local_capture::LocalCaptureEvent, std::string> capture_event(const quorel_json::JsonValue* value) {
    using Message = quorel_store::LocalCaptureServiceMessage;
    // A crash carries no payload, so it is the one event written as a bare string. The null test
    // covers an input line without an "event" member.
    if (value != nullptr && value->as_string() != nullptr && value->as_string()->str() == "ServiceCrashed") {
        return local_capture::event::ServiceCrashed{};
    }
    const quorel_json::JsonObject* object = value != nullptr ? value->as_object() : nullptr;
    // A missing event, another bare string and an object with no member or several all end in this
    // one error. The size check is also what makes taking the first member below valid.
    if (object == nullptr || object->size() != 1) {
        return std::unexpected(std::string("event must be \"ServiceCrashed\" or an object of one member"));
    }
    const auto& [name, payload] = *object->begin();
    // The actor's own empty status, which the service never sends.
    if (const quorel_json::JsonObject* fields = payload.as_object(); name == "StatusUpdate" && fields != nullptr) {
        // Only an explicit null counts: {"StatusUpdate":{"status":null}} gives an event with no
        // status. When "status" is absent, the payload goes on to the message parser like any
        // other.
        if (const quorel_json::JsonValue* status = fields->find("status"); status != nullptr && status->is_null()) {
            return local_capture::event::StatusUpdate{std::nullopt};
        }
    }
    // The event and the service message differ in name here, so {"MediasFinalized":{...}} is
    // parsed as {"MediaUpdates":{...}}. The original name is still compared afterwards, which is
    // why an input spelled "MediaUpdates" is refused as unknown even if it parses.
    const std::string message_name = name == "MediasFinalized" ? "MediaUpdates" : std::string(name);
    // Rebuilds a one-member JSON object around the payload so that the store's own reader does the
    // checking. The name passes through json_string, which quotes and escapes it, so an odd name
    // cannot alter the shape of the text.
    auto message = quorel_store::from_json_text<Message>("{" + json_string(message_name) + ":" +
                                                         quorel_json::write_text(payload) + "}");
    if (!message) {
        return std::unexpected("invalid event: " + message.error().to_string());
    }
    if (auto* status = message->get_if<Message::StatusUpdate>(); status != nullptr && name == "StatusUpdate") {
        return local_capture::event::StatusUpdate{std::move(status->status)};
    }
    if (auto* updates = message->get_if<Message::MediaUpdates>(); updates != nullptr && name == "MediasFinalized") {
        return local_capture::event::MediasFinalized{std::move(updates->context), std::move(updates->updates)};
    }
    if (auto* error = message->get_if<Message::ErrorPacket>(); error != nullptr && name == "ErrorPacket") {
        // The error moves into shared, read-only storage, so copies of the pointer refer to one
        // error object.
        return local_capture::event::ErrorPacket{
            std::move(error->source), std::make_shared<const quorel_store::LocalCaptureError>(std::move(error->error))};
    }
    // Reached by a message that parsed well but has no event counterpart among the three handled
    // above.
    return std::unexpected("unknown local capture event: " + std::string(name));
}

}  // namespace

// Builds one line by testing the alternatives in turn. Preview packets are reduced to their
// measures, never their contents: a 1280 by 720 frame from source "cam" gives "local-capture-event
// PreviewVideoPacket cam 1280x720".
std::string capture_event_line(const local_capture::LocalCaptureEvent& event) {
    std::string line = "local-capture-event ";
    if (const auto* e = std::get_if<local_capture::event::PreviewVideoPacket>(&event)) {
        line += "PreviewVideoPacket " + e->source + ' ' + std::to_string(e->packet->width()) + 'x' +
                std::to_string(e->packet->height());
    } else if (const auto* e = std::get_if<local_capture::event::PreviewAudioPacket>(&event)) {
        line += "PreviewAudioPacket " + e->source + ' ' + std::to_string(e->packet->samples());
    } else if (const auto* e = std::get_if<local_capture::event::StatusUpdate>(&event)) {
        // A missing status prints as null, matching the form in which capture_event accepts it.
        line += "StatusUpdate " + (e->status ? quorel_store::to_json_text(*e->status) : std::string("null"));
    } else if (const auto* e = std::get_if<local_capture::event::MediasFinalized>(&event)) {
        line +=
            "MediasFinalized " + quorel_store::to_json_text(e->context) + ' ' + quorel_store::to_json_text(e->updates);
    } else if (const auto* e = std::get_if<local_capture::event::ErrorPacket>(&event)) {
        line += "ErrorPacket " + e->source.value_or("null") + ' ' + local_capture::readable_error(*e->error);
    } else {
        // This branch tests nothing: whatever was not matched above prints as ServiceCrashed. A
        // new kind of event therefore needs its own branch before this one.
        line += "ServiceCrashed";
    }
    return line;
}

// Reads the members a request needs first, then picks the actor call by name and passes its result
// on unchanged. Both parameters are references held across suspension, so the caller must keep the
// handle and the object alive until the coroutine finishes.
boost::asio::awaitable<std::expected<void, std::string>> capture_request(
    const local_capture::LocalCaptureActorHandle& capture, const quorel_json::JsonObject& object) {
    const std::string name = text_member(object, "request").value_or("");
    std::vector<local_capture::SourceSpec> sources;
    quorel_store::LocalCaptureRecordingOptions options;
    // Only these three requests need "sources"; for the others the member is not looked at, even
    // if present.
    const bool listed = name == "PrepareSources" || name == "StartPreview" || name == "StartRecording";
    if (listed) {
        const quorel_json::JsonValue* value = object.find("sources");
        auto read = value != nullptr ? typed_member<std::vector<local_capture::SourceSpec>>(*value, "sources")
                                     : std::unexpected(std::string("sources are required"));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        sources = std::move(*read);
    }
    // Checked after the sources, so a StartRecording lacking both members reports the sources.
    if (name == "StartRecording") {
        const quorel_json::JsonValue* value = object.find("options");
        auto read = value != nullptr ? typed_member<quorel_store::LocalCaptureRecordingOptions>(*value, "options")
                                     : std::unexpected(std::string("options are required"));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        options = std::move(*read);
    }
    if (name == "PrepareSources") {
        co_return co_await capture.prepare_sources(std::move(sources));
    } else if (name == "StartPreview") {
        co_return co_await capture.start_preview(std::move(sources));
    } else if (name == "StopPreview") {
        co_return co_await capture.stop_preview();
    } else if (name == "StartRecording") {
        co_return co_await capture.start_recording(std::move(sources), std::move(options));
    } else if (name == "StopRecording") {
        co_return co_await capture.stop_recording();
    } else if (name == "PauseRecording") {
        co_return co_await capture.pause_recording();
    } else if (name == "ResumeRecording") {
        co_return co_await capture.resume_recording();
    } else if (name == "Restart") {
        co_return co_await capture.restart();
    } else if (name == "ReleaseSources") {
        co_return co_await capture.release_sources();
    }
    // A request member that is absent or not text was read as an empty name and ends here too,
    // with nothing after the colon.
    co_return std::unexpected("unknown local capture request: " + name);
}

// --- The recording actor (--capture) ---

boost::asio::awaitable<std::expected<void, std::string>> recording_request(const recording::RecordingActorHandle& actor,
                                                                           const quorel_json::JsonObject& object) {
    // Follows the same scheme as capture_request, but each branch reads its own members, so the
    // actor is not called when one is invalid. The references must likewise outlive the coroutine.
    const std::string name = text_member(object, "request").value_or("");
    if (name == "PrepareSources") {
        auto sources = required_member<std::vector<quorel_store::SourceSpec>>(object, "sources");
        if (!sources) {
            co_return std::unexpected(std::move(sources.error()));
        }
        co_return co_await actor.prepare_sources(std::move(*sources));
    } else if (name == "StartRecording") {
        auto start = start_request(object);
        if (!start) {
            co_return std::unexpected(std::move(start.error()));
        }
        co_return co_await actor.start_recording(std::move(*start));
    } else if (name == "StartCountdown") {
        co_return co_await actor.start_countdown();
    } else if (name == "SkipCountdown") {
        co_return co_await actor.skip_countdown();
    } else if (name == "CancelCountdown") {
        co_return co_await actor.cancel_countdown();
    } else if (name == "StopRecording") {
        co_return co_await actor.stop_recording();
    } else if (name == "PauseRecording") {
        co_return co_await actor.pause_recording();
    } else if (name == "ResumeRecording") {
        co_return co_await actor.resume_recording();
    }
    co_return std::unexpected("unknown recording request: " + name);
}

// Turns the input into an event and sends it on up to two channels, the recording one first. An
// event that cannot be read is sent on neither.
std::expected<void, std::string> publish_capture_event(const local_capture::LocalCaptureActorHandle& capture,
                                                       const quorel_json::JsonObject& object) {
    auto event = capture_event(object.find("event"));
    if (!event) {
        return std::unexpected(std::move(event.error()));
    }
    // What the recording must not miss (all but the previews) reaches it on
    // a channel of its own.
    auto recorded = local_capture::recording_event_of(*event);
    // An event with no recording form skips this send. A refused send returns at once, so the
    // general followers do not get the event either.
    if (recorded && !capture.recording_events().send(std::move(*recorded))) {
        return std::unexpected(std::string("nobody takes the recording events"));
    }
    // The event is moved away here, so the recording form has to be derived before this point. An
    // error from this send does not undo the one above: the recording channel may already have
    // taken its event.
    if (!capture.events().send(std::move(*event))) {
        return std::unexpected(std::string("nobody follows the local capture events"));
    }
    return {};
}

}  // namespace quorel::tool::actor_sim
