// The media, recovery, module, task and sound-effect actors through the
// developer tool quorel-actor-sim, over a bundle the test writes: medias
// located and a recording sent to recovery, whose real task is not in this
// build; modules and beeps without a server; the medias awaiting a
// transcript. And the menu actor and the notification helpers, the tool
// playing the window actor.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../made_id.hpp"
#include "run_process.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_persistence/project_database.hpp"

namespace {

namespace fs = std::filesystem;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel::testing::made_id;
using namespace std::chrono_literals;

using quorel::testing::count_of;
using quorel::testing::lines_of;

quorel_store::Media audio_media(std::string id, quorel_store::MediaStatus status,
                                std::optional<quorel_store::TranscriptionStatus> transcription = std::nullopt) {
    quorel_store::Media media;
    media.id = std::move(id);
    media.kind = quorel_store::MediaKind::Audio;
    media.status = std::move(status);
    media.source = "mic";
    media.project_source = "ps1";
    media.transcription_status = std::move(transcription);
    return media;
}

// A bundle with a recording left `Recording`, a media whose file is gone,
// and a scene whose microphone segments use them.
fs::path write_bundle(const fs::path& folder) {
    const fs::path bundle = folder / "Medias.qxprojbundle";
    fs::create_directories(bundle / "medias");
    std::ofstream(bundle / "medias" / (made_id("rec") + ".wav")) << "not really a recording";
    auto project = quorel_store_core::default_project();
    project.id = "p1";
    project.name = "Medias";
    quorel_store::ProjectSource source;
    source.id = "ps1";
    source.name = "Microphone";
    source.kind = quorel_store::SourceKind::Microphone{};
    project.sources.emplace(source.id, source);
    quorel_store::Scene scene = project.scenes.empty() ? quorel_store::Scene{} : project.scenes.begin()->second;
    project.scenes.clear();
    scene.id = "s1";
    quorel_store::Take take;
    take.id = "t1";
    const std::pair<std::string, std::optional<quorel_store::TranscriptionStatus>> medias[] = {
        {made_id("rec"), std::nullopt},
        {made_id("gone"), quorel_store::TranscriptionStatus{quorel_store::TranscriptionStatus::Failed{"no speech"}}},
        {made_id("done"), quorel_store::TranscriptionStatus{quorel_store::TranscriptionStatus::Cancelled{}}},
    };
    int n = 0;
    for (const auto& [id, transcription] : medias) {
        project.medias.emplace(id, audio_media(id, id == made_id("rec") ? quorel_store::MediaStatus{quorel_store::MediaStatus::Recording{}}
                                                                : quorel_store::MediaStatus{quorel_store::MediaStatus::Ready{}},
                                               transcription));
        quorel_store::Clip clip;
        clip.id = "c" + id;
        clip.media = id;
        clip.source = "ps1";
        take.clips.emplace(clip.id, clip);
        quorel_store::SceneTimelineSegment segment;
        segment.id = "seg" + std::to_string(n++);
        segment.kind = quorel_store::SceneTimelineSegmentKind::AudioClip{
            "s1", "t1", std::string(clip.id), 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            quorel_store::AudioContentKind::Microphone};
        scene.timeline.segments.emplace(segment.id, segment);
    }
    scene.takes.emplace(take.id, take);
    project.scenes.emplace(scene.id, scene);
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    EXPECT_TRUE(database.has_value());
    if (database) {
        auto saved = quorel_store_persistence::project::save_project(*database, project);
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
    }
    return bundle;
}

TEST(ActorSimMedias, MediasAreLocatedRecoveredAndSelectedForTranscription) {
    TempDir home;
    const fs::path bundle = write_bundle(home.path());
    std::ofstream(home.path() / "modules.sha256") << std::string(64, 'a') << "  whisper-model-ggml-tiny-q5_1.bin\n";
    auto env = quorel::testing::test_env(home.path());
    env["QUOREL_MODULES_SHA256_FILE"] = (home.path() / "modules.sha256").string();
    env["QUOREL_MODULES_BASE_URL"] = "";
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    const std::string path = "\"" + bundle.string() + "\"";
    const std::string failed_text = R"("error":"Invalid data found when processing input")";
    // Applies the actors' commands until the output holds `count` failed
    // recoveries (a worker process may be slow to start).
    auto wait_for_recoveries = [&](std::size_t count) {
        if (!quorel::testing::apply_until(sim, [&] { return count_of(sim.out(), failed_text) >= count; }, 90s)) {
            ADD_FAILURE() << "no failed recovery " << count << ": " << sim.err();
        }
    };
    sim.write_input(R"({"op":"open","project_path":)" + path + "}\n" +
                    R"({"op":"resolve_medias","id":"p1","path":)" + path + R"(,"name":"Medias"})" + "\n");
    wait_for_recoveries(1);
    sim.write_input(R"({"op":"recover","project_id":"p1","media_id":")" + made_id("rec") + "\"}\n");
    wait_for_recoveries(2);
    for (const std::string& line : {
             std::string(R"({"op":"pending_transcriptions","project_id":"p1"})"),
             std::string(R"({"op":"pending_transcriptions","project_id":"p9"})"),
             std::string(R"({"op":"module","module":"WhisperModelGgmlTinyQ5","reply":true})"),
             std::string(R"({"op":"module","module":"WhisperModelGgmlSmallQ5","reply":false})"),
             std::string(R"({"op":"module","module":"Whisper"})"),
             std::string(R"({"op":"beep"})"),
             std::string(R"({"op":"wait","seconds":1})"),
         }) {
        sim.write_input(line + "\n");
    }
    sim.close_input();
    ASSERT_EQ(sim.wait(120s), 0) << sim.err();
    std::vector<std::string> media_commands;
    std::vector<std::string> results;
    for (const auto& line : lines_of(sim.out())) {
        if (line.starts_with("command ") && (line.find(R"("kind":"media.)") != std::string::npos ||
                                             line.find("project.recovery_dialog") != std::string::npos)) {
            media_commands.push_back(line.substr(8));
        } else if (line.starts_with("reply ") || line.starts_with("error ") || line.starts_with("module ")) {
            results.push_back(line);
        }
    }
    const std::string rec = bundle.string() + "/medias/" + made_id("rec") + ".wav";
    auto scope = [](const std::string& media) {
        return R"(,"scope":{"kind":"Media","project_id":"p1","media_id":")" + media +
               R"("},"transaction":null,"interaction":null,"source_window":null})";
    };
    const std::string dialog =
        R"({"kind":{"kind":"project.recovery_dialog.medias.add","medias":[")" + made_id("rec") + R"("]},"scope":{"kind":"Project","project_id":"p1"},"transaction":null,"interaction":null,"source_window":null})";
    const std::string recovering = R"({"kind":{"kind":"media.status.update","status":{"kind":"Recovering","progress":0}})" + scope(made_id("rec"));
    const std::string failed =
        R"({"kind":{"kind":"media.status.update","status":{"kind":"Error","error":"Invalid data found when processing input"}})" +
        scope(made_id("rec"));
    std::vector<std::string> expected = {
        R"({"kind":{"kind":"media.status.update","status":{"kind":"Error","error":"No media file found for media: )" + made_id("done") + R"("}})" + scope(made_id("done")),
        R"({"kind":{"kind":"media.status.update","status":{"kind":"Error","error":"No media file found for media: )" + made_id("gone") + R"("}})" + scope(made_id("gone")),
        R"({"kind":{"kind":"media.location.update","location":")" + rec + "\"}" + scope(made_id("rec")),
        dialog, recovering, failed, dialog, recovering, failed};
    // The tool prints commands as tree text: compare after reading both.
    ASSERT_EQ(media_commands.size(), expected.size()) << sim.out();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto got = quorel_store::from_json_text<quorel_store::GenericCommand>(media_commands[i]);
        auto want = quorel_store::from_json_text<quorel_store::GenericCommand>(expected[i]);
        ASSERT_TRUE(got.has_value()) << media_commands[i];
        ASSERT_TRUE(want.has_value()) << expected[i];
        EXPECT_EQ(*got, *want) << media_commands[i];
    }
    // The tiny model's failed download answers its waiting reply, whenever it comes.
    EXPECT_EQ(std::erase(results, "error module WhisperModelGgmlTinyQ5 no model-download server configured: "
                                  "QUOREL_MODULES_BASE_URL is not set"),
              1u)
        << sim.out();
    ASSERT_GE(results.size(), 9u) << sim.out();
    EXPECT_EQ(results[1], "reply null");  // resolve_medias
    EXPECT_EQ(results[2], "reply null");  // recover
    EXPECT_EQ(results[3], "reply [\"" + made_id("rec") + "\",\"" + made_id("gone") + "\"]");
    EXPECT_EQ(results[4], "error Project not found: p9");
    EXPECT_EQ(results[5], "reply null");
    EXPECT_EQ(results[6], "reply null");
    EXPECT_EQ(results[7], "error unknown module: Whisper");
    // The player has ended without a sound server, or ends meanwhile.
    EXPECT_TRUE(results[8] == "reply null" || results[8] == "error channel closed") << results[8];
    const std::string& err = sim.err();
    EXPECT_NE(err.find("Spawning process task worker"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to recover media (id=" + made_id("rec") + "): Invalid data found when processing input"),
              std::string::npos);
    // States of the installation, told as warnings.
    const std::string module = "WARN quorel::process::main::runtime::actors::module: unable to initialize module: ";
    EXPECT_NE(err.find(module + "no model-download server configured"), std::string::npos) << err;
    EXPECT_NE(err.find(module + "no digest configured for module: WhisperModelGgmlSmallQ5"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to create audio stream: "), std::string::npos);
}

// Without a model server, a submission fails once the module actor gives up
// on the whisper model; the warnings of the requests that submit nothing.
TEST(ActorSimMedias, TranscriptionRequestsReachTheTranscriptionActor) {
    TempDir home;
    const fs::path bundle = write_bundle(home.path());
    auto env = quorel::testing::test_env(home.path());
    env["QUOREL_MODULES_SHA256_FILE"] = (home.path() / "no-digests.sha256").string();
    env["QUOREL_MODULES_BASE_URL"] = "";
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    const std::string path = "\"" + bundle.string() + "\"";
    sim.write_input(R"({"op":"open","project_path":)" + path + "}\n" +
                    R"({"op":"resolve_medias","id":"p1","path":)" + path + R"(,"name":"Medias"})" + "\n");
    // Until the recording has its location.
    quorel::testing::apply_until_output(sim, "media.location.update", 60s);
    sim.write_input(R"({"op":"transcribe_medias","project_id":"zz","medias":["m1"]})" "\n"
                    R"({"op":"transcribe_medias","project_id":"p1","medias":["m9",")" + made_id("gone") + "\"]}\n" +
                    R"({"op":"transcribe_medias","project_id":"p1","medias":[")" + made_id("rec") + "\",\"m9\"]}\n" +
                    R"({"op":"cancel_transcriptions","project_id":"q","medias":[")" + made_id("rec") + "\"]}\n" +
                    R"({"op":"cancel_all_transcriptions"})" "\n");
    // Until the actor has handled the last request.
    quorel::testing::apply_until(
        sim, [&] { return sim.err().find("Cancelling all transcription tasks...") != std::string::npos; }, 60s);
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    const std::string& err = sim.err();
    for (const std::string& expected :
         {std::string("Project zz not found"), std::string("Media m9 not found in project for transcription"),
          "Unable to transcribe media, " + made_id("gone") + " has no location",
          "Scheduling transcription for media '" + made_id("rec") + "'...",
          std::string("Cancelling transcription tasks for project q")}) {
        EXPECT_NE(err.find(expected), std::string::npos) << expected << "\n" << err;
    }
    EXPECT_EQ(err.find("Cancelling transcription task "), std::string::npos) << err;
    // Without digests the model cannot be made ready: the media says why, and
    // the user is told once.
    const std::string reason = "unable to read module digests: \"" + (home.path() / "no-digests.sha256").string() + "\"";
    std::string escaped;
    for (char c : reason) {
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    std::vector<std::string> statuses;
    std::vector<std::string> notifications;
    for (const auto& line : lines_of(sim.out())) {
        if (line.find(R"("kind":"media.transcription_status.update")") != std::string::npos) {
            statuses.push_back(line);
        } else if (line.find(R"("kind":"notification.create")") != std::string::npos) {
            notifications.push_back(line);
        }
    }
    ASSERT_EQ(statuses.size(), 1u) << sim.out();
    EXPECT_NE(statuses[0].find(R"("status":{"error":")" + escaped + R"(","kind":"Failed"})"), std::string::npos)
        << statuses[0];
    EXPECT_NE(statuses[0].find(R"("media_id":")" + made_id("rec") + "\""), std::string::npos) << statuses[0];
    ASSERT_EQ(notifications.size(), 1u) << sim.out();
    EXPECT_NE(notifications[0].find(R"("title":"Transcription needs a speech model: )" + escaped + "\""),
              std::string::npos)
        << notifications[0];
    EXPECT_EQ(err.find("Failed to handle transcription actor request: "), std::string::npos) << err;
}

