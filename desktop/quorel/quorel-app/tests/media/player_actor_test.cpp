// The player actor: its readiness scan over a plain store state; the actor
// itself in this process with real `player` services of the quorel
// executable, on a PulseAudio server of the test's own, over files that
// ffmpeg makes; and the actor inside quorel-actor-sim.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/player/actor.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"
#include "sound_server.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = quorel::process::main::runtime::actors;
namespace player = actors::player;
namespace window = actors::window;
using namespace std::chrono_literals;
using quorel::media_test::media;
using quorel_store::MediaStatus;
using quorel_store::PlayerStatus;

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::player";

// A 320x240 picture at 30 frames a second and a 1 kHz tone, one second each.
struct Fixtures {
    explicit Fixtures(const fs::path& folder) : video(folder / "video.mp4"), audio(folder / "tone.wav") {
        const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
        ok = std::system(
                 (ffmpeg + "testsrc=size=320x240:rate=30:duration=1 -c:v mpeg4 -q:v 5 " + video.string()).c_str()) ==
                 0 &&
             std::system((ffmpeg + "sine=frequency=1000:sample_rate=48000:duration=1 " + audio.string()).c_str()) == 0;
    }
    fs::path video;
    fs::path audio;
    bool ok = false;
};

quorel_store::PlayerMedia player_media(std::string id, std::optional<double> start_offset = std::nullopt,
                                       quorel_store::MediaKind kind = quorel_store::MediaKind::Video) {
    return quorel_store::PlayerMedia{std::move(id), kind, start_offset};
}

quorel_store::Project project_with(std::string id, std::vector<quorel_store::Media> medias) {
    auto project = quorel_store_core::default_project();
    project.id = std::move(id);
    for (auto& item : medias) {
        quorel_store::Id key = item.id;
        project.medias.emplace(std::move(key), std::move(item));
    }
    return project;
}

// The lines the actor logged at `level` since the last call.
std::vector<std::string> logged(quorel_log::Level level) {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.target == kTarget && line.level == level) {
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

TEST(PlayerReadyScan, AnnouncesTheReadyPendingMediasInOrder) {
    quorel_store::Root root;
    const MediaStatus ready{MediaStatus::Ready{}};
    const MediaStatus recording{MediaStatus::Recording{}};
    root.projects.emplace(
        "p", project_with("p", {media("m1", ready, "/m1.mp4", 4.0), media("m2", recording, "/m2.mp4", 3.0),
                                media("m3", ready, std::nullopt, 3.0), media("m4", ready, "/m4.mp4", std::nullopt),
                                media("m5", ready, "/m5.wav", 2.5)}));
    const std::vector<quorel_store::PlayerMedia> registered = {
        player_media("m5"), player_media("m1", 0.5), player_media("m2"),     player_media("m3"),
        player_media("m4"), player_media("m6"),      player_media("m1", 1.0)};
    struct Case {
        std::string name;
        std::string project_id;
        std::vector<std::string> pending;
        std::vector<std::string> announced;  // "<id> <location> <start offset> <duration>"
        std::optional<std::string> error;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        // Recording, no location, no duration: not ready. No start offset is 0.
        {"ready ones", "p", {"m4", "m1", "m2", "m3", "m5"}, {"m1 /m1.mp4 0.5 4", "m5 /m5.wav 0 2.5"}, {}, {}},
        // The first registered entry of an id gives its offset; the id is announced once.
        {"one id twice", "p", {"m1", "m1"}, {"m1 /m1.mp4 0.5 4"}, {}, {}},
        {"not in the project", "p", {"m6", "m5"}, {"m5 /m5.wav 0 2.5"}, {}, {"Media m6 not found in project p"}},
        // What came before the unknown id stands; nothing after it is looked at.
        {"not registered",
         "p",
         {"m5", "m9", "m1"},
         {"m5 /m5.wav 0 2.5"},
         "Media m9 not found in session player medias p",
         {}},
        {"project closed", "gone", {"m1", "m9"}, {}, {}, {}},
    };
    (void)logged(quorel_log::Level::Warn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = player::scan_ready_medias(root, c.project_id, registered, c.pending);
        std::vector<std::string> announced;
        for (const auto& update : scan.updates) {
            std::ostringstream text;
            text << update.id << ' ' << update.location.text << ' ' << update.start_offset << ' ' << update.duration;
            announced.push_back(text.str());
        }
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(scan.error, c.error);
        EXPECT_EQ(logged(quorel_log::Level::Warn), c.warnings);
    }
}

// The processes of this test that run a player service, with their
// command lines (arguments separated by spaces); zombies are ended ones.
std::map<pid_t, std::string> player_services(pid_t parent) {
    std::map<pid_t, std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, ppid;
        if (!(stat >> pid >> comm >> state >> ppid) || ppid != std::to_string(parent) || state == "Z") {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find("service --service player ") != std::string::npos) {
            found.emplace(std::stoi(pid), args);
        }
    }
    return found;
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return check();
}

