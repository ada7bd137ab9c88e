// The media actor: media files found in the bundle by id and extension, the
// commands that locate them or mark them missing, and the corrupted ones
// handed to the recovery actor once the store shows their locations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "../made_id.hpp"
#include "run_process.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log_testing/capture.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = quorel::process::main::runtime::actors;
namespace media = actors::media;
using quorel::media_test::CommandPlayer;
using quorel::testing::TempDir;
using Status = quorel_store::MediaStatus;
using quorel::testing::made_id;

// Makes the parent folders too, so a test can name a file in a `medias` folder that does not exist
// yet. The one byte written makes a regular file that is found by name but cannot be decoded as
// media.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(MediaFiles, ExtensionsAreTriedInOrderAndOnlyRegularFilesCount) {
    TempDir dir;
    const fs::path medias = dir.path();
    const auto file = [&medias](std::string_view word, std::string_view extension) {
        return medias / (made_id(word) + std::string(extension));
    };
    // With both files there `.mp4` is the one expected, so it has to be tried before `.mov`.
    touch(file("both", ".mp4"));
    touch(file("both", ".mov"));
    touch(file("audio", ".m4a"));
    // A folder with a matching name must not end the search: `folder` is expected to go on to its
    // `.wav`, while `only_folder` has nothing else and gives the error.
    fs::create_directories(file("folder", ".mp4"));
    touch(file("folder", ".wav"));
    fs::create_directories(file("only_folder", ".mov"));
    // A link to a regular file counts as one, and the path returned is that of the link, not of
    // the `.m4a` it points to.
    fs::create_symlink(file("audio", ".m4a"), file("linked", ".wav"));
    struct Case {
        std::string id;
        std::string expected;
    };
    for (const Case& c : {Case{"both", ".mp4"}, Case{"audio", ".m4a"}, Case{"folder", ".wav"},
                          Case{"linked", ".wav"}, Case{"only_folder", ""}, Case{"absent", ""}}) {
        SCOPED_TRACE(c.id);
        auto found = media::find_media_file(made_id(c.id), medias);
        if (c.expected.empty()) {
            EXPECT_EQ(found.error(), "No media file found for media: " + made_id(c.id));
        } else {
            EXPECT_EQ(found.value(), file(c.id, c.expected));
        }
    }
}

// A media id names files of the bundle: one of another form than the
// program makes (from a project file or a command) is refused before a path
// is built, so a file it would reach outside the folder is never found, and
// never recovered over.
TEST(MediaFiles, IdsOfAnotherFormNeverReachAPath) {
    TempDir dir;
    // Two levels below the temporary folder, so that `../../talk` seen from here leads to the
    // `talk.mp4` made beside the bundle.
    const fs::path medias = dir.path() / "bundle.qxprojbundle" / "medias";
    fs::create_directories(medias);
    touch(dir.path() / "talk.mp4");
    // Files are there for the ids `talk` and the empty one as well, so an error for them comes
    // from the form of the id and not from a missing file.
    touch(medias / "talk.mp4");
    touch(medias / ".mp4");
    // Has the length and dashes of a made id but a capital `A`. Its file exists too, so letter
    // case alone is enough for a refusal.
    const std::string upper = "72656300-0000-0000-0000-00000000000A";
    touch(medias / (upper + ".mp4"));
    // The second id is an absolute path: joined to a folder with `/`, it would replace the folder
    // altogether. The last one has the full 36 characters, but a newline stands where the last
    // digit belongs, so a check of the length would let it through.
    for (const std::string& id : {std::string("../../talk"), (dir.path() / "talk").string(), std::string("talk"),
                                  std::string(""), std::string(".."), upper, made_id("rec") + "/..",
                                  std::string("72656300-0000-0000-0000-00000000000\n")}) {
        SCOPED_TRACE(id);
        std::string shown;
        // The message shows the id in its debug form, so the expected text is built with the same
        // function; an empty id or one with a newline could not be told from its raw text.
        quorel_json::debug_string(shown, id);
        auto found = media::find_media_file(id, medias);
        // The streamed `found.value()` is evaluated only when the assertion fails, that is when
        // there is a value to show.
        ASSERT_FALSE(found.has_value()) << found.value();
        EXPECT_EQ(found.error(), "The media id " + shown + " is not one the program makes: no file is looked for");
        // `Recording` is a status that sends a media to recovery when its file is found. Here the
        // refusal has to leave `corrupted` empty and give one command, which stores the refusal as
        // the media's error.
        auto located = media::locate_media_files("p1", medias, {quorel::media_test::media(id, Status::Recording{})});
        EXPECT_TRUE(located.corrupted.empty());
        ASSERT_EQ(located.commands.size(), 1U);
        const auto* marked = located.commands[0].kind.get_if<quorel_store::CommandKind::MediaStatusUpdate>();
        ASSERT_NE(marked, nullptr);
        EXPECT_EQ(marked->status, Status{Status::Error{found.error()}});
    }
}