// The first line that starts with `prefix`, without it; empty when none.
std::string line_after(const std::string& out, const std::string& prefix) {
    for (const auto& line : lines_of(out)) {
        if (line.starts_with(prefix)) {
            return line.substr(prefix.size());
        }
    }
    return {};
}

TEST(ActorSimMenus, ClicksDispatchTheStoredCommandsAndNotificationsAreCreatedAndUpdated) {
    TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    auto settle = [&](const std::string& text) {
        ASSERT_TRUE(sim.wait_for_output(text, 30s)) << text << "\n" << sim.out() << sim.err();
    };
    sim.write_input(R"({"op":"show_menu","window":2})" "\n"
                    R"({"op":"create_notification","title":"Export","kind":{"kind":"Info"},"progress":0,"foreground":true})" "\n");
    // The notification's command changed the store: the menu actor sends
    // its first menu, whose entries the clicks below find.
    settle("window-actor UpdateAppMenu\n");
    settle("window-actor ShowAppMenu 2\n");
    const std::string id = line_after(sim.out(), "reply \"");
    ASSERT_EQ(id.size(), 37u) << sim.out();  // the id and its closing quote
    // A context menu reusing the application menu's "new_project".
    quorel_store::GenericCommand settings;
    settings.kind = quorel_store::CommandKind{
        quorel_store::CommandKind::AppActiveScreenUpdate{quorel_store::ActiveScreen{quorel_store::ActiveScreen::Settings{}}}};
    quorel_store::Menu context;
    context.items.push_back(quorel_store::MenuItem{
        quorel_store::MenuItem::Item{"new_project", "Settings", true, true, true, settings, std::nullopt}});
    sim.write_input(R"({"op":"show_context_menu","window":3,"menu":)" + quorel_store::to_json_text(context) + "}\n");
    settle("window-actor ShowContextMenu 3\n");
    for (const std::string& line : {
             std::string(R"({"op":"menu_click","id":"new_project"})"),
             std::string(R"({"op":"menu_click","id":"no_such_entry"})"),
             R"({"op":"update_notification","id":")" + id.substr(0, 36) + R"(","description":"Half","progress":null})",
             std::string(R"({"op":"update_notification","id":"n","closed":null})"),
             std::string(R"({"op":"create_notification","title":"No kind"})"),
         }) {
        sim.write_input(line + "\n");
    }
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    std::vector<std::string> commands;
    std::vector<std::string> results;
    for (const auto& line : lines_of(sim.out())) {
        if (line.starts_with("command ")) {
            auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(line.substr(8));
            ASSERT_TRUE(command.has_value()) << line;
            std::string kind(quorel_store::as_str(command->kind));
            if (const auto* screen = command->kind.get_if<quorel_store::CommandKind::AppActiveScreenUpdate>()) {
                kind += screen->screen.holds<quorel_store::ActiveScreen::Settings>() ? " Settings" : " other";
            } else if (const auto* update = command->kind.get_if<quorel_store::CommandKind::NotificationUpdate>()) {
                EXPECT_EQ(update->update.description, "Half");
                EXPECT_EQ(update->update.clear_description, false);
                EXPECT_EQ(update->update.progress, std::nullopt);
                EXPECT_EQ(update->update.clear_progress, true);
                EXPECT_EQ(update->update.title, std::nullopt);
                EXPECT_EQ(command->scope,
                          (quorel_store::Scope{quorel_store::NotificationScope{id.substr(0, 36)}}));
            }
            commands.push_back(kind);
        } else if (line.starts_with("reply ") || line.starts_with("error ")) {
            results.push_back(line);
        }
    }
    // The click dispatches the application menu's command, then the context
    // menu's; the unknown id nothing.
    EXPECT_EQ(commands, (std::vector<std::string>{"notification.create", "app.active_screen.update other",
                                                  "app.active_screen.update Settings", "notification.update"}));
    EXPECT_EQ(results, (std::vector<std::string>{"reply null", "reply \"" + id, "reply null", "reply null",
                                                 "error closed cannot be cleared", "error title and kind are required"}));
}

}  // namespace