// Sets variables for the services this process starts, and puts them back.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

std::map<std::string, std::string> service_env(const fs::path& home, const std::string& sound) {
    auto env = quorel::testing::test_env(home);
    env["PULSE_SERVER"] = sound;
    return env;
}

struct Update {
    std::string project_id;
    PlayerStatus status;
    double time;
    double duration;
};

class PlayerActorTest : public ::testing::Test {
protected:
    PlayerActorTest() {
        auto [requests, receiver] = quorel_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
        auto [events, first_subscriber] =
            quorel_async::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity);
        window_requests_.emplace(std::move(receiver));
        window_.emplace(std::move(requests), std::move(events), quorel_async::CancellationToken(),
                        quorel_async::CancellationToken());
        const quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, (home_.path() / "main.sock").string()};
        auto manager = runtime_.block_on(quorel::ipc::IpcManager::create(name));
        if (!manager) {
            ADD_FAILURE() << manager.error();
            return;
        }
        ipc_.emplace(std::move(*manager));
        // Through a link, so that a test can make the next start fail.
        fs::create_symlink(quorel::testing::quorel_binary(), executable_);
        actor_.emplace(player::spawn(runtime_.executor(), {*ipc_, quorel_shared_pool::ConsumerPool(), store_,
                                                           commands_.sender(), *window_, executable_.string()}));
        (void)quorel_log::testing::captured_log().take();
    }

    void SetUp() override {
        ASSERT_EQ(sound_.error(), "");
        ASSERT_TRUE(fixtures_.ok);
        ASSERT_TRUE(actor_.has_value());
    }

    // Stops the actor as the runtime's shutdown does; its services end.
    void TearDown() override {
        if (actor_) {
            stop();
        }
        EXPECT_TRUE(eventually([&] { return player_services(::getpid()).empty(); }))
            << player_services(::getpid()).size();
    }

    void stop() {
        actor_->stop_token().cancel();
        runtime_.block_on(actor_->stopped_token().cancelled());
    }

    void create(quorel_store::Project project) {
        quorel::media_test::create_project(runtime_, *store_, std::move(project));
    }

    void register_session(std::string project_id, std::string session_id, std::vector<quorel_store::PlayerMedia> medias,
                          bool autoplay) {
        offer(player::request::Register{std::move(project_id), std::move(session_id), std::move(medias), autoplay});
    }

    void offer(player::PlayerActorRequest request) {
        ASSERT_TRUE(actor_->requests().try_send(std::move(request)).has_value());
    }

    // A report as the session's service sends one.
    void report(PlayerStatus status, double time, double duration) {
        offer(player::request::ServiceMessage{std::make_shared<quorel_store::PlayerServiceMessage>(
            quorel_store::PlayerServiceMessage::UpdatePlayer{status, time, duration})});
    }

    std::vector<Update> updates() const {
        std::vector<Update> found;
        for (const auto& text : commands_.received()) {
            auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(text);
            const auto* update = command ? command->kind.get_if<quorel_store::CommandKind::PlayerUpdate>() : nullptr;
            if (update == nullptr) {
                continue;
            }
            const std::string* project = command->scope ? command->scope->project_id() : nullptr;
            found.push_back({project != nullptr ? *project : "", update->status, update->time, update->duration});
        }
        return found;
    }

    template <class Match>
    std::optional<Update> wait_for_update(Match match, std::size_t from = 0,
                                          std::chrono::milliseconds limit = 60s) const {
        std::optional<Update> seen;
        eventually(
            [&] {
                const auto all = updates();
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (match(all[i])) {
                        seen = all[i];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return seen;
    }

    // The channels of the frames the window actor was handed so far.
    std::vector<std::string> frame_channels() {
        std::vector<std::string> channels;
        while (auto request = window_requests_->try_recv()) {
            if (auto* frames = std::get_if<window::request::PushFrames>(&*request)) {
                for (const auto& frame : frames->frames) {
                    channels.push_back(frame.channel + " " + std::to_string(frame.sample->width()) + "x" +
                                       std::to_string(frame.sample->height()));
                }
            }
        }
        return channels;
    }

    quorel_sound_test::SoundServer sound_;
    quorel::testing::TempDir home_;
    const fs::path executable_ = home_.path() / "quorel";
    ScopedEnv env_{service_env(home_.path(), sound_.address())};
    Fixtures fixtures_{home_.path()};
    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("player-actor-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store_ = quorel_store_core::StoreManager::create();
    quorel::media_test::CommandPlayer commands_{runtime_.executor(), store_};
    std::optional<quorel_async::mpsc::Receiver<window::WindowActorRequest>> window_requests_;
    std::optional<window::WindowActorHandle> window_;
    std::optional<quorel::ipc::IpcManager> ipc_;
    std::optional<player::PlayerActorHandle> actor_;
};

bool is(const Update& update, PlayerStatus status) { return update.status == status; }

TEST_F(PlayerActorTest, AutoplayWaitsForEveryMediaThenPlaysAndPlaysAgainFromTheStart) {
    const MediaStatus ready{MediaStatus::Ready{}};
    create(project_with(
        "p", {media("m1", ready, fixtures_.video.string(), 1.0), media("a1", MediaStatus{MediaStatus::Recording{}})}));
    register_session("p", "s", {player_media("m1"), player_media("a1", 0.25, quorel_store::MediaKind::Audio)}, true);
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).size() == 1; }));
    const std::string args = player_services(::getpid()).begin()->second;
    EXPECT_NE(args.find(" service --service player --ipc "), std::string::npos) << args;
    EXPECT_EQ(args.find("--enable-gpu"), std::string::npos) << args;

    // m1 is announced without an offset: the service's duration is all of it.
    auto loading = wait_for_update([](const Update& u) { return u.duration == 1.0; });
    ASSERT_TRUE(loading) << commands_.received().size();
    EXPECT_EQ(loading->project_id, "p");
    // A report in between is the marker that nothing played while a1 was pending.
    report(PlayerStatus::Paused, 0.125, 1.0);
    ASSERT_TRUE(wait_for_update([](const Update& u) { return u.time == 0.125; }));
    for (const auto& update : updates()) {
        EXPECT_FALSE(is(update, PlayerStatus::Playing));
    }

    const std::size_t before_ready = updates().size();
    auto apply = [&](quorel_store::CommandKind kind) {
        quorel_store::GenericCommand command;
        command.kind = std::move(kind);
        command.scope = quorel_store::Scope{quorel_store::MediaScope{"p", "a1"}};
        ASSERT_TRUE(runtime_.block_on(store_->apply_command(std::move(command))).has_value());
    };
    using Kind = quorel_store::CommandKind;
    apply(Kind{Kind::MediaLocationUpdate{fixtures_.audio.string()}});
    apply(Kind{Kind::MediaDurationUpdate{1.0}});
    apply(Kind{Kind::MediaStatusUpdate{ready}});
    ASSERT_TRUE(wait_for_update([](const Update& u) { return is(u, PlayerStatus::Playing); }, before_ready));
    ASSERT_TRUE(wait_for_update([](const Update& u) { return is(u, PlayerStatus::End); }, before_ready));
    const auto frames = frame_channels();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "m1 320x240");
    // Once playing, the service reports every status change; played once,
    // it went from its start to its end without a second start.
    std::vector<PlayerStatus> changes;
    for (const auto& update : updates()) {
        if (changes.empty() || changes.back() != update.status) {
            changes.push_back(update.status);
        }
    }
    EXPECT_EQ(std::count(changes.begin(), changes.end(), PlayerStatus::Playing), 1);

    // At the end, a play starts from the start again.
    const std::size_t at_end = updates().size();
    runtime_.block_on([&]() -> boost::asio::awaitable<void> {
        auto played = co_await actor_->play("s");
        EXPECT_TRUE(played.has_value());
    }());
    EXPECT_TRUE(wait_for_update([](const Update& u) { return is(u, PlayerStatus::Playing) && u.time < 0.5; }, at_end));
}

