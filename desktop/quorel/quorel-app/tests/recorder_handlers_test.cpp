// The recording target selector, and the recorder, countdown and teleprompter
// request handlers driven through quorel-command-sim with printing stand-ins
// for the window, recording and local-capture actors.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/selectors/source.hpp"
#include "quorel_store/model.hpp"
#include "command_sim_driver.hpp"
#include "text_match.hpp"

namespace recorder_handlers_test {
namespace {

namespace fs = std::filesystem;
namespace selection = quorel::process::main::runtime::selectors::source;
using namespace std::chrono_literals;

// The state the selector cases start from: project "p" holds "cam" bound to
// the capture source "c1" with a configuration, "mic" bound to "m1" without
// one, "loose" bound to nothing and "gone" bound to a capture source the
// application no longer lists.
quorel_store::Root selector_state(std::vector<std::string> sources) {
    quorel_store::Root root;
    auto add_source = [&root](const std::string& id, quorel_store::SourceKind kind) {
        quorel_store::Source source;
        source.id = id;
        source.kind = std::move(kind);
        root.app.sources.emplace(id, std::move(source));
    };
    add_source("c1", quorel_store::SourceKind{quorel_store::SourceKind::Camera{}});
    add_source("m1", quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}});
    quorel_store::Project project;
    project.id = "p";
    auto add_project_source = [&project](const std::string& id, std::optional<std::string> bound,
                                         std::optional<quorel_store::SourceConfiguration> configuration) {
        quorel_store::ProjectSource source;
        source.id = id;
        source.binded_source = std::move(bound);
        source.preferred_source_configuration = std::move(configuration);
        project.sources.emplace(id, std::move(source));
    };
    add_project_source("cam", "c1",
                       quorel_store::SourceConfiguration{quorel_store::SourceConfiguration::Camera{1280, 720, 30.0}});
    add_project_source("mic", "m1", std::nullopt);
    add_project_source("loose", std::nullopt, std::nullopt);
    add_project_source("gone", "c9", std::nullopt);
    root.projects.emplace("p", std::move(project));
    root.recorder.active_target = quorel_store::RecorderTarget{"p", "s", std::move(sources)};
    return root;
}

TEST(RecordingTargetSelector, ResolvesTheTargetOrNamesItsFirstBadEntry) {
    const selection::SelectedSource cam{
        "c1", quorel_store::SourceConfiguration{quorel_store::SourceConfiguration::Camera{1280, 720, 30.0}}, "cam",
        quorel_store::SourceKind{quorel_store::SourceKind::Camera{}}};
    const selection::SelectedSource mic{"m1", std::nullopt, "mic",
                                        quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}}};
    using Result = std::expected<std::vector<selection::SelectedSource>, selection::SourceSelectionError>;
    auto other = [](const char* message) -> Result {
        return std::unexpected(selection::SourceSelectionError::other(message));
    };
    struct Case {
        const char* name;
        quorel_store::Root state;
        Result expected;
    };
    auto no_target = selector_state({"cam"});
    no_target.recorder.active_target.reset();
    auto closed = selector_state({"cam"});
    closed.projects.clear();
    auto other_project = selector_state({"cam"});
    other_project.recorder.active_target->project_id = "q";
    const Case cases[] = {
        {"no active target", no_target, other(selection::kNoActiveTarget)},
        {"project closed", closed, other(selection::kInvalidProjectTarget)},
        {"project not open", other_project, other(selection::kInvalidProjectTarget)},
        {"unbound before missing", selector_state({"cam", "loose", "nope"}),
         std::unexpected(selection::SourceSelectionError::unbinded())},
        {"missing before unbound", selector_state({"nope", "loose"}), other(selection::kInvalidSourceTarget)},
        {"capture source unplugged", selector_state({"mic", "gone"}), other(selection::kInvalidSourceTarget)},
        {"listed twice", selector_state({"cam", "mic", "cam"}), Result({cam, mic, cam})},
        {"configuration copied or none", selector_state({"mic", "cam"}), Result({mic, cam})},
        {"no sources", selector_state({}), Result(std::vector<selection::SelectedSource>{})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(selection::recording_target(test.state), test.expected);
    }
    EXPECT_EQ(selection::SourceSelectionError::unbinded().display(), "unbinded source");
    EXPECT_EQ(selection::SourceSelectionError::other("x").display(), "x");
}