// A WAV of `seconds` of a sine, cut to `keep` of its bytes when given.
void make_wav(const fs::path& path, double seconds, std::optional<double> keep = std::nullopt) {
    // The path is quoted so that a space in it does not split the argument, and `-nostdin` keeps
    // ffmpeg from reading the input of the test run.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=8000 -t " +
                                std::to_string(seconds) + " '" + path.string() + "'";
    // A failed assertion returns from this helper only: the calling test goes on, without a usable
    // file.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The cut is made on the finished file, so the header stays as ffmpeg wrote it and only the
    // samples end early. Four seconds kept at 0.5 leave about two seconds of sound.
    if (keep) {
        fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(path)) * *keep));
    }
}

TEST(MediaFiles, LocatingGivesLocationsErrorsAndTheCorruptedMedias) {
    TempDir dir;
    touch(dir.path() / (made_id("rec") + ".mp4"));
    touch(dir.path() / (made_id("fix") + ".mov"));
    // This one has to be a real WAV because a `Ready` media's file is opened and checked. The
    // other three hold one byte, which is enough as their statuses lead to recovery without that
    // check.
    make_wav(dir.path() / (made_id("ok") + ".wav"), 1.0);
    touch(dir.path() / (made_id("err") + ".mp4"));
    using quorel::media_test::media;
    auto located = media::locate_media_files(
        "p1", dir.path(),
        {media(made_id("rec"), Status::Recording{}), media(made_id("gone"), Status::Recording{}),
         media(made_id("fix"), Status::Recovering{0.5}), media(made_id("ok"), Status::Ready{}),
         media(made_id("err"), Status::Error{"old"})});
    std::vector<std::string> texts;
    // Comparing the JSON text checks the kind, the scope and the fields left null of each command
    // at once.
    for (const auto& command : located.commands) {
        texts.push_back(quorel_store::to_json_text(command));
    }
    // The path is pasted in as it is, so this matches only while the temporary path needs no
    // escaping in JSON.
    auto location = [&](const std::string& word, const std::string& extension) {
        return R"({"kind":{"kind":"media.location.update","location":")" +
               (dir.path() / (made_id(word) + extension)).string() +
               R"("},"scope":{"kind":"Media","project_id":"p1","media_id":")" + made_id(word) +
               R"("},"transaction":null,"interaction":null,"source_window":null})";
    };
    // The commands follow the order of the medias given. The media without a file gets an error
    // status in its place and no location, and it is not among the corrupted ones.
    const std::string gone = made_id("gone");
    EXPECT_EQ(texts, (std::vector<std::string>{
                         location("rec", ".mp4"),
                         R"({"kind":{"kind":"media.status.update","status":{"kind":"Error","error":"No media file found for media: )" + gone + R"("}},"scope":{"kind":"Media","project_id":"p1","media_id":")" + gone + R"("},"transaction":null,"interaction":null,"source_window":null})",
                         location("fix", ".mov"), location("ok", ".wav"), location("err", ".mp4")}));
    // One that ended in error with its file there is recovered from it too.
    EXPECT_EQ(located.corrupted, (std::vector<std::string>{made_id("rec"), made_id("fix"), made_id("err")}));
}