TEST_F(PlayerActorTest, OneSessionAtATimeAndRequestsForOthersChangeNothing) {
    register_session("p", "s1", {player_media("m1")}, false);
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).size() == 1; }));
    const pid_t first = player_services(::getpid()).begin()->first;

    // The same id again starts nothing, whatever it registers; the report
    // after it marks that it was handled.
    register_session("p", "s1", {player_media("m2")}, true);
    report(PlayerStatus::Paused, 1.5, 2.0);
    ASSERT_TRUE(wait_for_update([](const Update& u) { return u.time == 1.5; }));
    EXPECT_EQ(player_services(::getpid()).size(), 1u);

    // Another id: a new service, the old one ends; a report, even one the
    // old service sent, goes to the new session.
    register_session("q", "s2", {player_media("m1")}, false);
    ASSERT_TRUE(eventually([&] {
        auto services = player_services(::getpid());
        return services.size() == 1 && !services.contains(first);
    }));
    report(PlayerStatus::End, 2.5, 3.0);
    auto replaced = wait_for_update([](const Update& u) { return u.time == 2.5; });
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->project_id, "q");
    EXPECT_TRUE(is(*replaced, PlayerStatus::End));

    (void)logged(quorel_log::Level::Warn);
    offer(player::request::Seek{"s1", 1.0});
    offer(player::request::Play{"s1"});
    offer(player::request::Pause{"s1"});
    offer(player::request::Unregister{"s1"});
    report(PlayerStatus::Paused, 3.5, 3.0);
    ASSERT_TRUE(wait_for_update([](const Update& u) { return u.time == 3.5; }));
    EXPECT_EQ(
        logged(quorel_log::Level::Warn),
        (std::vector<std::string>{"Attempted to seek session s1 from player actor, but session is different",
                                  "Attempted to play session s1 from player actor, but session is different",
                                  "Attempted to pause session s1 from player actor, but session is different",
                                  "Attempted to unregister session s1 from player actor, but it is not registered"}));
    EXPECT_EQ(player_services(::getpid()).size(), 1u);

    // Unregistered, no session is left: requests and reports are dropped
    // silently; a frame is still opened (its buffer is gone here), then dropped.
    offer(player::request::Unregister{"s2"});
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).empty(); }));
    offer(player::request::Seek{"s2", 1.0});
    offer(player::request::Play{"s2"});
    offer(player::request::Unregister{"s2"});
    report(PlayerStatus::Paused, 4.5, 3.0);
    auto packet = quorel_store::from_json_text<quorel_store::PlayerServiceMessage>(
        R"({"VideoPacket":{"media_id":"m1","packet":{"width":2,"height":2,"time":{"value":0,"timescale":1},)"
        R"("data":{"Shared":{"format":"BGRA","shared_ref":{"scope":"player-nobody","size":16,"index":0,"version":1},)"
        R"("planes":[{"offset":0,"size":16,"bytes_per_row":8}]}}}}})");
    ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
    offer(player::request::ServiceMessage{std::make_shared<quorel_store::PlayerServiceMessage>(*packet)});
    std::vector<std::string> warnings;
    ASSERT_TRUE(eventually([&] {
        for (auto& line : logged(quorel_log::Level::Warn)) {
            warnings.push_back(std::move(line));
        }
        return !warnings.empty();
    }));
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "Failed to deserialize video packet from player actor: Shared buffer not found"});
    EXPECT_FALSE(wait_for_update([](const Update& u) { return u.time == 4.5; }, 0, 0ms));
    EXPECT_TRUE(frame_channels().empty());
}

