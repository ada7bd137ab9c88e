#include "quorel/process/main/runtime/actors/local_capture/session.hpp"

#include <algorithm>

#include "quorel_json/debug.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace quorel::process::main::runtime::actors::local_capture {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The specs of `previous` that `sources` holds, in their previous order.
std::vector<SourceSpec> kept(const std::vector<SourceSpec>& previous, const std::vector<SourceSpec>& sources) {
    std::vector<SourceSpec> out;
    for (const auto& spec : previous) {
        if (contains(sources, spec)) {
            out.push_back(spec);
        }
    }
    return out;
}

}  // namespace

std::string debug_text(const SessionDescriptor& descriptor) {
    std::string out;
    quorel_json::DebugRecord record(out, "SessionDescriptor");
    quorel_store::write_debug(record.member("sources"), descriptor.sources);
    quorel_store::write_debug(record.member("previewed_sources"), descriptor.previewed_sources);
    quorel_store::write_debug(record.member("status"), descriptor.status);
    record.finish();
    return out;
}

bool contains(const std::vector<SourceSpec>& list, const SourceSpec& spec) {
    return std::find(list.begin(), list.end(), spec) != list.end();
}

bool contains_all(const std::vector<SourceSpec>& list, const std::vector<SourceSpec>& specs) {
    return std::all_of(specs.begin(), specs.end(), [&](const SourceSpec& spec) { return contains(list, spec); });
}

bool is_recording(const std::optional<quorel_store::LocalCaptureStatus>& status) {
    return status && (status->holds<quorel_store::LocalCaptureStatus::Recording>() ||
                      status->holds<quorel_store::LocalCaptureStatus::Paused>());
}

bool is_busy(const SessionDescriptor& descriptor, bool recording_sent) {
    return recording_sent || is_recording(descriptor.status);
}

bool is_session_compatible(const SessionDescriptor& descriptor, const LocalCaptureActorRequest& request) {
    return std::visit(Overload{
                          [&](const request::PrepareSources& r) { return contains_all(descriptor.sources, r.sources); },
                          [&](const request::StartPreview& r) { return contains_all(descriptor.sources, r.sources); },
                          [&](const request::StartRecording& r) { return contains_all(descriptor.sources, r.sources); },
                          [](const request::Restart&) { return false; },
                          [](const request::ServiceMessage&) -> bool {
                              quorel_panic::panic("Unexpected service message request in is_session_compatible");
                          },
                          [](const auto&) { return true; },
                      },
                      request);
}

bool needs_new_session(const SessionDescriptor* current, bool busy, const LocalCaptureActorRequest& request) {
    if (current == nullptr || std::holds_alternative<request::Restart>(request)) {
        return true;
    }
    return !busy && !is_session_compatible(*current, request);
}

std::expected<std::optional<NewSessionSources>, std::string> sources_for_new_session(
    const LocalCaptureActorRequest& request, const std::optional<SessionDescriptor>& previous) {
    using Result = std::expected<std::optional<NewSessionSources>, std::string>;
    auto for_list = [&](const std::vector<SourceSpec>& sources) -> Result {
        return NewSessionSources{sources, previous ? kept(previous->previewed_sources, sources) : std::vector<SourceSpec>{}};
    };
    return std::visit(
        Overload{
            [&](const request::PrepareSources& r) { return for_list(r.sources); },
            [&](const request::StartPreview& r) { return for_list(r.sources); },
            [&](const request::StartRecording& r) { return for_list(r.sources); },
            [&](const request::Restart&) -> Result {
                if (!previous) {
                    return std::unexpected(std::string("Can't restart session after crash, no previous session found"));
                }
                return NewSessionSources{previous->sources, previous->previewed_sources, previous->kept_for_recorder};
            },
            [&](const request::ServiceMessage&) -> Result {
                return std::unexpected("unexpected request in create_session_for_request: " +
                                       std::string(request_name(request)));
            },
            [](const auto&) -> Result { return std::nullopt; },
        },
        request);
}

void add_previewed(SessionDescriptor& descriptor, const std::vector<SourceSpec>& specs) {
    for (const auto& spec : specs) {
        if (!contains(descriptor.previewed_sources, spec)) {
            descriptor.previewed_sources.push_back(spec);
        }
    }
}

std::string readable_error(const quorel_store::LocalCaptureError& error) {
    using quorel_store::LocalCaptureError;
    // A new kind of error must get its words here.
    static_assert(LocalCaptureError::kAlternatives == 6);
    if (const auto* text = error.get_if<std::string>()) {
        return *text;
    }
    if (const auto* below = error.get_if<LocalCaptureError::SourceBelowRate>()) {
        return below->text;
    }
    if (const auto* file = error.get_if<LocalCaptureError::FileFailed>()) {
        return "The file could not be written: " + file->text;
    }
    if (error.holds<LocalCaptureError::SourceNotFound>()) {
        return "The source was not found";
    }
    if (error.holds<LocalCaptureError::InitializationSourceTimeout>()) {
        return "The source has sent nothing since the capture started";
    }
    // ReadySourcePacketTimeout, the last kind.
    return "The source stopped sending";
}

}  // namespace quorel::process::main::runtime::actors::local_capture