// A `Ready` media whose file cannot be opened, or ends well before the
// duration its recording reported, is marked with the reason after its
// location; one a little short, or without a stored duration, stays.
TEST(MediaFiles, AReadyMediaWhoseFileIsDamagedIsMarkedWithTheReason) {
    TempDir dir;
    const fs::path d = dir.path();
    touch(d / (made_id("garbage") + ".wav"));
    make_wav(d / (made_id("cut") + ".wav"), 4.0, 0.5);
    make_wav(d / (made_id("whole") + ".wav"), 4.0);
    make_wav(d / (made_id("unknown") + ".wav"), 1.0);
    using quorel::media_test::media;
    // `error` is compared as the beginning of the message, since the end of some messages is not
    // fixed by this test.
    struct Case {
        quorel_store::Media media;
        std::string error;  // empty: only located
    };
    // The last argument of `media` is the stored duration. `cut` lasts 2 s of 4 s and is reported,
    // `whole` lacks 0.3 s of 4.3 s and is let through, and `unknown` has no duration to compare
    // with.
    const std::vector<Case> cases = {
        {media(made_id("garbage"), Status::Ready{}, std::nullopt, 1.0), "The recording " + (d / (made_id("garbage") + ".wav")).string() +
                                                                   " cannot be read: "},
        {media(made_id("cut"), Status::Ready{}, std::nullopt, 4.0),
         "The recording " + (d / (made_id("cut") + ".wav")).string() + " is cut short: it lasts 2.00 s of 4.00 s"},
        {media(made_id("whole"), Status::Ready{}, std::nullopt, 4.3), ""},
        {media(made_id("unknown"), Status::Ready{}), ""},
        // Not `Ready`: what happens to it is the recovery's or stays.
        {media(made_id("garbage"), Status::Error{"old"}, std::nullopt, 1.0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media.id);
        // Each media is located alone, so the commands counted next belong to it: one for its
        // location, and a second when its file is damaged.
        auto located = media::locate_media_files("p1", d, {c.media});
        ASSERT_EQ(located.commands.size(), c.error.empty() ? 1U : 2U);
        EXPECT_TRUE(located.commands[0].kind.holds<quorel_store::CommandKind::MediaLocationUpdate>());
        if (c.error.empty()) {
            continue;
        }
        const auto* marked = located.commands[1].kind.get_if<quorel_store::CommandKind::MediaStatusUpdate>();
        ASSERT_NE(marked, nullptr);
        const auto* error = marked->status.get_if<Status::Error>();
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->error.starts_with(c.error)) << error->error;
        // A prefix ending in ": " must be followed by the reason it announces, so the message has
        // to be longer than the prefix. For a complete text any message that is not empty will do.
        EXPECT_GT(error->error.size(), c.error.ends_with(": ") ? c.error.size() : 0U) << error->error;
        // A damaged `Ready` media is only marked: it is not handed to recovery, unlike one that
        // was still recording.
        EXPECT_TRUE(located.corrupted.empty());
    }
}

// Runs the real actor against a real store, with the test holding the receiving end of the
// recovery channel in place of the recovery actor. The actor's commands go to `player`, which
// applies them to the store.
class MediaActor : public ::testing::Test {
protected:
    MediaActor() {
        auto [sender, receiver] = quorel_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(32);
        recoveries = std::move(receiver);
        // The members are already built when the constructor body runs, whatever their place in
        // the class, so the store, the tasks and the player can be handed over here.
        handle.emplace(media::spawn(runtime.executor(), store, quorel::media_test::fake_task_actor(runtime.executor(), tasks),
                                    actors::recovery::RecoveryActorHandle(std::move(sender)), player.sender()));
    }