TEST_F(PlayerActorTest, AFailedStartKeepsTheRunningSession) {
    register_session("p", "s1", {player_media("m1")}, false);
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).size() == 1; }));
    const pid_t first = player_services(::getpid()).begin()->first;
    fs::remove(executable_);
    (void)logged(quorel_log::Level::Error);
    register_session("q", "s2", {player_media("m1")}, false);
    std::vector<std::string> errors;
    ASSERT_TRUE(eventually([&] {
        for (auto& line : logged(quorel_log::Level::Error)) {
            errors.push_back(std::move(line));
        }
        return !errors.empty();
    }));
    EXPECT_EQ(errors.front().rfind("Failed to handle player actor request: ", 0), 0u) << errors.front();
    report(PlayerStatus::Paused, 0.75, 1.0);
    auto kept = wait_for_update([](const Update& u) { return u.time == 0.75; });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->project_id, "p");
    EXPECT_TRUE(player_services(::getpid()).contains(first));
    // Still the registered one: its id starts nothing.
    fs::create_symlink(quorel::testing::quorel_binary(), executable_);
    register_session("p", "s1", {}, false);
    report(PlayerStatus::Paused, 0.875, 1.0);
    ASSERT_TRUE(wait_for_update([](const Update& u) { return u.time == 0.875; }));
    EXPECT_EQ(player_services(::getpid()).size(), 1u);
}