// quorel-command-sim whose batches leave out the store's own lines: the
// project actor's auto-save may run at any time.
// The handlers' waits, shortened for the tests that wait them out.
constexpr std::chrono::milliseconds kReadyWait{1500};
constexpr std::chrono::milliseconds kBoundWait{1000};
constexpr std::chrono::milliseconds kStoppedWait{1000};

class RecorderSim : public quorel::testing::CommandSim {
public:
    RecorderSim()
        : CommandSim({}, {{"QUOREL_TIMINGS", "recorder_ready_wait=" + std::to_string(kReadyWait.count()) +
                                                 "ms,sources_bound_wait=" + std::to_string(kBoundWait.count()) +
                                                 "ms,recorder_stopped_wait=" + std::to_string(kStoppedWait.count()) +
                                                 "ms"}}) {}
    // Sends one command and returns the commands and requests it led to, up
    // to the moment every handler it started has ended.
    std::vector<std::string> run(const std::string& command) {
        std::vector<std::string> lines = CommandSim::run(command);
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("patch ") || line.starts_with("history ") ||
                   line.find(R"("kind":"project.storage_status.update")") != std::string::npos;
        });
        return lines;
    }
    // The command as sent and the requests and commands it led to.
    std::vector<std::string> after(const std::string& command) {
        auto lines = run(command);
        if (!lines.empty()) {
            lines.erase(lines.begin());
        }
        return lines;
    }
};

std::string source_update(const std::string& id, const std::string& kind) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","kind":)" + kind +
           R"(,"status":{"kind":"Connected"},"authorized":true,"supported_configurations":[]})";
}

const std::string kCamera = R"({"kind":"Camera"})";
const std::string kMicrophone = R"({"kind":"Microphone"})";
const std::string kScreen = R"({"kind":"Screen","is_window":false})";
const std::string kWindow = R"({"kind":"Screen","is_window":true})";

// The capture sources "c1" (camera), "m1" (microphone), "s1" (screen) and
// "w1" (window).
const std::string kSourcesUpdate = R"({"kind":{"kind":"sources.update","sources":[)" + source_update("c1", kCamera) +
                                   "," + source_update("m1", kMicrophone) + "," + source_update("s1", kScreen) + "," +
                                   source_update("w1", kWindow) + R"(],"removals":[]}})";

std::string project_source(const std::string& id, const std::string& kind, const std::string& bound,
                           const std::string& configuration = "null") {
    return '"' + id + R"(":{"id":")" + id + R"(","seq":")" + id + R"(","name":")" + id + R"(","kind":)" + kind +
           R"(,"enabled":true,"preferred_source_affinities":[],"preferred_source_configuration":)" + configuration +
           R"(,"binded_source":)" + bound + "}";
}

// Project "p" with scene "s", created in the store alone: the project actor
// does not know it. "cam", "mic", "scr" and "win" are bound; "loose" (a
// camera) and "quiet" (a microphone) are not.
const std::string kStoreProject =
    R"({"kind":{"kind":"project.create","project":{"id":"p","name":"n","scenes":{)"
    R"("s":{"id":"s","seq":"a","takes":{},"timeline":{"segments":{}}}},"sources":{)" +
    project_source("cam", kCamera, R"("c1")", R"({"kind":"Camera","width":1280,"height":720,"framerate":30})") + "," +
    project_source("mic", kMicrophone, R"("m1")") + "," + project_source("scr", kScreen, R"("s1")") + "," +
    project_source("win", kWindow, R"("w1")") + "," + project_source("loose", kCamera, "null") + "," +
    project_source("quiet", kMicrophone, "null") + R"(},"medias":{},)"
    R"("playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},"render_target":{"template":"youtube",)"
    R"("width":1920,"height":1080},"active_tool":{"kind":"Script"},"is_transcript_panel_active":true,)"
    R"("storage_status":{"kind":"New"},"active_scene":null,"timeline_selection":[],"take_preview_dialog":null,)"
    R"("timeline_tool":{"kind":"Selection"},"advices":{},"closing":false}}})";