    void add_project(const std::string& id, std::vector<quorel_store::Media> medias) {
        auto project = quorel_store_core::default_project();
        project.id = id;
        project.name = id;
        for (auto& m : medias) {
            project.medias.emplace(m.id, std::move(m));
        }
        quorel::media_test::create_project(runtime, *store, std::move(project));
    }

    // `bundle` is the folder that contains `medias`, not `medias` itself. The call succeeds even
    // for a project the store does not have: failures show in the log, so the tests wait for log
    // lines or recovery requests afterwards.
    void resolve(const std::string& id, const fs::path& bundle) {
        actors::project::ProjectMetadata metadata{id, bundle, "name"};
        auto sent = runtime.block_on(handle->resolve_medias(std::move(metadata)));
        ASSERT_TRUE(sent.has_value());
    }

    // The recovery requests received within `limit`, as "project/media".
    std::vector<std::string> recovery_requests(std::size_t count, std::chrono::milliseconds limit) {
        // Polls every 10 ms and stops at `count` or at the deadline. A shorter list means that
        // time ran out; requests beyond `count` stay in the channel unreported.
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto request = recoveries->try_recv();
            if (request) {
                out.push_back(request->project_id + "/" + request->media_id);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return out;
    }

    // The actor's lines logged since the last call.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // `take` empties the capture, so lines of other targets are dropped here and cannot be
        // looked for later.
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::media") {
                out.push_back(line.message);
            }
        }
        return out;
    }

    // Collects the actor's lines until there are `count`, for at most 5 s.
    std::vector<std::string> wait_messages(std::size_t count) {
        std::vector<std::string> all;
        // The lines of several calls are joined, because each call to `messages` removes what it
        // returns. The result can be longer than `count`: waiting for 6, a batch of 4 and then one
        // of 3 give 7.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto more = messages();
            all.insert(all.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    // Declared before the player and the actor's handle, which use its executor: members are
    // destroyed in reverse order, so the runtime outlives both.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("media-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::shared_ptr<quorel::media_test::FakeTasks> tasks = std::make_shared<quorel::media_test::FakeTasks>();
    CommandPlayer player{runtime.executor(), store};
    std::optional<quorel_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>> recoveries;
    std::optional<media::MediaActorHandle> handle;
    TempDir dir;
};

TEST_F(MediaActor, ARecordingIsLocatedThenSentToRecovery) {
    using quorel::media_test::media;
    // `rec` is listed before `err` here, but the recovery requests are expected with `err` first.
    add_project("p1", {media(made_id("rec"), Status::Recording{}), media(made_id("gone"), Status::Recording{}),
                       media(made_id("err"), Status::Error{"old"})});
    touch(dir.path() / "medias" / (made_id("rec") + ".mp4"));
    touch(dir.path() / "medias" / (made_id("err") + ".mov"));
    // Drops what creating the project logged, so that the first line read below is the actor's
    // first for this request.
    capture.take();
    resolve("p1", dir.path());
    // One that ended in error with its file there is recovered from it too.
    EXPECT_EQ(recovery_requests(2, std::chrono::seconds(5)), (std::vector<std::string>{"p1/" + made_id("err"), "p1/" + made_id("rec")}));
    // Three commands: the locations of `rec` and `err` and the error status of `gone`. The store
    // is read only after them, or it could still show the old state.
    ASSERT_TRUE(player.wait_for(3));
    auto view = runtime.block_on(store->snapshot());
    const auto* project = quorel_store_core::find_project(view.root, "p1");
    EXPECT_EQ(project->medias.at(made_id("rec")).location, (dir.path() / "medias" / (made_id("rec") + ".mp4")).string());
    // Locating changes the location alone: the status stays `Recording`, as no recovery runs
    // behind the channel here.
    EXPECT_EQ(project->medias.at(made_id("rec")).status, Status{Status::Recording{}});
    EXPECT_EQ(project->medias.at(made_id("gone")).status,
              Status{Status::Error{"No media file found for media: " + made_id("gone")}});
    EXPECT_FALSE(project->medias.at(made_id("gone")).location.has_value());
    EXPECT_EQ(project->medias.at(made_id("err")).status, Status{Status::Error{"old"}});
    auto logged = messages();
    EXPECT_EQ(logged.front(), "Resolving medias for project: p1");
    // The count of 3 includes `gone`, whose file is missing; the 2 corrupted ones are those with a
    // file.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Found 3 medias, mapping locations"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Found 2 corrupted medias, attempting recovery..."),
              logged.end());
}

