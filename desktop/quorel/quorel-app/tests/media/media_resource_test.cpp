// The media resource handler over the store and a task actor whose worker
// answers in this process: its error table, the thumbnail times and the
// media a take's thumbnail shows.

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/media/resource.hpp"
#include "support.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace media = actors::media;
using quorel_window::resource::ResourceBody;
using quorel_window::resource::ResourceRequest;
using quorel_window::resource::ResourceResult;
using Status = quorel_store::MediaStatus;

// "status|mime|body" of an answer.
std::string answer_text(const ResourceResult& result) {
    // An error has no mime type, so its text has two parts, as in "404|Project not found", where a
    // success has three.
    if (!result) {
        return std::to_string(result.error().status()) + "|" + result.error().message;
    }
    std::string body;
    // The body is either text or bytes, and both are turned into a string so that one comparison
    // serves JSON and images. In these tests the fake worker's image bytes are readable text
    // naming the file and the time.
    if (const auto* text = std::get_if<ResourceBody::Text>(&result->body.value)) {
        body = text->text;
    } else {
        const auto& bytes = std::get<ResourceBody::Bytes>(result->body.value).bytes;
        body.assign(bytes.begin(), bytes.end());
    }
    return "200|" + result->mime_type + "|" + body;
}

quorel_store::ProjectSource source(std::string id, quorel_store::SourceKind kind) {
    quorel_store::ProjectSource source;
    source.id = std::move(id);
    source.kind = std::move(kind);
    return source;
}

// `clips` holds pairs of source id and media id. The clips are numbered in the order given, so the
// take `both` has the camera as `c0`, the screen as `c1` and the microphone as `c2`.
quorel_store::Take take(std::string id, std::vector<std::pair<std::string, std::string>> clips) {
    quorel_store::Take take;
    take.id = std::move(id);
    int n = 0;
    for (auto& [source, media] : clips) {
        quorel_store::Clip clip;
        clip.id = "c" + std::to_string(n++);
        clip.source = source;
        clip.media = media;
        take.clips.emplace(clip.id, clip);
    }
    return take;
}

// Sends requests through the real handler and media actor; only the task worker behind them is
// fake, and it records each job it takes.
class MediaResources : public ::testing::Test {
protected:
    MediaResources() {
        using quorel::media_test::media;
        auto project = quorel_store_core::default_project();
        project.id = "p1";
        // `noloc` and `scr_noloc` have no location, which is how a media without a known file
        // looks to the handler. The paths of the others need not exist, since the fake worker
        // opens none.
        for (auto m : {media("m1", Status::Recording{}, "/m/m1.mp4"), media("noloc", Status::Ready{}),
                       media("fail", Status::Ready{}, "/m/fail.mp4"), media("scr", Status::Ready{}, "/m/scr.mp4", 10.0),
                       media("scr_noloc", Status::Ready{}, std::nullopt, 10.0),
                       media("cam", Status::Ready{}, "/m/cam.mp4", 2.0), media("mic", Status::Ready{}, "/m/mic.wav")}) {
            project.medias.emplace(m.id, m);
        }
        for (auto s : {source("screen", quorel_store::SourceKind::Screen{false}),
                       source("camera", quorel_store::SourceKind::Camera{}),
                       source("microphone", quorel_store::SourceKind::Microphone{})}) {
            project.sources.emplace(s.id, s);
        }
        quorel_store::Scene scene;
        scene.id = "s1";
        // `both` lists the camera first, so showing the screen is a choice by kind of source and
        // not by position. In `dangling` one clip names a source the project lacks and the other a
        // media it lacks, so neither can be shown.
        for (auto t : {take("both", {{"camera", "cam"}, {"screen", "scr"}, {"microphone", "mic"}}),
                       take("screen_without_file", {{"screen", "scr_noloc"}, {"camera", "cam"}}),
                       take("microphone_only", {{"microphone", "mic"}}),
                       take("dangling", {{"nowhere", "scr"}, {"screen", "gone"}})}) {
            scene.takes.emplace(t.id, t);
        }
        project.scenes.emplace(scene.id, scene);
        quorel::media_test::create_project(runtime, *store, std::move(project));
    }