std::string target(const std::string& project, const std::string& scene, const std::vector<std::string>& sources) {
    std::string list;
    for (const std::string& source : sources) {
        list += (list.empty() ? "\"" : ",\"") + source + '"';
    }
    return R"({"project_id":")" + project + R"(","scene_id":")" + scene + R"(","sources":[)" + list + "]}";
}

std::string open_request(const std::vector<std::string>& sources, const char* countdown) {
    return R"({"kind":{"kind":"request.recorder.open","start_countdown":)" + std::string(countdown) + R"(,"target":)" +
           target("p", "s", sources) + "}}";
}

std::string status_update(const std::string& status) {
    return R"({"kind":{"kind":"recorder.status.update","status":)" + status + "}}";
}

const std::string kReady = status_update(R"({"kind":"Ready"})");
const std::string kRecording = status_update(R"({"kind":"Recording","time":1.5})");
const std::string kStart = R"({"kind":{"kind":"request.recorder.start_recording"}})";
const std::string kDispatchFailed = "Failed to dispatch command: ";

// The kind of a `command` line, or the actor and request of a `request` line.
std::string what(const std::string& line) {
    if (line.starts_with("request ")) {
        const std::size_t end = line.find(' ', line.find(' ', 8) + 1);
        return line.substr(0, end);
    }
    const std::size_t at = line.find(R"("kind":")", line.find(R"("kind":{)"));
    if (!line.starts_with("command ") || at == std::string::npos) {
        return line;
    }
    return line.substr(at + 8, line.find('"', at + 8) - at - 8);
}

// What a request led to: the kinds of the commands in the order the command
// actor took them, and the stand-ins' requests sorted (actors print in their
// own time, so requests to two actors, or a request and a command, may come
// in either order).
struct Outcome {
    std::vector<std::string> commands;
    std::vector<std::string> requests;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << ::testing::PrintToString(outcome.commands) << " and " << ::testing::PrintToString(outcome.requests);
}

Outcome outcome_of(const std::vector<std::string>& lines) {
    Outcome outcome;
    for (const std::string& line : lines) {
        if (line.starts_with("request ")) {
            outcome.requests.push_back(what(line));
        } else if (line.starts_with("command ")) {
            outcome.commands.push_back(what(line));
        }
    }
    std::sort(outcome.requests.begin(), outcome.requests.end());
    return outcome;
}

std::string line_of(const std::vector<std::string>& lines, const std::string& text) {
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found == lines.end() ? std::string() : *found;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RecorderRequestHandlers, OpenSetsTheTargetOpensTheWindowAndPreparesTheSources) {
    RecorderSim sim;
    sim.run(kSourcesUpdate);
    sim.run(kStoreProject);

    // Camera and microphone: the full window, then the sources, then the
    // countdown.
    auto opened = sim.after(open_request({"cam", "mic"}, "true"));
    EXPECT_EQ(outcome_of(opened), (Outcome{{"recorder.active_target.update", "request.sources.prepare"},
                                           {"request recording prepare_sources", "request recording start_countdown",
                                            "request window open_recorder_window"}}));
    EXPECT_TRUE(
        has(line_of(opened, "recorder.active_target.update"), R"("target":)" + target("p", "s", {"cam", "mic"})));
    EXPECT_EQ(line_of(opened, "open_recorder_window"), R"(request window open_recorder_window {"floating":false})");
    EXPECT_TRUE(has(line_of(opened, "request.sources.prepare"),
                    R"("sources":[{"configuration":{"framerate":30.0,"height":720,"kind":"Camera","width":1280},)"
                    R"("source":"c1"},{"configuration":null,"source":"m1"}])"))
        << ::testing::PrintToString(opened);

    // A screen or a window among them: the floating window; no countdown.
    for (const char* screen : {"scr", "win"}) {
        auto floating = sim.after(open_request({"cam", screen}, "false"));
        EXPECT_EQ(line_of(floating, "open_recorder_window"),
                  R"(request window open_recorder_window {"floating":true})");
        EXPECT_EQ(line_of(floating, "start_countdown"), "");
        EXPECT_NE(line_of(floating, "request.sources.prepare"), "");
    }

    // No sources: the full window and an empty list.
    auto empty = sim.after(open_request({}, "null"));
    EXPECT_EQ(line_of(empty, "open_recorder_window"), R"(request window open_recorder_window {"floating":false})");
    EXPECT_TRUE(has(line_of(empty, "request.sources.prepare"), R"("sources":[])"));

    // A source the project lacks: the others decide the window, then the
    // selector's failure ends the handler.
    auto missing = sim.after(open_request({"nope", "scr"}, "true"));
    EXPECT_EQ(outcome_of(missing),
              (Outcome{{"recorder.active_target.update"}, {"request window open_recorder_window"}}));
    EXPECT_EQ(line_of(missing, "open_recorder_window"), R"(request window open_recorder_window {"floating":true})");
    EXPECT_TRUE(has(sim.err(), kDispatchFailed + "Requested to start recording with an invalid source target"));

    // An unbound source: the window opens, then the wait gives up naming
    // the source that is missing.
    for (const auto& [source, failure] : {std::pair{"loose", R"(Camera "loose" is not available)"},
                                          std::pair{"quiet", R"(Microphone "quiet" is not available)"}}) {
        SCOPED_TRACE(source);
        const auto started = std::chrono::steady_clock::now();
        auto unbound = sim.after(open_request({"cam", source}, "true"));
        EXPECT_GE(std::chrono::steady_clock::now() - started, kBoundWait - 100ms);
        EXPECT_EQ(outcome_of(unbound),
                  (Outcome{{"recorder.active_target.update"}, {"request window open_recorder_window"}}));
        EXPECT_TRUE(has(sim.err(), kDispatchFailed + failure)) << sim.err();
    }
}

// The ids of the default project's sources, scene and bundle, read from what
// the simulator printed when the project actor created it.
struct CreatedProject {
    std::string id;
    std::string scene;
    std::map<std::string, std::string> sources;  // by name
    fs::path bundle;
};

CreatedProject create_project(RecorderSim& sim) {
    sim.run(R"({"kind":{"kind":"request.project.create","template":"empty","intent":null}})");
    CreatedProject project;
    const std::string uuid = "([0-9a-f-]{36})";
    const std::string& out = sim.out();
    if (const auto match = quorel::testing::search_first(out, "request media resolve_medias .*?\"id\":\"" + uuid)) {
        project.id = (*match)[1];
    }
    for (const char* name : {"Camera", "Microphone", "Screen"}) {
        if (const auto match =
                quorel::testing::search_first(out, R"("id":")" + uuid + R"(","kind":\{[^}]*\},"name":")" + name)) {
            project.sources[name] = (*match)[1];
        }
    }
    for (const auto& entry : fs::directory_iterator(sim.projects())) {
        project.bundle = entry.path();
    }
    // A new project has no scene yet.
    project.scene = "s";
    sim.run(R"({"kind":{"kind":"project.scene.create","scene":{"id":"s","seq":"a","takes":{},)"
            R"("timeline":{"segments":{}}},"after":null,"before":null,"prevent_focus":true},)"
            R"("scope":{"kind":"Project","project_id":")" +
            project.id + R"("}})");
    return project;
}