namespace {

// Applies the actors' commands until the output holds `text` (task workers
// may be slow to start).
void wait_applying_for(LiveProcess& sim, const std::string& text) {
    EXPECT_TRUE(quorel::testing::apply_until_output(sim, text, 90s)) << text << "\n" << sim.out() << sim.err();
}

TEST(ActorSimExports, ExportsRunAsTasksWithTheirNotificationsAndEvents) {
    TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    sim.write_input(R"({"op":"create","template":"empty"})" "\n");
    ASSERT_TRUE(sim.wait_for_output("reply {\"id\":\"", 60s)) << sim.err();
    const std::string id = line_after(sim.out(), "reply {\"id\":\"").substr(0, 36);
    const std::string out_dir = (home.path() / "out").string();
    fs::create_directories(out_dir);
    std::size_t from = sim.out().size();
    sim.write_input(R"({"op":"export_video","project_id":"zz","path":"/tmp/zz.mp4"})" "\n"
                    R"({"op":"export_timeline","project_id":"zz","output_dir":"/tmp","options":)"
                    R"({"format":{"kind":"DaVinciXML"},"export_layouts":null}})" "\n"
                    R"({"op":"cancel_export_timeline","task_id":99})" "\n");
    ASSERT_TRUE(sim.wait_for_output("error Task not found: 99", 60s, from)) << sim.err();
    std::vector<std::string> answers;
    for (auto& line : lines_of(sim.out().substr(from))) {
        if (line.starts_with("event ") || line.starts_with("error ")) {
            answers.push_back(std::move(line));
        }
    }
    EXPECT_EQ(sim.out().find("notification.create", from), std::string::npos);
    EXPECT_EQ(answers,
              (std::vector<std::string>{"event desktop.project.export_video.started {}",
                                        "error Project not found for export video command",
                                        "event desktop.project.export_timeline.started {}",
                                        "error Project not found for export timelinecommand",
                                        "error Task not found: 99"}));

    from = sim.out().size();
    sim.write_input(R"({"op":"export_timeline","project_id":")" + id + R"(","output_dir":")" + out_dir +
                    R"(","options":{"format":{"kind":"DaVinciXML"},"export_layouts":true}})" "\n");
    wait_applying_for(sim, "event desktop.project.export_timeline.succeeded {}");
    wait_applying_for(sim, R"("title":"Export complete")");
    const std::string run = sim.out().substr(from);
    const std::string created = line_after(run, "command ");
    for (const char* expected :
         {R"("kind":"notification.create")", R"("title":"Exporting timeline...")", R"("progress":0.0)",
          R"("kind":{"kind":"Info"})", R"("foreground":true)", R"("closeable":true)", R"("label":"Cancel")",
          R"({"kind":"request.project.export_timeline.cancel","task_id":1})"}) {
        EXPECT_NE(created.find(expected), std::string::npos) << expected << "\n" << created;
    }
    EXPECT_NE(run.find(R"("title":"Export complete")"), std::string::npos) << run;
    EXPECT_NE(run.find(R"("label":"Open in Explorer")"), std::string::npos) << run;
    const std::string open = R"({"kind":"request.open_folder","path":")" + out_dir + "/Untitled\"}";
    EXPECT_NE(run.find(open), std::string::npos) << run;
    EXPECT_TRUE(fs::exists(fs::path(out_dir) / "Untitled" / "project.xml"));
    sim.close_input();
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
}

}  // namespace