    // Also checks that `can_handle` accepts exactly the three tags, letter case included. The
    // request is handled even when it says no, which is how the 400 for `Waveform` is reached.
    std::string ask(std::string tag, std::vector<std::string> parts) {
        ResourceRequest request{std::move(tag), std::move(parts)};
        EXPECT_EQ(handler.can_handle(request),
                  request.tag == "waveform" || request.tag == "thumbnail" || request.tag == "take_thumbnail");
        return answer_text(runtime.block_on(handler.handle(request)));
    }

    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("media-resource-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::shared_ptr<quorel::media_test::FakeTasks> tasks = std::make_shared<quorel::media_test::FakeTasks>();
    quorel::media_test::CommandPlayer player{runtime.executor(), store};
    // Only the sending end of the recovery channel is kept, as no test here asks for medias to be
    // resolved.
    media::MediaResourceHandler handler{media::spawn(
        runtime.executor(), store, quorel::media_test::fake_task_actor(runtime.executor(), tasks),
        actors::recovery::RecoveryActorHandle(quorel_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(1).first),
        player.sender())};
};

TEST_F(MediaResources, RequestsThatCannotBeServed) {
    struct Case {
        std::string tag;
        std::vector<std::string> parts;
        std::string expected;
    };
    // Parameters are checked before anything is looked up, and in order, so a lone `p1` already
    // fails on the next one. A take request answers "Take not found" whether the project, the
    // scene or the take is the unknown one.
    const Case cases[] = {
        {"Waveform", {"p1", "m1"}, "400|Unhandled service request: Waveform"},
        {"waveforms", {"p1", "m1"}, "400|Unhandled service request: waveforms"},
        {"waveform", {}, "400|Missing 'project_id' parameter"},
        {"thumbnail", {}, "400|Missing 'project_id' parameter"},
        {"take_thumbnail", {}, "400|Missing 'project_id' parameter"},
        {"waveform", {"p1"}, "400|Missing 'id' parameter"},
        {"thumbnail", {"p1"}, "400|Missing 'id' parameter"},
        {"take_thumbnail", {"p1"}, "400|Missing 'scene_id' parameter"},
        {"take_thumbnail", {"p1", "s1"}, "400|Missing 'take_id' parameter"},
        {"waveform", {"p2", "m1"}, "404|Project not found"},
        {"thumbnail", {"p1", "m2"}, "404|Media not found"},
        {"waveform", {"p1", "noloc"}, "404|Media location not found"},
        {"take_thumbnail", {"p2", "s1", "both"}, "404|Take not found"},
        {"take_thumbnail", {"p1", "s2", "both"}, "404|Take not found"},
        {"take_thumbnail", {"p1", "s1", "t9"}, "404|Take not found"},
        {"take_thumbnail", {"p1", "s1", "microphone_only"}, "404|Media not found"},
        {"take_thumbnail", {"p1", "s1", "dangling"}, "404|Media not found"},
        {"thumbnail", {"p1", "fail"}, "500|cannot decode /m/fail.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + " " + std::to_string(c.parts.size()));
        EXPECT_EQ(ask(c.tag, c.parts), c.expected);
    }
    // Of all the requests above only the last reaches the worker; the others are refused before a
    // task is made.
    EXPECT_EQ(tasks->taken(), std::vector<std::string>{"compute_thumbnail /m/fail.mp4@0"});
}

TEST_F(MediaResources, WaveformsAndThumbnailsOfMediasAndTakes) {
    // Parts beyond those a request uses are ignored, here and after the time of a thumbnail.
    EXPECT_EQ(ask("waveform", {"p1", "m1", "ignored"}), "200|application/json|[0,255,12]");
    EXPECT_EQ(ask("thumbnail", {"p1", "m1"}), "200|image/jpeg|/m/m1.mp4@0");
    EXPECT_EQ(ask("thumbnail", {"p1", "m1", "2.5", "ignored"}), "200|image/jpeg|/m/m1.mp4@2.5");
    // A time that is not wholly a number counts as none and gives 0: "1.5s" is not read as 1.5.
    EXPECT_EQ(ask("thumbnail", {"p1", "m1", "soon"}), "200|image/jpeg|/m/m1.mp4@0");
    EXPECT_EQ(ask("thumbnail", {"p1", "m1", "1.5s"}), "200|image/jpeg|/m/m1.mp4@0");
    // The screen media lasts 10 s; the camera media 2 s, which is not more.
    EXPECT_EQ(ask("take_thumbnail", {"p1", "s1", "both"}), "200|image/jpeg|/m/scr.mp4@5");
    // The screen clip has no location, so the camera is shown instead, and its 2 s media is taken
    // at 0 and not at 5.
    EXPECT_EQ(ask("take_thumbnail", {"p1", "s1", "screen_without_file"}), "200|image/jpeg|/m/cam.mp4@0");
    // Every request becomes one task, in order. The thumbnail of `m1` at 0 is computed three
    // times, for the request without a time and the two with an unreadable one, so no answer is
    // reused.
    EXPECT_EQ(tasks->taken(), (std::vector<std::string>{
                                  "compute_waveform /m/m1.mp4", "compute_thumbnail /m/m1.mp4@0",
                                  "compute_thumbnail /m/m1.mp4@2.5", "compute_thumbnail /m/m1.mp4@0",
                                  "compute_thumbnail /m/m1.mp4@0", "compute_thumbnail /m/scr.mp4@5",
                                  "compute_thumbnail /m/cam.mp4@0"}));
}

}  // namespace
