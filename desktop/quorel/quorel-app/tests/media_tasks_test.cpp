// The media task bodies: the recordings export's groups and names, the
// progress forwarder, the recovery's swap, and every kind end to end through
// `quorel-tasks` in real task-worker processes, on fixtures made by ffmpeg.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/media_roles.hpp"
#include "quorel/process/main/runtime/actors/log.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_store_core/lookups.hpp"
#include "run_process.hpp"
#include "text_match.hpp"
#include "quorel/tasks/export_recordings/export_recordings.hpp"
#include "quorel/tasks/progress.hpp"
#include "quorel/tasks/recover_media/recover_media.hpp"
#include "quorel/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_store::MediaKind;
using quorel_store::SourceKind;
namespace export_recordings = quorel::tasks::export_recordings;

// Runs ffmpeg through the shell, so a caller puts each path in single quotes inside `args`.
void ffmpeg(const std::string& args) {
    // `-nostdin` keeps ffmpeg from reading the test's own input, and `-y` overwrites an existing
    // file instead of asking.
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
    // A failed assertion returns from this helper, not from the test that called it: the test is
    // marked failed but goes on with its next line.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Not recursive, and folders are listed beside files. Hidden names are included too, so comparing
// the whole set shows a leftover temporary file or folder. Throws when `folder` does not exist.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// "h264,aac": the codecs of a file's streams, as ffprobe names them.
std::string codecs_of(const fs::path& file) {
    // `csv=p=0` prints the bare codec name, one stream a line, without the section name in front.
    const std::string command = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file.string() + "'";
    std::string out;
    // When the pipe cannot be opened, or ffprobe finds no stream, the result is an empty string,
    // which then fails the caller's comparison.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        // `fgets` returns at most 255 characters a call; the pieces are appended as they come, so
        // a longer line is put together again.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    std::string joined;
    // Streams are joined in the order ffprobe prints them, so "h264,aac" also states that the
    // video stream comes first.
    for (const auto& line : quorel::testing::lines_of(out)) {
        joined += (joined.empty() ? "" : ",") + line;
    }
    return joined;
}

// A project of recordings, by id: sources with their kind, medias with their
// kind and file, scenes ordered by `seq`, takes by `started_at`.
class Recordings {
public:
    // Like the other builder methods, returns the object itself so that calls can be chained; a
    // second call with the same id replaces the first source.
    Recordings& source(const std::string& id, const std::string& name, SourceKind kind) {
        quorel_store::ProjectSource source;
        source.id = id;
        source.name = name;
        source.kind = std::move(kind);
        project.sources.insert_or_assign(id, std::move(source));
        return *this;
    }
    // `location` may be nullopt: a media that is known to the project but has no file.
    Recordings& media(const std::string& id, MediaKind kind, std::optional<std::string> location) {
        quorel_store::Media media;
        media.id = id;
        media.kind = kind;
        media.location = std::move(location);
        project.medias.insert_or_assign(id, std::move(media));
        return *this;
    }
    // `seq` places the scene, not the order of the calls: the fixture adds "b" before "a", and "a"
    // still becomes scene 1.
    Recordings& scene(const std::string& id, const std::string& seq) {
        quorel_store::Scene scene;
        scene.id = id;
        scene.seq = quorel_store::LSeq{seq};
        project.scenes.insert_or_assign(id, std::move(scene));
        return *this;
    }
    // The scene must have been added before, since `at` throws for an unknown id. The take itself
    // is created on first use; naming it again keeps the clips it already has.
    Recordings& take(const std::string& scene, const std::string& id, double started_at, bool placed) {
        auto& take = project.scenes.at(scene).takes[id];
        take.id = id;
        take.started_at = started_at;
        // A placed take gets one timeline segment that refers to it. The segment's clip id "any"
        // matches no clip of the fixtures: naming the take is enough for the recordings export to
        // pick up its clips.
        if (placed) {
            quorel_store::SceneTimelineSegment segment;
            segment.id = "seg-" + id;
            segment.kind = quorel_store::SceneTimelineSegmentKind{
                quorel_store::SceneTimelineSegmentKind::VideoClip{scene, id, "any", 0.0, std::nullopt, std::nullopt}};
            project.scenes.at(scene).timeline.segments.insert_or_assign(segment.id, std::move(segment));
        }
        return *this;
    }
    // Scene and take must exist, else `at` throws. The source and media ids are stored unchecked,
    // which lets a fixture refer to ones that were never added.
    Recordings& clip(const std::string& scene, const std::string& take, const std::string& id,
                     const std::string& source, const std::string& media, double start_offset = 0.0) {
        quorel_store::Clip clip;
        clip.id = id;
        clip.source = source;
        clip.media = media;
        clip.start_offset = start_offset;
        project.scenes.at(scene).takes.at(take).clips.insert_or_assign(id, std::move(clip));
        return *this;
    }

    // Public so that a test can change what the builder has no method for, such as the project's
    // name, or erase clips again.
    quorel_store::Project project = quorel_store_core::default_project();
};

// Scene 2 ("b") has takes A, B and C started in that order, only B and C on
// its timeline; scene 1 has a take but no clip segment; scene 3 a microphone
// alone and two screens of one name.
Recordings fixture_project(const fs::path& media_dir) {
    // Builds path strings without touching the disk, so the grouping tests can pass a folder that
    // does not exist.
    const auto at = [&](const char* name) { return (media_dir / name).string(); };
    Recordings r;
    r.project.name = "Demo";
    // Three clips are there to be left out of an export: "b4" has an unknown source, "b5" a media
    // without a file and "d4" an unknown media. Scene numbers follow `seq` and take numbers follow
    // `started_at`: A (10.0), B (20.0) and C (30.0) are takes 1, 2 and 3 of scene 2, so B's files
    // start with "S2_T2" although A is not exported.
    r.source("cam", "Front Cam", SourceKind{SourceKind::Camera{}})
        .source("mic", "USB Mic", SourceKind{SourceKind::Microphone{}})
        .source("scr", "Screen", SourceKind{SourceKind::Screen{false}})
        .source("scr2", "Screen", SourceKind{SourceKind::Screen{true}})
        .source("odd", ".Cam: one?", SourceKind{SourceKind::Camera{}})
        .media("v-cam", MediaKind::Video, at("cam.mp4"))
        .media("a-mic", MediaKind::Audio, at("mic.wav"))
        .media("v-scr", MediaKind::Video, at("screen.mp4"))
        .media("v-scr2", MediaKind::Video, at("screen.mp4"))
        .media("nowhere", MediaKind::Video, std::nullopt)
        .scene("s2", "b").scene("s1", "a").scene("s3", "c")
        .take("s1", "x", 1.0, false)
        .clip("s1", "x", "1", "cam", "v-cam")
        .take("s2", "C", 30.0, true)
        .take("s2", "A", 10.0, false)
        .take("s2", "B", 20.0, true)
        .clip("s2", "A", "a1", "cam", "v-cam")
        .clip("s2", "B", "b1", "scr", "v-scr")
        .clip("s2", "B", "b2", "mic", "a-mic", 0.5)
        .clip("s2", "B", "b3", "cam", "v-cam", 0.25)
        .clip("s2", "B", "b4", "gone", "v-cam")
        .clip("s2", "B", "b5", "odd", "nowhere")
        .clip("s2", "C", "c1", "mic", "a-mic")
        .clip("s2", "C", "c2", "scr", "v-scr")
        .take("s3", "D", 5.0, true)
        .clip("s3", "D", "d1", "mic", "a-mic")
        .clip("s3", "D", "d2", "scr", "v-scr")
        .clip("s3", "D", "d3", "scr2", "v-scr2")
        .clip("s3", "D", "d4", "cam", "missing-media");
    return r;
}

// Checks the grouping by the names it leads to, on paths that need not exist: nothing is muxed
// here.
TEST(ExportRecordingsGroups, NamesFollowScenesTakesAndSources) {
    const auto r = fixture_project("/rec");
    struct Case {
        bool merge;
        std::vector<std::string> names;
    };
    for (const auto& [merge, names] : std::vector<Case>{
             // Take B pairs its camera with its microphone, C (no camera) its
             // screen; scene 3's microphone has no video to pair with there
             // once its screen joined it.
             {true,
              {"S2_T2_Front_Cam_USB_Mic.mp4", "S2_T2_Screen.mp4", "S2_T3_Screen_USB_Mic.mp4", "S3_T1_Screen_USB_Mic.mp4",
               "S3_T1_Screen.mp4"}},
             {false,
              {"S2_T2_Screen.mp4", "S2_T2_USB_Mic.wav", "S2_T2_Front_Cam.mp4", "S2_T3_USB_Mic.wav", "S2_T3_Screen.mp4",
               "S3_T1_USB_Mic.wav", "S3_T1_Screen.mp4", "S3_T1_Screen_2.mp4"}},
         }) {
        // Names the failing case, as both go through the same expectation.
        SCOPED_TRACE(merge);
        const auto groups = export_recordings::build_groups(r.project, merge);
        // Compares vectors, so the order of the groups counts as well as their names. Unmerged,
        // the files of a take follow its clip ids: b1, b2, b3 give screen, microphone, camera. Two
        // screens of one name in take D become "Screen" and "Screen_2"; merged, the pairing
        // already makes their names differ.
        EXPECT_EQ(export_recordings::file_names(groups), names);
    }
    const auto merged = export_recordings::build_groups(r.project, true);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(merged.size(), 5u);
    EXPECT_EQ(merged[0].video->path, "/rec/cam.mp4");
    // Each half of a pair keeps the start offset of its own clip: 0.25 from the camera clip "b3",
    // 0.5 from the microphone clip "b2".
    EXPECT_EQ(merged[0].video->offset, 0.25);
    EXPECT_EQ(merged[0].audio->path, "/rec/mic.wav");
    EXPECT_EQ(merged[0].audio->offset, 0.5);
    EXPECT_EQ(merged[0].take->id, "B");
    // The second group is take B's screen. The microphone went to the camera, and a recording is
    // not used in two groups of one take.
    EXPECT_FALSE(merged[1].audio.has_value());

    // A source name loses what a file name cannot hold; a microphone alone
    // becomes its own sound file.
    Recordings alone = r;
    // A reference into the copy, so the edits below leave `r` as it was, and each one shows in the
    // next `build_groups` call.
    auto& take = alone.project.scenes.at("s3").takes.at("D");
    // With both screens gone, take D holds its microphone and "d4", whose media is unknown and
    // yields no file.
    take.clips.erase("d2");
    take.clips.erase("d3");
    // The source is named ".Cam: one?". In the file name the leading dot, the colon and the
    // question mark are gone and the space is an underscore, which gives "Cam_one".
    alone.media("v-odd", MediaKind::Video, "/rec/odd.mp4").clip("s3", "D", "d5", "odd", "v-odd");
    EXPECT_EQ(export_recordings::file_names(export_recordings::build_groups(alone.project, true)).back(),
              "S3_T1_Cam_one_USB_Mic.mp4");
    // Without a video left to pair with, the microphone forms a group of its own even when merging
    // is on, and its file is a .wav.
    take.clips.erase("d5");
    EXPECT_EQ(export_recordings::file_names(export_recordings::build_groups(alone.project, true)).back(),
              "S3_T1_USB_Mic.wav");
}

TEST(ExportRecordingsGroups, OnlyVideoGroupsAskForTheHardwareEncoder) {
    // Unmerged, the first two groups are take B's screen and its microphone, which gives one group
    // of each type.
    const auto groups = export_recordings::build_groups(fixture_project("/rec").project, false);
    using quorel_store::VideoEncoderKind;
    const auto& video = groups[0];
    const auto& audio = groups[1];
    // Guards the choice of indexes above: a change in the fixture's clip order stops the test here
    // and not in a misleading check below.
    ASSERT_TRUE(video.video && !audio.video);
    // The preference is passed on for one combination only, a group with video and `Hardware`.
    // With `HardwareLegacy`, or for a group of sound alone, the option stays unset.
    EXPECT_EQ(export_recordings::mux_options(video, "/o.mp4", VideoEncoderKind::Hardware).preferred_video_encoder,
              VideoEncoderKind::Hardware);
    EXPECT_FALSE(export_recordings::mux_options(video, "/o.mp4", VideoEncoderKind::HardwareLegacy)
                     .preferred_video_encoder.has_value());
    EXPECT_FALSE(export_recordings::mux_options(audio, "/o.wav", VideoEncoderKind::Hardware)
                     .preferred_video_encoder.has_value());
}

// A context keeping the updates sent; sends fail while `refuse` is set.
class RecordingContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    quorel_async::CancellationToken cancellation_token() const override { return token; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        // Held to the end of the call; nothing is awaited under it, so the coroutine cannot be
        // suspended while it owns the mutex.
        std::lock_guard lock(mutex);
        // An unchecked cast: this context may only be handed updates made by `recover_update`,
        // whose value has this type.
        const auto* value = static_cast<const quorel_store::RecoverMediaTaskUpdate*>(update->value());
        // Stored before the refusal is looked at, so `values` lists each attempted send, including
        // those answered with an error.
        values.push_back(*value->get_if<float>());
        // A countdown and not a switch: with `refuse` at 1 the first send fails and the later ones
        // succeed.
        if (refuse > 0) {
            --refuse;
            co_return std::unexpected(std::string("channel closed"));
        }
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(RecordingContext); }
    quorel_async::CancellationToken token;
    std::mutex mutex;
    std::vector<float> values;
    // How many of the coming sends are still to fail.
    int refuse = 0;
};