std::string bind(const CreatedProject& project, const std::vector<std::pair<std::string, std::string>>& bindings) {
    std::string list;
    for (const auto& [name, source] : bindings) {
        list += std::string(list.empty() ? "" : ",") + R"({"project_source":")" + project.sources.at(name) +
                R"(","source":")" + source + R"("})";
    }
    return R"({"kind":{"kind":"project.source.binding.batch_update","bindings":[)" + list +
           R"(]},"scope":{"kind":"Project","project_id":")" + project.id + R"("}})";
}

std::string encoder(const char* kind) {
    return R"({"kind":{"kind":"settings.preferred_video_encoder.update","preferred_video_encoder":{"kind":")" +
           std::string(kind) + R"("}}})";
}

std::string active_target(const CreatedProject& project, const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        ids.push_back(project.sources.at(name));
    }
    return R"({"kind":{"kind":"recorder.active_target.update","target":)" + target(project.id, project.scene, ids) +
           "}}";
}

// The medias of a "take.create" line: id, kind and location, in order.
struct CreatedMedia {
    std::string id;
    std::string kind;
    std::string location;
    std::string status;
};

std::vector<CreatedMedia> medias_of(const std::string& line) {
    std::vector<CreatedMedia> medias;
    const std::string media(R"re(\{"duration":null,"id":"([^"]+)","kind":\{"kind":"(\w+)"\},"location":"([^"]+)",)re"
                            R"re("project_source":"[^"]+","source":"[^"]+","status":\{"kind":"(\w+)"\})re");
    for (const auto& match : quorel::testing::search_all(line, media)) {
        medias.push_back(CreatedMedia{match[1], match[2], match[3], match[4]});
    }
    return medias;
}