TEST_F(MediaActor, FailedRequestsChangeNothingAndTheNextOneIsServed) {
    using quorel::media_test::media;
    add_project("p1", {media(made_id("a"), Status::Ready{})});
    add_project("empty", {});
    // The project without medias still needs this folder: without it the request would end in the
    // same error as the one for `nowhere`.
    fs::create_directories(dir.path() / "medias");
    capture.take();
    resolve("missing", dir.path());
    resolve("p1", dir.path() / "nowhere");
    resolve("empty", dir.path());
    // Served one after the other, each to its end.
    EXPECT_EQ(wait_messages(6), (std::vector<std::string>{
                                    "Resolving medias for project: missing",
                                    "Error resolving medias: unable to find project for media recovery",
                                    "Resolving medias for project: p1",
                                    "Error resolving medias: Medias folder not found in path: " +
                                        (dir.path() / "nowhere" / "medias").string(),
                                    "Resolving medias for project: empty", "Found 0 medias, mapping locations"}));
    // Neither the two failures nor the project without medias sends a command.
    EXPECT_TRUE(player.received().empty());
}

TEST_F(MediaActor, RecoveryIsStillRequestedWhenTheLocationsDoNotShow) {
    using quorel::media_test::media;
    add_project("p1", {media(made_id("rec"), Status::Recovering{0})});
    touch(dir.path() / "medias" / (made_id("rec") + ".wav"));
    // A command actor that takes commands and applies none.
    auto [stalled, unread] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(16);
    // A channel of its own, since the one of the fixture belongs to the actor already running
    // there.
    auto [sender, receiver] = quorel_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(32);
    // A second actor over the same store. `unread` stays in scope during the test, so the commands
    // sent through `stalled` are accepted and queued, but the store never shows the location the
    // actor waits for.
    auto stalled_media = media::spawn(runtime.executor(), store,
                                      quorel::media_test::fake_task_actor(runtime.executor(), tasks),
                                      actors::recovery::RecoveryActorHandle(std::move(sender)), stalled);
    capture.take();
    actors::project::ProjectMetadata metadata{"p1", dir.path(), "name"};
    ASSERT_TRUE(runtime.block_on(stalled_media.resolve_medias(std::move(metadata))).has_value());
    // The fifth line is the timeout, so the actor's own wait has to end within the 5 s that
    // `wait_messages` allows.
    auto logged = wait_messages(5);
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[4], "Error while waiting for medias to be resolved: Unable to wait for condition, timed out");
    std::optional<actors::recovery::RecoveryActorRequest> request;
    // The request follows the logged timeout, perhaps a little later, so it is polled for about 1
    // s at most: 100 tries, 10 ms apart.
    for (int i = 0; i < 100 && !request; ++i) {
        auto taken = receiver.try_recv();
        if (taken) {
            request = std::move(*taken);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->media_id, made_id("rec"));
    // The location command was sent all the same: the first one left in the queue is about this
    // media.
    const quorel_store::Scope located{quorel_store::MediaScope{"p1", made_id("rec")}};
    EXPECT_EQ(unread.try_recv().value().scope, located);
}

}  // namespace