// Given to the forwarder as its way to turn a plain progress value into the update of a particular
// task kind.
quorel_task::SharedUpdate recover_update(float value) {
    return quorel_store::make_update(quorel_store::RecoverMediaTaskUpdate{value});
}

// Both parts drop the sender before running the forwarder: the closed channel is what ends
// `forward_progress`, and so lets `block_on` return.
TEST(ProgressForwarder, ForwardsUntilTheChannelCloses) {
    auto runtime = quorel_async::Runtime::multi_thread("forwarder-test", 1);
    {
        // Closed before any value: nothing is sent.
        auto context = std::make_shared<RecordingContext>();
        auto [sender, receiver] = quorel_async::broadcast::channel<float>(8);
        { auto dropped = std::move(sender); }
        // The receiver outlives the sender; the forwarder finds the channel closed and empty, and
        // returns without calling the context.
        runtime.block_on(quorel::tasks::forward_progress(std::move(receiver), context, recover_update));
        EXPECT_TRUE(context->values.empty());
    }
    {
        // A failed send is dropped; a forwarder that fell behind goes on with
        // the values kept, and the channel's sender never sees it gone.
        auto context = std::make_shared<RecordingContext>();
        // The refused send is the first one, 12/20 = 0.6. It still appears in `values`, since the
        // context notes a value before it refuses it.
        context->refuse = 1;
        // Room for 8 values against the 20 sent below, with nobody reading meanwhile, so the
        // oldest 12 are lost.
        auto [sender, receiver] = quorel_async::broadcast::channel<float>(8);
        for (int i = 0; i < 20; ++i) {
            // A full channel does not make a send fail: it overwrites the oldest value. A live
            // receiver is enough for success.
            ASSERT_TRUE(sender.send(static_cast<float>(i) / 20.0F).has_value());
        }
        { auto dropped = std::move(sender); }
        runtime.block_on(quorel::tasks::forward_progress(std::move(receiver), context, recover_update));
        std::vector<float> kept;
        // Of the values 0 to 19 the last 8 are left, so the forwarder starts at 20 - 8 = 12.
        for (int i = 12; i < 20; ++i) {
            // The same expression as in the sends, so the floats can be compared exactly.
            kept.push_back(static_cast<float>(i) / 20.0F);
        }
        // Equality also shows that the forwarder did not stop at the refused send: the seven
        // values after it were tried as well.
        EXPECT_EQ(context->values, kept);
    }
}

