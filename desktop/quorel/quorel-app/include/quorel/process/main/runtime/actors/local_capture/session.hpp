#pragma once

// What the local-capture actor knows of its running service process, and
// the decisions it takes from that alone: whether a request can be served
// by the process, whether a process must be left alone, and what a new
// process captures. The actor (actor.cpp) acts on them.

#include <optional>
#include <string>
#include <vector>

#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"

namespace quorel::process::main::runtime::actors::local_capture {

struct SessionDescriptor {
    // What the process was started with, in request order.
    std::vector<SourceSpec> sources;
    // Wanted for preview, without duplicates, in the order first asked for.
    std::vector<SourceSpec> previewed_sources;
    // Empty until the service reports its first status.
    std::optional<quorel_store::LocalCaptureStatus> status;
    // Prepared for the open recorder: kept with nothing previewed, until the
    // recorder closes.
    bool kept_for_recorder = false;

    friend bool operator==(const SessionDescriptor&, const SessionDescriptor&) = default;
};

// `SessionDescriptor { sources: [...], previewed_sources: [...], status: None }`.
std::string debug_text(const SessionDescriptor& descriptor);

// Specs compare by id and configuration, both absent counting as equal.
bool contains(const std::vector<SourceSpec>& list, const SourceSpec& spec);
bool contains_all(const std::vector<SourceSpec>& list, const std::vector<SourceSpec>& specs);

// `Recording` or `Paused`.
bool is_recording(const std::optional<quorel_store::LocalCaptureStatus>& status);

// A session that records, or was sent a start whose `Recording` it has not
// reported yet, and no stop since: neither replaced nor dropped for being
// unused, so that a take started with nothing previewed goes on.
bool is_busy(const SessionDescriptor& descriptor, bool recording_sent);

// Whether the process can serve `request` as it is. A service message is a
// broken invariant.
bool is_session_compatible(const SessionDescriptor& descriptor, const LocalCaptureActorRequest& request);

// Whether `request` needs a new process: without a session, for `Restart`,
// and for an idle session that cannot serve it.
bool needs_new_session(const SessionDescriptor* current, bool busy, const LocalCaptureActorRequest& request);

// What a new process for `request` captures and previews, given the
// descriptor of the session just terminated; none for the requests that
// need no process. Fails for a `Restart` without `previous`.
struct NewSessionSources {
    std::vector<SourceSpec> sources;
    std::vector<SourceSpec> previewed_sources;
    // A restart keeps what the recorder kept.
    bool kept_for_recorder = false;
};
std::expected<std::optional<NewSessionSources>, std::string> sources_for_new_session(
    const LocalCaptureActorRequest& request, const std::optional<SessionDescriptor>& previous);

// Appends each spec that is not previewed yet, in list order.
void add_previewed(SessionDescriptor& descriptor, const std::vector<SourceSpec>& specs);

// A capture error in words, as notices, diagnostics and the log show it: the
// message of `Other` and of a rate below the asked one alone, the system's
// words for a file that could not be written, and a sentence
// for each of the other kinds ("The source stopped sending").
std::string readable_error(const quorel_store::LocalCaptureError& error);

}  // namespace quorel::process::main::runtime::actors::local_capture