TEST(RecorderRequestHandlers, StartCreatesTheTakeAndStopEndsIt) {
    RecorderSim sim;
    const CreatedProject project = create_project(sim);
    ASSERT_EQ(project.id.size(), 36U) << sim.out();
    ASSERT_EQ(project.sources.size(), 3U) << sim.out();
    sim.run(kSourcesUpdate);
    sim.run(bind(project, {{"Camera", "c1"}, {"Microphone", "m1"}, {"Screen", "s1"}}));
    sim.run(active_target(project, {"Camera", "Microphone", "Screen"}));
    sim.run(kReady);
    const fs::path medias_folder = project.bundle / "medias";

    struct Case {
        const char* encoder;
        const char* video;
    };
    std::string take_id;
    for (const Case& test : {Case{"Hardware", ".mov"}, Case{"HardwareLegacy", ".mp4"}}) {
        SCOPED_TRACE(test.encoder);
        sim.run(encoder(test.encoder));
        const auto lines = sim.after(kStart);
        ASSERT_EQ(outcome_of(lines),
                  (Outcome{{"take.create", "recorder.active_take.update"}, {"request recording start_recording"}}));
        const std::vector<std::string> started{line_of(lines, R"("kind":"take.create")"),
                                               line_of(lines, "recorder.active_take.update"),
                                               line_of(lines, "request recording start_recording")};
        EXPECT_TRUE(has(started[0], R"("scope":{"kind":"Scene","project_id":")" + project.id + R"(","scene_id":")" +
                                        project.scene + R"("})"))
            << started[0];
        const auto medias = medias_of(started[0]);
        ASSERT_EQ(medias.size(), 3U) << started[0];
        const std::vector<std::pair<std::string, std::string>> expected{
            {"Video", test.video}, {"Audio", ".wav"}, {"Video", test.video}};
        for (std::size_t i = 0; i < medias.size(); ++i) {
            EXPECT_EQ(medias[i].kind, expected[i].first);
            EXPECT_EQ(medias[i].status, "Recording");
            EXPECT_EQ(medias[i].location, (medias_folder / (medias[i].id + expected[i].second)).string());
            EXPECT_TRUE(has(started[0], R"("media":")" + medias[i].id + R"(","source":")")) << started[0];
            EXPECT_TRUE(has(started[2], '"' + medias[i].id + R"(":")" + medias[i].location + '"')) << started[2];
        }
        const auto match = quorel::testing::search_first(
            started[0], R"re("ended_at":null,"id":"([0-9a-f-]{36})",.*"started_at":([0-9.]+))re");
        ASSERT_TRUE(match) << started[0];
        take_id = (*match)[1];
        EXPECT_TRUE(has((*match)[2], ".")) << (*match)[2];
        EXPECT_TRUE(has(started[1], R"("take":")" + take_id + '"')) << started[1];
        EXPECT_TRUE(has(started[2], R"("media_ids":{"c1":")" + medias[0].id + R"(","m1":")" + medias[1].id +
                                        R"(","s1":")" + medias[2].id + R"("})"))
            << started[2];
        EXPECT_TRUE(has(started[2], R"("take_id":")" + take_id + '"'));
        EXPECT_TRUE(has(started[2], std::string(R"("video_encoder":{"kind":")") + test.encoder + R"("})"));
    }

    // Stop without flags: the request, the active take cleared, its end.
    auto stopped = sim.after(R"({"kind":{"kind":"request.recorder.stop_recording","close_recorder":null,)"
                             R"("show_preview":null}})");
    EXPECT_EQ(outcome_of(stopped),
              (Outcome{{"recorder.active_take.update", "take.ended_at.update"}, {"request recording stop_recording"}}));
    EXPECT_TRUE(has(line_of(stopped, "recorder.active_take.update"), R"("take":null)"));
    EXPECT_TRUE(has(line_of(stopped, "take.ended_at.update"), R"("scope":{"kind":"Take","project_id":")" + project.id +
                                                                  R"(","scene_id":")" + project.scene +
                                                                  R"(","take_id":")" + take_id + R"("})"));
    EXPECT_TRUE(sim.after(R"({"kind":{"kind":"request.recorder.stop_recording","close_recorder":false,)"
                          R"("show_preview":false}})")
                    .empty());
    EXPECT_TRUE(has(sim.err(), kDispatchFailed + "Requested to stop recording without an active take"));

    // A capture source bound twice is recorded once.
    sim.run(bind(project, {{"Screen", "c1"}}));
    const std::string once = line_of(sim.after(kStart), R"("kind":"take.create")");
    EXPECT_EQ(medias_of(once).size(), 2U) << once;
    EXPECT_TRUE(has(sim.err(), "Source c1 is bound more than once in the recording target, recording it once"));

    // Stop with preview and close: the preview, then the recorder closes
    // once it is no longer recording.
    auto closed = sim.after(R"({"kind":{"kind":"request.recorder.stop_recording","close_recorder":true,)"
                            R"("show_preview":true}})");
    EXPECT_EQ(outcome_of(closed),
              (Outcome{{"recorder.active_take.update", "take.ended_at.update", "project.take_preview_dialog.open",
                        "request.recorder.close", "request.recorder.countdown.cancel"},
                       {"request local_capture release_sources", "request recording cancel_countdown",
                        "request recording stop_recording", "request window activate_main_window",
                        "request window close_recorder_window"}}));
    EXPECT_TRUE(has(line_of(closed, "project.take_preview_dialog.open"),
                    R"("dialog":{"main_clip_id":null,"scene_id":")" + project.scene + R"(","take_id":")"));
    EXPECT_TRUE(has(line_of(closed, "\"request.recorder.close\""), R"("focus_window":true)"));

    // A recorder that stays recording is not closed: the wait gives up.
    sim.run(kStart);
    sim.run(kRecording);
    const auto stopping = std::chrono::steady_clock::now();
    auto stuck = sim.after(R"({"kind":{"kind":"request.recorder.stop_recording","close_recorder":true,)"
                           R"("show_preview":false}})");
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, kStoppedWait - 100ms);
    EXPECT_EQ(outcome_of(stuck),
              (Outcome{{"recorder.active_take.update", "take.ended_at.update"}, {"request recording stop_recording"}}));
    EXPECT_TRUE(has(sim.err(), kDispatchFailed + "Unable to wait for condition, timed out"));

    // Not ready in time: nothing is sent.
    sim.run(status_update(R"({"kind":"Initializing"})"));
    const auto waiting = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.after(kStart), std::vector<std::string>{});
    EXPECT_GE(std::chrono::steady_clock::now() - waiting, kReadyWait - 100ms);

    // A project the project actor has not opened: nothing is sent.
    sim.run(kStoreProject);
    sim.run(kReady);
    sim.run(R"({"kind":{"kind":"recorder.active_target.update","target":)" + target("p", "s", {"cam"}) + "}}");
    EXPECT_TRUE(sim.after(kStart).empty());
    EXPECT_TRUE(has(sim.err(), kDispatchFailed + "Project not found"));
}