// The blocks share one folder, and each empties it at its end, so that the next can compare the
// whole content of the folder.
TEST(RecoverMediaSwap, TheRecordingIsAlwaysTheOriginalOrTheRepairedFile) {
    TempDir dir;
    const fs::path d = dir.path();
    namespace recover_media = quorel::tasks::recover_media;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before `swap_in` looks at the file.
    const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    const auto text_of = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The mark goes between stem and extension, so the kept file keeps its type. The plain form
    // carries no number; later ones are counted, as in "a.original_3.mp4".
    EXPECT_EQ(recover_media::kept_original_path(d / "a.mp4"), d / "a.original.mp4");
    EXPECT_EQ(recover_media::kept_original_path(d / "a.mp4", 3), d / "a.original_3.mp4");
    {
        // A recovery that read all: one rename, nothing else stays.
        write(d / "a.wav", "damaged");
        write(d / "recovery-a.wav", "repaired");
        // The last argument says whether the original must be kept. The result has three forms: an
        // error, success with the path of the kept original, or success with nullopt when none was
        // kept.
        const auto swapped = recover_media::swap_in(d / "a.wav", d / "recovery-a.wav", false);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(*swapped, std::nullopt);
        // The recovery file's name is gone too, since it was renamed over the recording and not
        // copied.
        EXPECT_EQ(names_in(d), std::set<std::string>{"a.wav"});
        EXPECT_EQ(text_of(d / "a.wav"), "repaired");
        fs::remove(d / "a.wav");
    }
    {
        // One that passed over damage keeps the original beside. A file
        // repaired once and damaged again keeps each original it had: the
        // first kept is never replaced, the next takes the next free name.
        write(d / "b.mp4", "damaged");
        struct Round {
            const char* damaged;
            const char* kept;
        };
        // The contents differ from round to round, so that a kept file can be told apart from
        // those of the other rounds.
        const std::vector<Round> rounds = {{"damaged", "b.original.mp4"},
                                           {"repaired, damaged again", "b.original_2.mp4"},
                                           {"damaged a third time", "b.original_3.mp4"}};
        // Grows by one kept name a round while the recording's own name stays, so after three
        // rounds the folder holds four files.
        std::set<std::string> names = {"b.mp4"};
        for (const Round& round : rounds) {
            SCOPED_TRACE(round.kept);
            write(d / "b.mp4", round.damaged);
            write(d / "recovery-b.mp4", "repaired");
            const auto swapped = recover_media::swap_in(d / "b.mp4", d / "recovery-b.mp4", true);
            ASSERT_TRUE(swapped) << swapped.error();
            // The path returned is the one the caller can show to the user, so it must be the name
            // really taken, with its number.
            EXPECT_EQ(*swapped, d / round.kept);
            names.insert(round.kept);
            EXPECT_EQ(names_in(d), names);
            EXPECT_EQ(text_of(d / "b.mp4"), "repaired");
            // The kept file holds what was damaged in this round, not the repaired bytes that now
            // carry the recording's name.
            EXPECT_EQ(text_of(d / round.kept), round.damaged);
        }
        // Checked again after the third round: the later swaps have not written over the first
        // original.
        EXPECT_EQ(text_of(d / "b.original.mp4"), "damaged");
        for (const auto& name : names) {
            fs::remove(d / name);
        }
    }
    {
        // The rename fails: the original stays where it was, the recovery
        // file goes.
        fs::create_directories(d / "c.wav" / "full");
        write(d / "recovery-c.wav", "repaired");
        // The recording's path is a folder with something in it, so renaming a regular file onto
        // it must fail.
        auto swapped = recover_media::swap_in(d / "c.wav", d / "recovery-c.wav", false);
        ASSERT_FALSE(swapped);
        // The system's text and number for EISDIR on Linux, passed on as the error.
        EXPECT_EQ(swapped.error(), "Is a directory (os error 21)");
        // Only the folder is left: a failed swap also removes the recovery file, so no stray copy
        // stays beside the recordings.
        EXPECT_EQ(names_in(d), std::set<std::string>{"c.wav"});
        EXPECT_TRUE(fs::is_directory(d / "c.wav" / "full"));
        fs::remove_all(d / "c.wav");
    }
    {
        // The original cannot be kept (its kept name is past the longest
        // name a folder holds): nothing is renamed.
        const std::string stem(243, 'e');
        // The name is 243 + 4 = 247 bytes, within the limit of 255 for common Linux file systems.
        // With ".original" added it is 256, one too many, so the recording can exist but its kept
        // name cannot.
        write(d / (stem + ".mp4"), "damaged");
        write(d / "recovery-e.mp4", "repaired");
        // Needs the keeping flag: without it the long name would never be formed and the swap
        // would have no reason to fail.
        auto swapped = recover_media::swap_in(d / (stem + ".mp4"), d / "recovery-e.mp4", true);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error(), "File name too long (os error 36)");
        // The recovery file is removed here as well, although the failure came before the rename.
        EXPECT_EQ(names_in(d), (std::set<std::string>{stem + ".mp4"}));
        EXPECT_EQ(text_of(d / (stem + ".mp4")), "damaged");
    }
}