// No medias: nothing ever becomes ready, so the ticker keeps asking and
// autoplay never plays. A closed project: the checks find nothing, quietly,
// until it is open again.
TEST_F(PlayerActorTest, ChecksGoOnQuietlyUntilEveryMediaIsReady) {
    register_session("p", "empty", {}, true);
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).size() == 1; }));
    const std::size_t asked = actor_->requests().sent_count();
    ASSERT_TRUE(eventually([&] { return actor_->requests().sent_count() >= asked + 5; }));
    report(PlayerStatus::Paused, 0.5, 0.0);
    ASSERT_TRUE(wait_for_update([](const Update& u) { return u.time == 0.5; }));
    for (const auto& update : updates()) {
        EXPECT_FALSE(is(update, PlayerStatus::Playing));
    }

    (void)quorel_log::testing::captured_log().take();
    register_session("p", "later", {player_media("m1")}, false);
    ASSERT_TRUE(eventually([&] { return actor_->requests().sent_count() >= asked + 15; }));
    const MediaStatus ready{MediaStatus::Ready{}};
    create(project_with("p", {media("m1", ready, fixtures_.video.string(), 1.0)}));
    auto announced = wait_for_update([](const Update& u) { return u.duration == 1.0; });
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->project_id, "p");
    EXPECT_TRUE(logged(quorel_log::Level::Warn).empty());
    EXPECT_TRUE(logged(quorel_log::Level::Error).empty());
}

// The actor is the only reader of its channel: when that is full as the last
// media is announced, autoplay does not wait for room there but plays at once.
TEST_F(PlayerActorTest, AutoplayWithAFullChannelPlaysAtOnce) {
    const MediaStatus ready{MediaStatus::Ready{}};
    create(project_with("p", {media("m1", ready, fixtures_.video.string(), 1.0)}));
    // The first check waits for the store; the channel fills behind it.
    auto held = store_->view()->try_write();
    ASSERT_TRUE(held.has_value());
    const std::size_t before = actor_->requests().sent_count();
    register_session("p", "s", {player_media("m1")}, true);
    // Full, with the registration and one check handed to the actor.
    ASSERT_TRUE(eventually([&] {
        while (actor_->requests().try_send(player::request::MediasReadyCheck{})) {
        }
        return actor_->requests().sent_count() - before >= player::kRequestCapacity + 2;
    }));
    held.reset();
    ASSERT_TRUE(wait_for_update([](const Update& u) { return is(u, PlayerStatus::Playing); }));
}

// A service that fails at every start (a program that exits 1) is started
// again after 1, 2, 4, 8 and 16 s; the fifth crash in a row tells the user
// once.
TEST_F(PlayerActorTest, AServiceThatKeepsCrashingIsStartedAgainAfterTheBackOff) {
    fs::remove(executable_);
    std::ofstream(executable_) << "#!/bin/sh\nexit 1\n";
    fs::permissions(executable_, fs::perms::owner_all);
    register_session("p", "s", {player_media("m1")}, false);
    std::vector<std::string> infos;
    for (const int delay : {1000, 2000, 4000, 8000, 16000}) {
        const std::string crashed =
            "Detected that player service has crashed, restarting in " + std::to_string(delay) + " ms...";
        ASSERT_TRUE(eventually([&] {
            for (auto& line : quorel_log::testing::captured_log().take()) {
                infos.push_back(std::string(line.target) + " " + line.message);
            }
            return std::find(infos.begin(), infos.end(), std::string(kTarget) + " " + crashed) != infos.end();
        })) << crashed << "\n" << testing::PrintToString(infos);
    }
    const auto told = [&] {
        std::size_t count = 0;
        for (const auto& text : commands_.received()) {
            count += text.find(R"("title":"The media player keeps stopping")") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return told() > 0; }));
    EXPECT_EQ(std::count(infos.begin(), infos.end(), std::string(kTarget) + " Restarting player session..."), 4);
    EXPECT_EQ(told(), 1u);
}