TEST(RecorderRequestHandlers, CloseAsksOnlyWhileRecording) {
    RecorderSim sim;
    const std::string close = R"({"kind":{"kind":"request.recorder.close","focus_window":false}})";
    sim.run(kReady);
    EXPECT_EQ(outcome_of(sim.after(close)),
              (Outcome{{"request.recorder.countdown.cancel"},
                       {"request local_capture release_sources", "request recording cancel_countdown",
                        "request window close_recorder_window"}}));
    EXPECT_EQ(sim.dialogs(), "");

    sim.run(kRecording);
    sim.answer("Cancel");
    EXPECT_EQ(outcome_of(sim.after(close)),
              (Outcome{{"request.recorder.countdown.cancel"}, {"request recording cancel_countdown"}}));
    EXPECT_TRUE(has(sim.dialogs(), R"({"dialog":"message","title":"Recording in progress","description":"Closing )"
                                   R"(the recorder will stop the recording. Do you want to proceed?",)"
                                   R"("level":"Warning","buttons":"OkCancel","system_modal":true})"))
        << sim.dialogs();

    // OK: the stop request with both flags, which fails here without a take.
    sim.run(status_update(R"({"kind":"Paused","time":2})"));
    sim.answer("Ok");
    auto confirmed = sim.after(close);
    EXPECT_NE(line_of(confirmed, R"({"close_recorder":true,"kind":"request.recorder.stop_recording",)"
                                 R"("show_preview":true})"),
              "")
        << ::testing::PrintToString(confirmed);
    EXPECT_EQ(line_of(confirmed, "close_recorder_window"), "");
}