// The tags tried are near misses: another case, a trailing slash, a missing last letter, an extra
// first letter and an empty tag. A handler that matched by prefix, substring or without regard to
// case would claim one of them.
TEST(LogResourceHandler, ClaimsItsTwoTagsExactly) {
    const quorel::process::main::runtime::actors::log::LogResourceHandler handler;
    for (const std::string tag : {"get_logs", "list_log_sessions", "GET_LOGS", "get_logs/", "list_log_session",
                                  "get_log", "xget_logs", ""}) {
        quorel_window::resource::ResourceRequest request;
        request.tag = tag;
        // One formula covers both outcomes, so a tag added to the list needs no expected value
        // beside it.
        EXPECT_EQ(handler.can_handle(request), tag == "get_logs" || tag == "list_log_sessions") << tag;
    }
}

// A context keeping the percentages the recordings export sends.
class ExportContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    // A fresh token on each call, tied to no source, so an export run with this context is never
    // cancelled.
    quorel_async::CancellationToken cancellation_token() const override { return {}; }
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        auto progress = quorel::tasks::downcast_update<export_recordings::ExportRecordingsTask>(update);
        // A non-fatal check, since the ASSERT macros use a plain `return`, which a coroutine does
        // not allow.
        EXPECT_TRUE(progress.has_value());
        // The test body reads `percentages` under the same mutex, while forwarders may still be
        // sending.
        std::lock_guard lock(mutex);
        percentages.push_back(progress->get_if<quorel_store::ExportRecordingsTaskUpdate::Progress>()->percentage);
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(ExportContext); }
    std::mutex mutex;
    std::vector<double> percentages;
};

// Progress after every sample of a muxing: each group of an export reports,
// however fast the machine. Set before any test runs, since the process reads
// the timings once; the processes the tests start inherit it.
[[maybe_unused]] const bool kMuxProgressEverySample =
    ::setenv("QUOREL_TIMINGS", "mux_progress_interval=0ms", 1) == 0;

// Each of three groups reports within its third of the export.
TEST(ExportRecordingsBody, EachOfThreeGroupsReportsWithinItsThird) {
    TempDir dir;
    const fs::path d = dir.path();
    // A short sound of 0.2 s and a video of 1 s: the groups differ in length, yet each is given an
    // equal third of the progress.
    ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 0.2 '" + (d / "short.wav").string() + "'");
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 1 -pix_fmt yuv420p '" + (d / "long.mp4").string() + "'");
    Recordings r;
    r.project.name = "P";
    // Both microphone clips use the same source and file and sit around the screen clip by id.
    // That gives three groups in the order sound, video, sound, the last one named
    // "S1_T1_Mic_2.wav".
    r.source("mic", "Mic", SourceKind{SourceKind::Microphone{}})
        .source("scr", "Screen", SourceKind{SourceKind::Screen{false}})
        .media("short", MediaKind::Audio, (d / "short.wav").string())
        .media("long", MediaKind::Video, (d / "long.mp4").string())
        .scene("s", "a")
        .take("s", "t", 1.0, true)
        .clip("s", "t", "a", "mic", "short")
        .clip("s", "t", "b", "scr", "long")
        .clip("s", "t", "c", "mic", "short");
    auto context = std::make_shared<ExportContext>();
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = 1;
    request->kind = "export_recordings";
    // Merging is off, so that the three clips stay three groups; merged, the screen would take one
    // microphone clip and leave two.
    request->args = quorel_store::make_args(quorel_store::ExportRecordingsTaskArgs{
        r.project, quorel_store::FilePath{(d / "out").string()}, quorel_store::ExportRecordingsOptions{false},
        quorel_store::VideoEncoderKind::HardwareLegacy});
    auto runtime = quorel_async::Runtime::multi_thread("export-recordings-test", 1);
    quorel_task::RunResult outcome;
    // The kind's body is the media module's, as in a worker.
    quorel::install_media_roles();
    // The coroutine reads the lambda's captures by reference. The lambda lives until the end of
    // this statement, and `block_on` returns only once the coroutine has ended, so it must not be
    // started detached instead.
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        quorel_task::SharedRequest shared = request;
        // Runs the body in this process, without the tool or a worker, so that the context can
        // collect the updates directly.
        outcome = co_await quorel::tasks::find_task("export_recordings")->run(context, shared);
    }());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    // The export makes a folder named after the project, "P", inside the chosen one.
    EXPECT_EQ(names_in(d / "out" / "P"), (std::set<std::string>{"S1_T1_Mic.wav", "S1_T1_Screen.mp4", "S1_T1_Mic_2.wav"}));
    // The export has ended but its detached forwarders may not have, so the list is read under the
    // context's mutex.
    std::lock_guard lock(context->mutex);
    // The groups' forwarders run detached: their updates may interleave.
    std::array<std::size_t, 3> in_third{};
    for (const double percentage : context->percentages) {
        EXPECT_GE(percentage, 0.0);
        EXPECT_LE(percentage, 1.0);
        // The percentage times three, cut to a whole number, is the third: 0.5 gives 1. A full 1.0
        // would give 3, past the array, so it is held at 2.
        ++in_third[std::min<std::size_t>(static_cast<std::size_t>(percentage * 3.0), 2)];
    }
    for (std::size_t third = 0; third < in_third.size(); ++third) {
        // Counts per third and not the order, so updates that overtake one another do not matter;
        // a group that stays silent leaves its third at zero.
        EXPECT_GT(in_third[third], 0u) << third << ": " << ::testing::PrintToString(context->percentages);
    }
}

// Runs `lines` through `quorel-tasks`: its output once it ended.
std::string run_tasks(const fs::path& home, const std::vector<std::string>& lines) {
    // The environment is built around `home`, which each test keeps apart from its media folder,
    // so the tool's own files do not turn up in the folder listings.
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home));
    for (const auto& line : lines) {
        tool.write_input(line + "\n");
    }
    // The end of input tells the tool that no more requests follow; without it the wait below
    // would run to its limit.
    tool.close_input();
    // The exit code is zero even when single requests fail: those are reported as "error" lines in
    // the output. The check is not fatal, so the output still reaches the caller's own
    // comparisons.
    EXPECT_EQ(tool.wait(300s), 0) << tool.out() << tool.err();
    return tool.out();
}

// The output line that starts with `prefix`; empty when none.
std::string line_of(const std::string& out, const std::string& prefix) {
    // Returns the first match. Callers end the prefix with a space, so that "result 1 " does not
    // also match "result 10 ".
    for (const auto& line : quorel::testing::lines_of(out)) {
        if (line.starts_with(prefix)) {
            return line;
        }
    }
    return {};
}