TEST_F(PlayerActorTest, TheShutdownEndsTheSessionsService) {
    register_session("p", "s", {player_media("m1")}, false);
    ASSERT_TRUE(eventually([&] { return player_services(::getpid()).size() == 1; }));
    stop();
    EXPECT_TRUE(eventually([&] { return player_services(::getpid()).empty(); }));
    // Gone, the actor takes no request any longer.
    runtime_.block_on([&]() -> boost::asio::awaitable<void> {
        auto played = co_await actor_->play("s");
        EXPECT_FALSE(played.has_value());
    }());
}

// The real actor in quorel-actor-sim, its services the tool's own player
// processes, as the issue's requests drive it.
class PlayerActorSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sound_.error(), "");
        ASSERT_TRUE(fixtures_.ok);
    }

    // Feeds `wait` lines, so that the actors' commands print, until `text`
    // is in the output after `from` (standard error with `in_err`).
    bool pump_until(const std::string& text, std::size_t from = 0, bool in_err = false) {
        return quorel::testing::apply_until(
            sim_,
            [&] {
                const std::string& seen = in_err ? sim_.err() : sim_.out();
                return seen.find(text, std::min(from, seen.size())) != std::string::npos;
            },
            60s);
    }

    void send(const std::string& line) { sim_.write_input(line + "\n"); }

    std::map<pid_t, std::string> services() const { return player_services(sim_.pid()); }

    quorel_sound_test::SoundServer sound_;
    quorel::testing::TempDir home_;
    Fixtures fixtures_{home_.path()};
    quorel::testing::LiveProcess sim_{
        std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, service_env(home_.path(), sound_.address())};
};

std::string command_line(quorel_store::CommandKind kind, quorel_store::Scope scope) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    return quorel_store::to_json_text(command);
}

