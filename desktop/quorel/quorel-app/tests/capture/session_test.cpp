// The local-capture actor's session decisions: which requests a running
// process serves, when it is replaced or left alone, and what a new process
// captures and previews.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorel/process/main/runtime/actors/local_capture/session.hpp"

namespace quorel::process::main::runtime::actors::local_capture {
namespace {

using quorel_store::LocalCaptureSourceConfiguration;
using quorel_store::LocalCaptureStatus;

// A source named by id alone. The missing configuration is itself part of the value, so this
// source differs from one with the same id and a configuration.
SourceSpec spec(std::string id) { return SourceSpec{std::move(id), std::nullopt}; }
// Size is fixed at 640 by 480, so two cameras built here with the same id can differ in framerate
// only.
SourceSpec camera(std::string id, float framerate) {
    return SourceSpec{std::move(id), LocalCaptureSourceConfiguration{LocalCaptureSourceConfiguration::Camera{{640, 480}, framerate}}};
}

const SourceSpec A = spec("A");
const SourceSpec B = spec("B");

// The second field of the request stays value-initialised: these tests vary nothing but the
// sources to record.
LocalCaptureActorRequest recording(std::vector<SourceSpec> sources) {
    return request::StartRecording{std::move(sources), {}};
}

TEST(LocalCaptureSession, SpecsAreEqualByIdAndConfiguration) {
    // The pair is matched as a whole and the framerate exactly: 30 equals 30, but 29.97 is another
    // source, and so is the same id without a configuration.
    EXPECT_TRUE(contains({A, camera("cam", 30)}, camera("cam", 30)));
    EXPECT_FALSE(contains({camera("cam", 30)}, camera("cam", 29.97f)));
    EXPECT_FALSE(contains({camera("cam", 30)}, spec("cam")));
    // An empty request is contained in whatever is captured. The "empty preview" row of the next
    // test expects the same at the level of requests.
    EXPECT_TRUE(contains_all({A}, {}));
    EXPECT_FALSE(contains_all({A}, {A, B}));
}

TEST(LocalCaptureSession, CompatibilityFollowsTheCapturedSources) {
    // B is captured but not previewed. That separates the two lists: a preview of B has to be
    // served because B is captured, whatever is previewed so far.
    const SessionDescriptor session{{A, B}, {A}, LocalCaptureStatus{LocalCaptureStatus::Ready{}}};
    struct Case {
        const char* name;
        LocalCaptureActorRequest request;
        bool compatible;
    };
    // Rows that name sources are compatible when each named source is captured, in whatever order:
    // {B, A} fits a session of {A, B}, while {A, C} fails on C alone. A camera with the id "A"
    // fails too, since its configuration differs from that of plain A. Stop, pause, resume and
    // release name no source and fit; restart names none either, yet must not count as compatible.
    const std::vector<Case> cases = {
        {"preview of a captured source", request::StartPreview{{B}}, true},
        {"preview of another source", request::StartPreview{{A, spec("C")}}, false},
        {"empty preview", request::StartPreview{{}}, true},
        {"prepare of the captured sources", request::PrepareSources{{B, A}}, true},
        {"prepare of another configuration", request::PrepareSources{{camera("A", 30)}}, false},
        {"recording of a captured source", recording({A}), true},
        {"recording of another source", recording({spec("C")}), false},
        {"stop preview", request::StopPreview{}, true},
        {"stop recording", request::StopRecording{}, true},
        {"pause", request::PauseRecording{}, true},
        {"resume", request::ResumeRecording{}, true},
        {"restart", request::Restart{}, false},
        {"release", request::ReleaseSources{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_session_compatible(session, c.request), c.compatible);
    }
}

TEST(LocalCaptureSession, OnlyAnIdleSessionIsReplaced) {
    // Four states of one process that captures A: ready, recording, paused, and started without
    // having reported a status. Only the status and the flag passed to `is_busy` decide whether it
    // is busy.
    const SessionDescriptor ready{{A}, {A}, LocalCaptureStatus{LocalCaptureStatus::Ready{}}};
    const SessionDescriptor recorded{{A}, {}, LocalCaptureStatus{LocalCaptureStatus::Recording{1.5}}};
    const SessionDescriptor paused{{A}, {}, LocalCaptureStatus{LocalCaptureStatus::Paused{2}}};
    const SessionDescriptor unreported{{A}, {}, std::nullopt};
    EXPECT_FALSE(is_busy(ready, false));
    EXPECT_FALSE(is_busy(unreported, false));
    EXPECT_TRUE(is_busy(recorded, false));
    EXPECT_TRUE(is_busy(paused, false));
    // Sent a start, not yet reported recording.
    EXPECT_TRUE(is_busy(unreported, true));
    // The sent start outweighs the reported status: a session that still says `Ready` is busy from
    // the moment the start goes out.
    EXPECT_TRUE(is_busy(ready, true));

    struct Case {
        const char* name;
        const SessionDescriptor* session;
        LocalCaptureActorRequest request;
        bool replaced;
    };
    // The rows pin an order of precedence. Without a session the answer is yes, even for a stop;
    // `sources_for_new_session` then decides whether a process really starts. A restart is yes
    // even while recording. Otherwise a compatible request keeps the session, and an incompatible
    // one replaces it only when it is not busy: a preview of B replaces the ready session of A but
    // leaves the recording one alone.
    const std::vector<Case> cases = {
        {"no session", nullptr, request::StopPreview{}, true},
        {"compatible", &ready, request::StartPreview{{A}}, false},
        {"other source while ready", &ready, request::StartPreview{{B}}, true},
        {"other source before a status", &unreported, request::PrepareSources{{B}}, true},
        {"other source while recording", &recorded, request::StartPreview{{B}}, false},
        {"uncaptured recording while paused", &paused, recording({B}), false},
        {"restart while ready", &ready, request::Restart{}, true},
        // Terminating it is refused later, while its process runs.
        {"restart while recording", &recorded, request::Restart{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `is_busy` takes a reference, so the null session of the first row has to be ruled out
        // before the pointer is dereferenced.
        const bool busy = c.session != nullptr && is_busy(*c.session, false);
        EXPECT_EQ(needs_new_session(c.session, busy, c.request), c.replaced);
    }
    // The start just sent protects the session like its `Recording` would.
    EXPECT_FALSE(needs_new_session(&unreported, is_busy(unreported, true), request::StartPreview{{B}}));
}

TEST(LocalCaptureSession, NewProcessesKeepThePreviewsTheyCapture) {
    // Captured and previewed lists hold the same sources in opposite orders, so an expected order
    // of {B, A} shows that the previews come from the previous preview list, not from the captured
    // or the requested sources.
    const SessionDescriptor previous{{A, B}, {B, A}, LocalCaptureStatus{LocalCaptureStatus::Ready{}}};
    const SourceSpec C = spec("C");
    struct Case {
        const char* name;
        LocalCaptureActorRequest request;
        std::optional<SessionDescriptor> previous;
        std::optional<std::vector<SourceSpec>> sources;  // none: no process
        std::vector<SourceSpec> previewed;
    };
    // The new previews are the previous ones that the new process still captures. Preparing {A, C,
    // B} after previews {B, A} gives {B, A}: C is captured but was not previewed. Recording A
    // alone drops B and leaves {A}. A requested preview is not entered here, so previewing C gives
    // sources {C} and no previews. Stop, pause, resume and release yield no descriptor, with or
    // without a previous session.
    const std::vector<Case> cases = {
        {"preview without a previous session", request::StartPreview{{A}}, std::nullopt,
         std::vector<SourceSpec>{A}, {}},
        {"preview of another source", request::StartPreview{{C}}, previous, std::vector<SourceSpec>{C}, {}},
        {"prepare keeps the previous order", request::PrepareSources{{A, C, B}}, previous,
         std::vector<SourceSpec>{A, C, B}, {B, A}},
        {"recording keeps what it records", recording({A}), previous, std::vector<SourceSpec>{A}, {A}},
        {"restart keeps everything", request::Restart{}, previous, std::vector<SourceSpec>{A, B}, {B, A}},
        {"stop preview starts nothing", request::StopPreview{}, previous, std::nullopt, {}},
        {"stop recording starts nothing", request::StopRecording{}, previous, std::nullopt, {}},
        {"pause starts nothing", request::PauseRecording{}, std::nullopt, std::nullopt, {}},
        {"resume starts nothing", request::ResumeRecording{}, previous, std::nullopt, {}},
        {"release starts nothing", request::ReleaseSources{}, std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result has two layers: an error for a request that can't be answered, and inside a
        // success an empty optional when no process is to start.
        auto chosen = sources_for_new_session(c.request, c.previous);
        ASSERT_TRUE(chosen.has_value()) << chosen.error();
        // Must stop the test on a mismatch, because the expectations below dereference the inner
        // optional whenever the row expects sources.
        ASSERT_EQ(chosen->has_value(), c.sources.has_value());
        if (c.sources) {
            EXPECT_EQ((*chosen)->sources, *c.sources);
            EXPECT_EQ((*chosen)->previewed_sources, c.previewed);
        }
    }
    // What the recorder kept stays kept through a restart, and only there.
    SessionDescriptor kept = previous;
    // Set on a copy, as `previous` is const and still serves the `ServiceMessage` check at the
    // end.
    kept.kept_for_recorder = true;
    auto restarted = sources_for_new_session(request::Restart{}, kept);
    ASSERT_TRUE(restarted.has_value() && restarted->has_value());
    EXPECT_TRUE((*restarted)->kept_for_recorder);
    // A preview of C starts a process for other sources, so the flag must not pass over to it from
    // the old session.
    auto replaced = sources_for_new_session(request::StartPreview{{C}}, kept);
    ASSERT_TRUE(replaced.has_value() && replaced->has_value());
    EXPECT_FALSE((*replaced)->kept_for_recorder);
    // A restart takes its sources from the previous session alone. Without one it is an error,
    // unlike a stop or a pause, which succeed with nothing to start.
    auto orphan = sources_for_new_session(request::Restart{}, std::nullopt);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "Can't restart session after crash, no previous session found");
    auto message = sources_for_new_session(request::ServiceMessage{}, previous);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "unexpected request in create_session_for_request: ServiceMessage");
}

TEST(LocalCaptureSession, PreviewsAreAddedOnceInTheOrderAskedAndLogged) {
    SessionDescriptor session{{A}, {A}, std::nullopt};
    // Starting from {A}, the first B is appended, A is skipped as already present, the second B is
    // skipped as just added, and the camera goes last: {A, B, cam}.
    add_previewed(session, {B, A, B, camera("cam", 30)});
    EXPECT_EQ(session.previewed_sources, (std::vector<SourceSpec>{A, B, camera("cam", 30)}));
    // The text is compared in full, so a change to a field name, to the order of fields or to the
    // way an empty optional is written fails here.
    EXPECT_EQ(debug_text(SessionDescriptor{{A}, {}, LocalCaptureStatus{LocalCaptureStatus::Recording{1.5}}}),
              "SessionDescriptor { sources: [LocalCaptureSourceSpecRequest { source: \"A\", configuration: None }], "
              "previewed_sources: [], status: Some(Recording { time: 1.5 }) }");
}

// Every kind of capture error reaches the user in words: a message alone,
// never the kind's name or its debugging form.
TEST(LocalCaptureSession, EveryErrorKindReadsInWords) {
    using quorel_store::LocalCaptureError;
    struct Case {
        LocalCaptureError error;
        std::string text;
    };
    // An error that holds a plain string is shown as it is: quotes, backslash and line break come
    // out unescaped. `FileFailed` puts a sentence in front of its detail, while `SourceBelowRate`
    // shows its text unchanged.
    const std::vector<Case> cases = {
        {LocalCaptureError{LocalCaptureError::SourceNotFound{}}, "The source was not found"},
        {LocalCaptureError{LocalCaptureError::InitializationSourceTimeout{}},
         "The source has sent nothing since the capture started"},
        {LocalCaptureError{LocalCaptureError::ReadySourcePacketTimeout{}}, "The source stopped sending"},
        {LocalCaptureError{std::string("Failed to start screen sharing: the portal refused it")},
         "Failed to start screen sharing: the portal refused it"},
        {LocalCaptureError{std::string("say \"hi\"\\\n")}, "say \"hi\"\\\n"},
        {LocalCaptureError{LocalCaptureError::SourceBelowRate{"The camera delivers 12 frames a second of the 30 asked"}},
         "The camera delivers 12 frames a second of the 30 asked"},
        {LocalCaptureError{LocalCaptureError::FileFailed{.text = "No space left on device"}},
         "The file could not be written: No space left on device"},
    };
    std::set<std::size_t> kinds;
    for (const Case& c : cases) {
        // The debugging form goes into the trace only, so that a failure names the kind of error.
        SCOPED_TRACE(quorel_store::debug_text(c.error));
        EXPECT_EQ(readable_error(c.error), c.text);
        kinds.insert(c.error.index());
    }
    // Makes the table complete: the seven rows give six distinct indices, as the two string rows
    // share one. A new alternative raises `kAlternatives` and fails here until it has a row of its
    // own.
    EXPECT_EQ(kinds.size(), LocalCaptureError::kAlternatives);
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::local_capture