TEST(MediaTasks, ThumbnailsWaveformsPermissionsAndRecoveryThroughTaskWorkers) {
    TempDir home;
    TempDir dir;
    const fs::path d = dir.path();
    // Scaled to 200 on the longer side: 1080 * 200 / 1920 = 112.5, cut to 112. The upright video
    // gives the same numbers turned round.
    ffmpeg("-f lavfi -i testsrc=size=1920x1080:rate=10 -t 1 -pix_fmt yuv420p '" + (d / "wide.mp4").string() + "'");
    ffmpeg("-f lavfi -i testsrc=size=1080x1920:rate=10 -t 1 -pix_fmt yuv420p '" + (d / "tall.mp4").string() + "'");
    // The waveform has 200 values a second, so 2.5 s give 500 and the one second of silence gives
    // 200.
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2.5 '" + (d / "sine.wav").string() + "'");
    ffmpeg("-f lavfi -i anullsrc=r=48000:cl=mono -t 1 '" + (d / "silence.wav").string() + "'");
    // A fragmented recording cut short, as a crash leaves it.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 4 -pix_fmt yuv420p -g 15 -movflags frag_keyframe+empty_moov '" +
           (d / "frag.mp4").string() + "'");
    fs::create_directories(d / "rec");
    // Keeps two thirds of the bytes, so the file most likely ends inside a fragment; the fragments
    // before the cut are still whole because each carries its own index.
    fs::resize_file(d / "frag.mp4", fs::file_size(d / "frag.mp4") * 2 / 3);
    fs::rename(d / "frag.mp4", d / "rec" / "take.mp4");
    // A file that belongs to no request; it must still be there when the folder is listed at the
    // end.
    std::ofstream(d / "rec" / "take.quorel-old") << "stale";
    // Sound that can be read, under an extension that is not supported: the refusal must come from
    // the name and not from the content.
    fs::copy_file(d / "sine.wav", d / "rec" / "sound.txt");
    // A take whose 4th fragment a failing disk zeroed.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 4 -pix_fmt yuv420p -g 15 -movflags frag_keyframe+empty_moov '" +
           (d / "rec" / "damaged.mp4").string() + "'");
    // Kept for the rest of the test, to be compared byte by byte with the originals the recovery
    // puts aside.
    std::string damaged;
    {
        std::ifstream in(d / "rec" / "damaged.mp4", std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), {});
        std::size_t moof = 0;
        // Each search starts one byte after the last hit, so the fourth pass ends on the fourth
        // "moof".
        for (int i = 0; i < 4; ++i) {
            moof = damaged.find("moof", moof + 1);
        }
        ASSERT_NE(moof, std::string::npos);
        // Zeroes 500 bytes around the box's name: the end of the media data before it, the box's
        // size field and most or all of the index that follows.
        std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(moof) - 100,
                  damaged.begin() + static_cast<std::ptrdiff_t>(moof) + 400, '\0');
        std::ofstream(d / "rec" / "damaged.mp4", std::ios::binary | std::ios::trunc) << damaged;
    }
    // The same damage to a file repaired before, whose true original is kept
    // beside it.
    std::ofstream(d / "rec" / "again.mp4", std::ios::binary) << damaged;
    // Plain text is enough, as this file is never opened as media. It occupies the first kept
    // name, which forces the recovery of "again.mp4" to take the next one.
    std::ofstream(d / "rec" / "again.original.mp4") << "the true original";

    // The last fragment's index zeroed: the take ends there, about half a
    // second early, with no cut to blame.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 4 -pix_fmt yuv420p -g 15 -movflags frag_keyframe+empty_moov '" +
           (d / "rec" / "tail.mp4").string() + "'");
    std::string tail;
    {
        std::ifstream in(d / "rec" / "tail.mp4", std::ios::binary);
        tail.assign(std::istreambuf_iterator<char>(in), {});
        // Searching from the end finds the last fragment, whatever number of them the encoder
        // made.
        const std::size_t moof = tail.rfind("moof");
        ASSERT_NE(moof, std::string::npos);
        // Starts four bytes early because a box's size stands before its name; with size and name
        // both zeroed, the box can no longer be recognised. The media data after it is left as it
        // was.
        std::fill(tail.begin() + static_cast<std::ptrdiff_t>(moof) - 4, tail.begin() + static_cast<std::ptrdiff_t>(moof) + 60,
                  '\0');
        std::ofstream(d / "rec" / "tail.mp4", std::ios::binary | std::ios::trunc) << tail;
    }
    // A take whose stream has no sequence parameter set in its `avcC`: its
    // packets copy, but nothing decodes from them.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 1 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov '" +
           (d / "rec" / "no-sps.mp4").string() + "'");
    std::string no_sps;
    {
        std::ifstream in(d / "rec" / "no-sps.mp4", std::ios::binary);
        no_sps.assign(std::istreambuf_iterator<char>(in), {});
        const std::size_t avcc = no_sps.find("avcC");
        ASSERT_NE(avcc, std::string::npos);
        // Skips the four letters of the name and the first five bytes of the record. The sixth
        // holds the number of sequence parameter sets in its low five bits, with the three high
        // bits set: 0xe0 is 111 00000, a count of zero.
        no_sps[avcc + 4 + 5] = '\xe0';
        std::ofstream(d / "rec" / "no-sps.mp4", std::ios::binary | std::ios::trunc) << no_sps;
    }
    // Sides under the decoder's sixteenth.
    ffmpeg("-f lavfi -i color=c=red:size=8x8 -frames:v 1 '" + (d / "tiny.png").string() + "'");
    // 10 pixels divided by 16 would round down to nothing, and so would the 8 of the image above.
    ffmpeg("-f lavfi -i testsrc=size=10x240:rate=10 -t 1 -pix_fmt yuv420p '" + (d / "narrow.mp4").string() + "'");

    // The JSON is put together by hand: `more` must bring its own leading comma, and the path goes
    // in without escaping.
    const auto path_args = [&](const char* type, const fs::path& path, const std::string& more = "") {
        return std::string("{\"type\":\"") + type + "\",\"path\":\"" + path.string() + "\"" + more + "}";
    };
    // The tool numbers the requests from 1 in the order of this list, and the checks below look
    // for those numbers. A request added in the middle shifts the ones after it, so add new ones
    // at the end. The recoveries work on different files and do not depend on one another.
    const std::string out = run_tasks(
        home.path(), {
                         "compute_thumbnail " + path_args("ComputeThumbnailTaskArgs", d / "wide.mp4", ",\"time\":0"),
                         "compute_thumbnail " + path_args("ComputeThumbnailTaskArgs", d / "tall.mp4", ",\"time\":0"),
                         "compute_waveform " + path_args("ComputeWaveformTaskArgs", d / "sine.wav"),
                         "compute_waveform " + path_args("ComputeWaveformTaskArgs", d / "silence.wav"),
                         "compute_waveform " + path_args("ComputeWaveformTaskArgs", d / "missing.wav"),
                         R"(check_permissions {"type":"CheckPermissionsTaskArgs"})",
                         R"(request_permissions {"type":"RequestPermissionsTaskArgs","Accessibility":null})",
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "take.mp4"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "sound.txt"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "missing.mp4"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "damaged.mp4"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "tail.mp4"),
                         "compute_thumbnail " + path_args("ComputeThumbnailTaskArgs", d / "tiny.png", ",\"time\":0"),
                         "compute_thumbnail " + path_args("ComputeThumbnailTaskArgs", d / "narrow.mp4", ",\"time\":0"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "again.mp4"),
                         "recover_media " + path_args("RecoverMediaTaskArgs", d / "rec" / "no-sps.mp4"),
                     });
    // The lines are long: their ends are compared, not matched whole.
    const auto thumbnail_size = [&](const std::string& prefix) {
        const std::string line = line_of(out, prefix);
        // 255 and 216 are the bytes FF D8 that open a JPEG, so the check covers the real content
        // and not just the declared format.
        EXPECT_EQ(line.rfind(prefix + R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":"Jpeg","bytes":[255,216,)", 0), 0u)
            << line.substr(0, 200);
        // The size follows the long byte list, so it is looked up from the end. When it is missing
        // the whole line is returned, and the failed comparison then shows it.
        const auto width = line.rfind("\"width\":");
        return width == std::string::npos ? line : line.substr(width);
    };
    EXPECT_EQ(thumbnail_size("result 1 "), R"("width":200,"height":112}})");
    EXPECT_EQ(thumbnail_size("result 2 "), R"("width":112,"height":200}})");
    // Decoded at a tenth and an eighth, one pixel on the smaller side.
    EXPECT_EQ(thumbnail_size("result 13 "), R"("width":200,"height":200}})");
    // The longer side becomes 200 and the other follows: 10 * 200 / 240 = 8.33, cut to 8.
    EXPECT_EQ(thumbnail_size("result 14 "), R"("width":8,"height":200}})");

    // Reads a number, then the one character after it. After the closing bracket has been taken as
    // a separator, the next read of a number fails and ends the loop.
    const auto waveform_bytes = [&](const std::string& line) {
        // `int` and not a byte type, since a stream reads a byte type as a single character and
        // not as a decimal number.
        std::vector<int> bytes;
        std::istringstream list(line.substr(line.find('[') + 1));
        int byte = 0;
        char separator = 0;
        while (list >> byte) {
            bytes.push_back(byte);
            list >> separator;
        }
        return bytes;
    };
    const std::string sine = line_of(out, "result 3 ");
    ASSERT_EQ(sine.rfind(R"(result 3 {"type":"ComputeWaveformTaskResult","waveform":[)", 0), 0u) << out;
    EXPECT_EQ(waveform_bytes(sine).size(), 500u);
    const auto silence = waveform_bytes(line_of(out, "result 4 "));
    EXPECT_EQ(silence.size(), 200u);
    // Silence lies at 127 throughout, the middle of the byte range, and not at 0.
    EXPECT_EQ(std::count(silence.begin(), silence.end(), 127), 200);
    // Only the beginning is compared, because the rest of the decoder's message is not fixed here.
    EXPECT_EQ(line_of(out, "error 5 ").rfind(R"(error 5 {"Other":"unable to open decoder)", 0), 0u) << out;

    EXPECT_EQ(line_of(out, "result 6 "), R"(result 6 {"type":"CheckPermissionsTaskResult","camera":true,)"
                                         R"("microphone":true,"screen":true,"accessibility":true})");
    EXPECT_EQ(line_of(out, "result 7 "), R"(result 7 {"type":"RequestPermissionsTaskResult","granted":true})");

    const std::string recovery = line_of(out, "result 8 ");
    const auto match = quorel::testing::match_whole(
        recovery, R"(result 8 \{"type":"RecoverMediaTaskResult","duration":([0-9.e-]+),"warning":null\})");
    // The warning must be null: a recording that was merely cut short does not count as damaged,
    // and no original is kept beside it.
    ASSERT_TRUE(match) << out;
    EXPECT_GT(std::stod((*match)[1]), 0.0);
    EXPECT_EQ(codecs_of(d / "rec" / "take.mp4"), "h264");
    EXPECT_EQ(line_of(out, "error 9 "), R"(error 9 {"Other":"Unsupported file type"})");
    EXPECT_EQ(line_of(out, "error 10 "), R"(error 10 {"Other":"Input file does not exist"})");
    // The result whose warning names `kept` as the original, with its duration.
    const auto kept_beside = [&](const std::string& number, const std::string& kept) {
        // `kept` goes into the pattern as it is, so callers escape its dots. The quotes around the
        // name are matched with a backslash before them, as the warning is itself a JSON string.
        // The first group is the duration.
        return quorel::testing::match_whole(
            line_of(out, "result " + number + " "),
            "result " + number +
                R"( \{"type":"RecoverMediaTaskResult","duration":([0-9.e-]+),"warning":"Recovered [0-9.]+ s of this )"
                R"(recording; [0-9]+ of its [0-9]+ bytes were damaged and could not be read. The original file is kept )"
                R"(as \\")" + kept + R"(\\"."\})");
    };
    // The damaged take is repaired past the damage, and its original's
    // bytes are kept beside it, as the result's warning says.
    const auto warned = kept_beside("11", "damaged\\.original\\.mp4");
    ASSERT_TRUE(warned) << out;
    // The take was 4 s long: the duration still reaches its end, so the recovery went on after the
    // zeroed fragment instead of stopping at it.
    EXPECT_NEAR(std::stod((*warned)[1]), 4.0, 0.1);
    {
        std::ifstream in(d / "rec" / "damaged.original.mp4", std::ios::binary);
        // Compared with the bytes written above, damage included: the kept original is the file as
        // it was before the recovery.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    }
    EXPECT_EQ(codecs_of(d / "rec" / "damaged.mp4"), "h264");
    const auto short_take = kept_beside("12", "tail\\.original\\.mp4");
    ASSERT_TRUE(short_take) << out;
    // Up to the last fragment, which starts at 3.5 s or a little after.
    EXPECT_GE(std::stod((*short_take)[1]), 3.5);
    // The upper limit shows that the last half second is really missing; the full take would give
    // about 4.0.
    EXPECT_LT(std::stod((*short_take)[1]), 3.9);
    {
        std::ifstream in(d / "rec" / "tail.original.mp4", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tail);
    }
    // A second recovery keeps its original under the next name, and the
    // first original as it was.
    const auto again = kept_beside("15", "again\\.original_2\\.mp4");
    ASSERT_TRUE(again) << out;
    {
        std::ifstream in(d / "rec" / "again.original_2.mp4", std::ios::binary);
        // The kept file is the damaged one of this run, while the text written beforehand is still
        // under the first name.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
        std::ifstream first(d / "rec" / "again.original.mp4", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "the true original");
    }
    // A copy that does not decode is no recovery: the take stays as it was.
    EXPECT_EQ(line_of(out, "error 16 "),
              R"(error 16 {"Other":"The recovered recording does not decode: Unsupported pixel format"})");
    {
        std::ifstream in(d / "rec" / "no-sps.mp4", std::ios::binary);
        // An error must leave the input as it was, byte for byte, with no kept original beside it.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), no_sps);
    }
    // No recovery file stays; the unsupported file and a file of another
    // run are untouched.
    EXPECT_EQ(names_in(d / "rec"),
              (std::set<std::string>{"take.mp4", "take.quorel-old", "sound.txt", "damaged.mp4", "damaged.original.mp4",
                                     "tail.mp4", "tail.original.mp4", "again.mp4", "again.original.mp4",
                                     "again.original_2.mp4", "no-sps.mp4"}));
    // The refused file still has the size of the sound it was copied from.
    EXPECT_EQ(fs::file_size(d / "rec" / "sound.txt"), fs::file_size(d / "sine.wav"));
}