TEST_F(PlayerActorSim, AServicePerSessionFollowsTheRequestsUntilItIsKilled) {
    using Kind = quorel_store::CommandKind;
    const MediaStatus ready{MediaStatus::Ready{}};
    auto video = media("m1", ready, fixtures_.video.string(), 1.0);
    video.kind = quorel_store::MediaKind::Video;
    auto audio = media("m2", MediaStatus{MediaStatus::Recording{}});
    audio.kind = quorel_store::MediaKind::Audio;
    send(command_line(Kind{Kind::ProjectCreate{project_with("p1", {video, audio})}}, {}));
    const std::string medias =
        R"([{"id":"m1","kind":{"kind":"Video"},"start_offset":null},{"id":"m2","kind":{"kind":"Audio"},"start_offset":null}])";
    send(R"({"op":"player_register","project_id":"p1","session_id":"s1","autoplay":true,"medias":)" + medias + "}");
    ASSERT_TRUE(sim_.wait_for_output("reply null\n", 60s)) << sim_.out() << sim_.err();
    ASSERT_TRUE(eventually([&] { return services().size() == 1; })) << sim_.err();
    const auto [first, args] = *services().begin();
    EXPECT_NE(args.find(" service --service player --ipc "), std::string::npos) << args;
    EXPECT_EQ(args.find("--enable-gpu"), std::string::npos) << args;

    // m1 is announced: the service's report comes back under the project's scope.
    ASSERT_TRUE(pump_until(R"("scope":{"kind":"Project","project_id":"p1"})")) << sim_.out() << sim_.err();
    // Whole lines only: the last may still be on its way.
    for (const auto& line : quorel::testing::lines_of(sim_.out().substr(0, sim_.out().rfind('\n')))) {
        if (line.find("player.update") != std::string::npos) {
            EXPECT_NE(line.find(R"("scope":{"kind":"Project","project_id":"p1"})"), std::string::npos) << line;
        }
    }
    // Requests for another session change nothing; the last warning marks
    // that no play started while m2 was pending.
    for (const char* op : {"player_seek", "player_play", "player_pause", "player_unregister"}) {
        send(std::string(R"({"op":")") + op + R"(","session_id":"other","time":1.0})");
    }
    for (const char* warning : {"Attempted to seek session other from player actor, but session is different",
                                "Attempted to play session other from player actor, but session is different",
                                "Attempted to pause session other from player actor, but session is different",
                                "Attempted to unregister session other from player actor, but it is not registered"}) {
        EXPECT_TRUE(pump_until(warning, 0, true)) << warning << sim_.err();
    }
    EXPECT_EQ(sim_.out().find("Playing"), std::string::npos) << sim_.out();

    // m2 becomes ready: autoplay plays, and m1's frames are shown.
    const quorel_store::Scope m2{quorel_store::MediaScope{"p1", "m2"}};
    send(command_line(Kind{Kind::MediaLocationUpdate{fixtures_.audio.string()}}, m2));
    send(command_line(Kind{Kind::MediaDurationUpdate{1.0}}, m2));
    send(command_line(Kind{Kind::MediaStatusUpdate{ready}}, m2));
    ASSERT_TRUE(pump_until("Playing")) << sim_.out() << sim_.err();
    ASSERT_TRUE(pump_until("window-actor PushFrames m1 320x240\n")) << sim_.out();

    // The same id again starts nothing (the warning after it marks it done);
    // another id starts a service of its own and ends the first.
    send(R"({"op":"player_register","project_id":"p1","session_id":"s1","autoplay":false,"medias":[]})");
    const std::size_t marked = sim_.err().size();
    send(R"({"op":"player_pause","session_id":"other"})");
    ASSERT_TRUE(pump_until("Attempted to pause session other", marked, true)) << sim_.err();
    EXPECT_EQ(services().size(), 1u);
    EXPECT_TRUE(services().contains(first));
    const std::size_t registered = sim_.out().size();
    send(R"({"op":"player_register","project_id":"p1","session_id":"s2","autoplay":false,"medias":)" + medias + "}");
    ASSERT_TRUE(eventually([&] {
        auto now = services();
        return now.size() == 1 && !now.contains(first);
    })) << sim_.err();
    const pid_t second = services().begin()->first;

    // Killed, the service is started again after the back-off's first pause
    // for the same session, whose medias it is told of again, at the time it
    // was at; the replaced service's end was asked for and is no crash.
    // Sought once its medias are announced: a seek before it has nothing to seek.
    ASSERT_TRUE(pump_until(R"("duration":1.0,"kind":"player.update")", registered)) << sim_.out();
    const std::size_t sought = sim_.out().size();
    send(R"({"op":"player_seek","session_id":"s2","time":0.5})");
    ASSERT_TRUE(pump_until(R"("time":0.5)", sought)) << sim_.out() << sim_.err();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    const std::string crashed = "Detected that player service has crashed, restarting in 1000 ms...";
    ASSERT_TRUE(pump_until(crashed, 0, true)) << sim_.err();
    ASSERT_TRUE(pump_until("Restarting player session...", 0, true)) << sim_.err();
    const std::size_t restarted = sim_.out().size();
    ASSERT_TRUE(eventually([&] {
        auto now = services();
        return now.size() == 1 && !now.contains(second);
    })) << sim_.err();
    // The old service was at 0.5 since before its end: a report at 0 is the
    // new one's, and its seek comes after it.
    const std::string at_start = R"("time":0.0},"scope")";
    ASSERT_TRUE(pump_until(at_start, restarted)) << sim_.out();
    ASSERT_TRUE(pump_until(R"("time":0.5},"scope")", sim_.out().find(at_start, restarted))) << sim_.out();
    send(R"({"op":"player_play","session_id":"s2"})");
    ASSERT_TRUE(pump_until(R"("status":{"kind":"Playing"})", restarted)) << sim_.out() << sim_.err();
    EXPECT_EQ(quorel::testing::count_of(sim_.err(), "Detected that player service has crashed"), 1u) << sim_.err();

    // Unregistered, the session's service ends for good.
    const pid_t third = services().begin()->first;
    send(R"({"op":"player_unregister","session_id":"s2"})");
    ASSERT_TRUE(eventually([&] { return !services().contains(third); })) << sim_.err();

    // A session still running when the tool ends: its service ends too.
    send(R"({"op":"player_register","project_id":"p1","session_id":"s3","autoplay":false,"medias":[]})");
    ASSERT_TRUE(eventually([&] { return services().size() == 1; })) << sim_.err();
    const pid_t last = services().begin()->first;
    sim_.close_input();
    EXPECT_EQ(sim_.wait(60s), 0) << sim_.err();
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(last) + "/stat");
        std::string pid, comm, state;
        return !(stat >> pid >> comm >> state) || state == "Z";
    }));
}

}  // namespace