TEST(RecorderRequestHandlers, CountdownControlsAndTheTeleprompterReachTheirActorsOnce) {
    RecorderSim sim;
    struct Case {
        const char* kind;
        const char* request;
    };
    for (const Case& test : {Case{"request.recorder.countdown.start", "request recording start_countdown"},
                             Case{"request.recorder.countdown.skip", "request recording skip_countdown"},
                             Case{"request.recorder.countdown.cancel", "request recording cancel_countdown"},
                             Case{"request.recorder.pause_recording", "request recording pause_recording"},
                             Case{"request.recorder.resume_recording", "request recording resume_recording"},
                             Case{"request.capture.restart", "request local_capture restart"},
                             Case{"request.teleprompter_window.open", "request window open_teleprompter_window"},
                             Case{"request.teleprompter_window.close", "request window close_teleprompter_window"}}) {
        SCOPED_TRACE(test.kind);
        EXPECT_EQ(outcome_of(sim.after(R"({"kind":{"kind":")" + std::string(test.kind) + R"("}})")),
                  (Outcome{{}, {test.request}}));
    }

    // The transparency goes to the window, then into the settings, absent or
    // not.
    const std::string update = R"({"kind":{"kind":"request.settings.teleprompter_transparency.update",)"
                               R"("teleprompter_transparency":)";
    auto absent = sim.after(update + "null}}");
    std::sort(absent.begin(), absent.end());
    EXPECT_EQ(absent, (std::vector<std::string>{
                          R"(command {"interaction":null,"kind":{"kind":"settings.teleprompter_transparency.update",)"
                          R"("teleprompter_transparency":null},"scope":null,"source_window":null,"transaction":null})",
                          R"(request window set_teleprompter_transparency {"transparency":null})"}));
    auto set = sim.after(update + "0.25}}");
    EXPECT_EQ(outcome_of(set), (Outcome{{"settings.teleprompter_transparency.update"},
                                        {"request window set_teleprompter_transparency"}}));
    EXPECT_TRUE(has(line_of(set, "command "), R"("teleprompter_transparency":0.25)"));
    EXPECT_TRUE(has(line_of(set, "request "), R"({"transparency":0.25})"));
    EXPECT_FALSE(has(sim.err(), kDispatchFailed)) << sim.err();
}

}  // namespace
}  // namespace recorder_handlers_test