// The counterpart of the grouping test with real files: the same fixture, so the same names are
// expected, now on disk and as muxed by a worker.
TEST(MediaTasks, ExportsRecordingsThroughATaskWorker) {
    TempDir home;
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "rec");
    // A second each: longer than the clips' offsets, and thirteen files are
    // encoded from them.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 1 -pix_fmt yuv420p '" + (d / "rec" / "cam.mp4").string() + "'");
    ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -pix_fmt yuv420p '" + (d / "rec" / "screen.mp4").string() +
           "'");
    ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=48000 -t 1 '" + (d / "rec" / "mic.wav").string() + "'");
    // The file names given to the recordings above are those the fixture refers to.
    const auto project = fixture_project(d / "rec").project;
    // The arguments go through the same serializer the program uses, so the whole project reaches
    // the worker as one line of text.
    const auto payload_of = [&](bool merge, const fs::path& output) {
        quorel_store::ExportRecordingsTaskArgs args{project, quorel_store::FilePath{output.string()},
                                                    quorel_store::ExportRecordingsOptions{merge},
                                                    quorel_store::VideoEncoderKind::Hardware};
        auto payload = quorel_task::payload_text(*quorel_store::make_args(std::move(args)));
        EXPECT_TRUE(payload.has_value());
        // When the serializer fails, the check above has marked the test as failed; the empty text
        // only lets it go on.
        return payload.value_or("");
    };
    // The output folder does not exist yet.
    const std::string out = run_tasks(home.path(), {"export_recordings " + payload_of(true, d / "out" / "merged"),
                                                    "export_recordings " + payload_of(false, d / "out" / "apart")});
    // The files lie in a folder named after the project, below the output folder of the request.
    const fs::path merged = d / "out" / "merged" / "Demo";
    const fs::path apart = d / "out" / "apart" / "Demo";
    EXPECT_EQ(line_of(out, "result 1 "),
              R"(result 1 {"type":"ExportRecordingsTaskResult","export_dir":")" + merged.string() + "\"}")
        << out;
    EXPECT_EQ(line_of(out, "result 2 "),
              R"(result 2 {"type":"ExportRecordingsTaskResult","export_dir":")" + apart.string() + "\"}")
        << out;
    EXPECT_EQ(names_in(merged), (std::set<std::string>{"S2_T2_Front_Cam_USB_Mic.mp4", "S2_T2_Screen.mp4",
                                                       "S2_T3_Screen_USB_Mic.mp4", "S3_T1_Screen_USB_Mic.mp4",
                                                       "S3_T1_Screen.mp4"}));
    // A merged group holds both streams, while the screen without a microphone, checked next, has
    // no silent sound track added.
    EXPECT_EQ(codecs_of(merged / "S2_T2_Front_Cam_USB_Mic.mp4"), "h264,aac");
    EXPECT_EQ(codecs_of(merged / "S2_T2_Screen.mp4"), "h264");
    EXPECT_EQ(names_in(apart), (std::set<std::string>{"S2_T2_Screen.mp4", "S2_T2_USB_Mic.wav", "S2_T2_Front_Cam.mp4",
                                                      "S2_T3_USB_Mic.wav", "S2_T3_Screen.mp4", "S3_T1_USB_Mic.wav",
                                                      "S3_T1_Screen.mp4", "S3_T1_Screen_2.mp4"}));
    // Uncompressed sound is required, but not one sample format: "pcm_s16le" and its relatives
    // pass alike.
    EXPECT_EQ(codecs_of(apart / "S2_T2_USB_Mic.wav").rfind("pcm_", 0), 0u);
    // One digit for the id is enough for the two requests. The pattern must match a whole line, so
    // results and log lines are passed over.
    const std::string update(R"(update \d \{"type":"ExportRecordingsTaskUpdate","Progress":\{"percentage":([0-9.e-]+)\}\})");
    for (const auto& line : quorel::testing::lines_of(out)) {
        if (const auto match = quorel::testing::match_whole(line, update)) {
            const double percentage = std::stod((*match)[1]);
            // Bounds the updates that arrive but does not ask for a number of them; the test of
            // the three groups does that.
            EXPECT_GE(percentage, 0.0) << line;
            EXPECT_LE(percentage, 1.0) << line;
        }
    }
}

// Project "P": one placed take of a microphone and a screen recording.
Recordings mic_and_screen(const fs::path& mic, const fs::path& screen) {
    // Sources and medias are held apart, so one id can serve in both. The paths are not checked,
    // which allows a microphone file that does not exist.
    Recordings r;
    r.project.name = "P";
    r.source("mic", "Mic", SourceKind{SourceKind::Microphone{}})
        .source("scr", "Screen", SourceKind{SourceKind::Screen{false}})
        .media("mic", MediaKind::Audio, mic.string())
        .media("scr", MediaKind::Video, screen.string())
        .scene("s", "a")
        .take("s", "t", 1.0, true)
        .clip("s", "t", "a", "mic", "mic")
        .clip("s", "t", "b", "scr", "scr");
    return r;
}

// A recordings export that cannot finish leaves nothing in the chosen
// folder: one whose microphone recording is gone names it before muxing;
// a cancelled one stops its mux between samples and removes what it wrote.
TEST(MediaTasks, ARecordingsExportThatFailsOrIsCancelledLeavesNothing) {
    TempDir home;
    TempDir dir;
    const fs::path d = dir.path();
    // A minute of video, so that the mux is still running when the cancel arrives; the refused
    // request never gets to use it.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 60 -pix_fmt yuv420p '" + (d / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 1 '" + (d / "mic.wav").string() + "'");
    // Merging is on, so screen and microphone make one group and one mux, the one to be cancelled.
    const auto payload_of = [&](const fs::path& mic, const fs::path& output) {
        quorel_store::ExportRecordingsTaskArgs args{mic_and_screen(mic, d / "screen.mp4").project, quorel_store::FilePath{output.string()},
                                                    quorel_store::ExportRecordingsOptions{true},
                                                    quorel_store::VideoEncoderKind::HardwareLegacy};
        return "export_recordings " + quorel_task::payload_text(*quorel_store::make_args(std::move(args))).value_or("") +
               "\n";
    };
    // Driven by hand instead of through `run_tasks`, because the later lines depend on what the
    // tool has already answered.
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(payload_of(d / "gone.wav", d / "missing"));
    // Waiting for the first answer before the second request is sent keeps the two runs apart.
    ASSERT_TRUE(tool.wait_for_output("error 1 ", 240s)) << tool.out() << tool.err();
    EXPECT_NE(tool.out().find("error 1 {\"Other\":\"The microphone recording " + (d / "gone.wav").string() +
                              " is missing\"}\n"),
              std::string::npos)
        << tool.out();

    tool.write_input(payload_of(d / "mic.wav", d / "cancelled"));
    // The first progress line proves that the mux has begun. A cancel sent before it might stop
    // the task before anything was written, and the clean-up would go untested.
    ASSERT_TRUE(tool.wait_for_output("update 2 ", 240s)) << tool.out() << tool.err();
    tool.write_input("cancel 2\n");
    // Cancellation is reported as a plain string, unlike the "Other" object that carries the text
    // of a failure.
    ASSERT_TRUE(tool.wait_for_output("error 2 \"Cancelled\"\n", 240s)) << tool.out() << tool.err();
    // The mux itself stopped, before the folder went.
    EXPECT_TRUE(tool.wait_for_error("Muxing cancelled for output path", 240s)) << tool.err();
    tool.close_input();
    // Neither the failed nor the cancelled request makes the tool itself end with an error.
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    EXPECT_EQ(tool.out().find("result 2 "), std::string::npos) << tool.out();
    for (const char* folder : {"missing", "cancelled"}) {
        SCOPED_TRACE(folder);
        // The chosen folder itself stays, with nothing in it. The check is fatal, since listing a
        // folder that does not exist would throw.
        ASSERT_TRUE(fs::is_directory(d / folder));
        EXPECT_TRUE(names_in(d / folder).empty());
    }
}

// Exports of one project into one folder while another is under way: each
// ends with a folder of its own and every file it wrote, and no hidden
// folder is left. A second recordings export and two timeline exports start
// while the first muxes; they differ in their options or their timeline,
// since identical requests would join one run.
TEST(MediaTasks, ExportsOfOneProjectIntoOneFolderAtOnceEachKeepTheirOwnFiles) {
    TempDir home;
    TempDir dir;
    const fs::path d = dir.path();
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 20 -pix_fmt yuv420p '" + (d / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 20 '" + (d / "mic.wav").string() + "'");
    // Not const: the medias still have to be tied to their sources, for the timeline export.
    Recordings r = mic_and_screen(d / "mic.wav", d / "screen.mp4");
    // The timeline export names its copies after the medias' sources.
    r.project.medias.at("mic").project_source = "mic";
    r.project.medias.at("scr").project_source = "scr";
    // A timeline that uses the clips, so that a timeline export copies them.
    const auto using_clips = [&](std::vector<std::string> clips) {
        quorel_store::Project project = r.project;
        for (const auto& clip : clips) {
            quorel_store::SceneTimelineSegment segment;
            // The id comes from the clip, so the segments do not replace one another. The segment
            // "seg-t" from the builder stays as well, but its clip "any" does not exist and adds
            // no file.
            segment.id = "seg-" + clip;
            // The length of both recordings.
            segment.duration = 20.0;
            segment.kind = quorel_store::SceneTimelineSegmentKind{
                quorel_store::SceneTimelineSegmentKind::VideoClip{"s", "t", clip, 0.0, std::nullopt, std::nullopt}};
            project.scenes.at("s").timeline.segments.insert_or_assign(segment.id, std::move(segment));
        }
        return project;
    };
    const fs::path out = d / "out";
    const auto recordings = [&](bool merge) {
        quorel_store::ExportRecordingsTaskArgs args{r.project, quorel_store::FilePath{out.string()},
                                                    quorel_store::ExportRecordingsOptions{merge},
                                                    quorel_store::VideoEncoderKind::HardwareLegacy};
        // Each request ends with its own line break, so that several can be joined and written at
        // once.
        return "export_recordings " +
               quorel_task::payload_text(*quorel_store::make_args(std::move(args))).value_or("") + "\n";
    };
    const auto timeline = [&](std::vector<std::string> clips) {
        quorel_store::ExportTimelineTaskArgs args{using_clips(std::move(clips)), quorel_store::FilePath{out.string()}};
        return "export_timeline " + quorel_task::payload_text(*quorel_store::make_args(std::move(args))).value_or("") +
               "\n";
    };
    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    tool.write_input(recordings(true));
    // From the first update on the first export is muxing, so the requests below find its folder
    // already in use.
    ASSERT_TRUE(tool.wait_for_output("update 1 ", 240s)) << tool.out() << tool.err();
    // One write for three requests, numbered 2, 3 and 4: they come in together while the first
    // still runs. Merged and unmerged, two clips and one, are the differences that keep them
    // separate runs.
    tool.write_input(recordings(false) + timeline({"a", "b"}) + timeline({"b"}));
    // No more requests follow; the tool finishes the four it has and then ends.
    tool.close_input();
    ASSERT_EQ(tool.wait(280s), 0) << tool.out() << tool.err();

    // What each request, by its id, left in its folder.
    const std::map<std::string, std::set<std::string>> expected = {
        {"1", {"S1_T1_Screen_Mic.mp4"}},
        {"2", {"S1_T1_Mic.wav", "S1_T1_Screen.mp4"}},
        {"3", {"project.xml", "medias/S1_Mic.wav", "medias/S1_Screen.mp4"}},
        {"4", {"project.xml", "medias/S1_Screen.mp4"}},
    };
    // The delimiter "re" is needed because the pattern itself contains a closing bracket followed
    // by a quote. The groups are the id, the kind and the folder.
    const std::string result(
        R"re(result (\d) \{"type":"Export(Recordings|Timeline)TaskResult","export_dir":"([^"]+)"\})re");
    // Keyed by request id, since the four may finish in another order than they were sent.
    std::map<std::string, fs::path> folders;
    for (const auto& line : quorel::testing::lines_of(tool.out())) {
        if (const auto match = quorel::testing::match_whole(line, result)) {
            folders[(*match)[1]] = fs::path((*match)[3]);
        }
    }
    // A request that failed or gave no result is missing from the map, and the lookups further
    // down would fail less clearly.
    ASSERT_EQ(folders.size(), expected.size()) << tool.out();
    std::set<std::string> names;
    for (const auto& [id, folder] : folders) {
        SCOPED_TRACE(id + " " + folder.string());
        // Every export gets a folder directly inside the chosen one, whatever name it ends up
        // with.
        EXPECT_EQ(folder.parent_path(), out);
        names.insert(folder.filename().string());
        std::set<std::string> files;
        // Recursive because a timeline export puts its copies in "medias". Folders are left out,
        // and paths are taken relative to the export, as in "medias/S1_Mic.wav".
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.insert(fs::relative(entry.path(), folder).string());
            }
        }
        EXPECT_EQ(files, expected.at(id));
    }
    EXPECT_EQ(codecs_of(folders["1"] / "S1_T1_Screen_Mic.mp4"), "h264,aac");
    // The same size as the recording, as expected of a plain copy and not of a new encoding.
    EXPECT_EQ(fs::file_size(folders["3"] / "medias" / "S1_Screen.mp4"), fs::file_size(d / "screen.mp4"));
    // Four folders of their own, "P" among them, and nothing else.
    EXPECT_EQ(names.size(), expected.size());
    // One export gets the project's plain name; which one is left open here.
    EXPECT_TRUE(names.contains("P"));
    // A working folder left behind would show up in this listing and make the sets differ.
    EXPECT_EQ(names_in(out), names);
}

}  // namespace
