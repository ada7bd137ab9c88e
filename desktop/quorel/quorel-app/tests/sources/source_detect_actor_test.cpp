// The source detect actor over a fake service start: each start hands the
// actor a report channel the test writes to and a token whose release shows
// that the actor let the instance go.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/source_detect/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "sources/wait_until.hpp"

namespace quorel::process::main::runtime::actors::source_detect {
namespace {

using namespace std::chrono_literals;
using quorel_store::CaptureSourceKind;
using quorel_store::CaptureSourceStatus;
using quorel_store::SourceMetadata;
using Message = quorel_store::SourceDetectServiceMessage;

constexpr auto kLimit = 30s;
// Compared for equality with a line's target, so text logged under another target is ignored.
constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::source_detect";

using quorel::testing::wait_until;

// Returns the matching messages themselves, in the order logged, so a test can look at either
// their number or their absence.
std::vector<std::string> logged(std::string_view containing) {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.target == kTarget && line.message.find(containing) != std::string::npos) {
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

// The service instances the actor started, in order.
struct FakeStarts {
    // The weak pointer watches the service without keeping it alive: it expires as soon as the
    // last owner lets go, which is how a test sees that an instance was released.
    struct Instance {
        quorel_async::mpsc::Sender<Message> reports;
        std::weak_ptr<const void> service;
    };
    // Starts append on the runtime's threads while the test thread reads the list.
    std::mutex mutex;
    std::vector<Instance> started;
    // When set, a start fails with this text and records no instance.
    std::optional<std::string> failure;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    // Returns a copy, so the caller holds no reference into the vector when a later start makes it
    // grow. The copy's weak pointer does not prolong the service's life.
    Instance at(std::size_t index) {
        std::lock_guard lock(mutex);
        return started.at(index);
    }
};

// Nothing is awaited while the lock is held, so the coroutine cannot suspend with it or resume on
// another thread to unlock it.
boost::asio::awaitable<std::expected<StartedService, std::string>> fake_start(std::shared_ptr<FakeStarts> fake) {
    std::lock_guard lock(fake->mutex);
    if (fake->failure) {
        co_return std::unexpected(*fake->failure);
    }
    auto [sender, receiver] = quorel_async::mpsc::channel<Message>(8);
    // The value is irrelevant; only the lifetime of this object is observed.
    auto service = std::make_shared<const int>(0);
    fake->started.push_back({std::move(sender), service});
    // The weak pointer was recorded above while this owner still existed. Moving the owner out
    // leaves the actor's side with the sole strong reference.
    co_return StartedService{std::move(service), std::move(receiver)};
}

// Sources are connected unless a status is given, and authorized in each case.
SourceMetadata source(std::string id, std::string name, CaptureSourceKind kind,
                      CaptureSourceStatus status = CaptureSourceStatus::Connected) {
    SourceMetadata metadata;
    metadata.id = std::move(id);
    metadata.name = std::move(name);
    metadata.kind = std::move(kind);
    metadata.status = status;
    metadata.authorized = true;
    return metadata;
}

// Windows and displays share the Screen kind; the flag alone tells them apart, and both the
// removal and the redaction rules depend on it.
const CaptureSourceKind kWindow{CaptureSourceKind::Screen{true}};
const CaptureSourceKind kDisplay{CaptureSourceKind::Screen{false}};
const CaptureSourceKind kCamera{CaptureSourceKind::Camera{}};
const CaptureSourceKind kMicrophone{CaptureSourceKind::Microphone{}};

// Unlike a fixture that spawns in its constructor, this one waits for start, so a test can choose
// whether the service start fails.
class SourceDetectActorTest : public ::testing::Test {
protected:
    void start(std::optional<std::string> failure = std::nullopt) {
        quorel_log::testing::captured_log().take();
        // Must be set before the spawn below, since the actor may call the fake start right away
        // on another thread.
        fake->failure = std::move(failure);
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(16);
        commands.emplace(std::move(receiver));
        handle.emplace(spawn(
            runtime.executor(), [fake = fake] { return fake_start(fake); }, std::move(sender)));
    }

    // Instances are numbered in the order of their starts, 0 being the first. Starts happen on the
    // runtime's threads, so the instance is awaited before its channel is used.
    void report(std::size_t instance, std::vector<SourceMetadata> sources) {
        ASSERT_TRUE(wait_until([&] { return fake->count() > instance; }));
        ASSERT_TRUE(fake->at(instance).reports.blocking_send(Message{std::move(sources)}).has_value());
    }

    // The next command's update, or none once the actor has released its
    // sender (or after the time-out).
    std::optional<quorel_store::CommandKind::SourcesUpdate> next_update() {
        auto command =
            runtime.block_on([this]() -> boost::asio::awaitable<std::optional<quorel_store::GenericCommand>> {
                auto next = co_await quorel_async::timeout(kLimit, commands->recv_op());
                co_return next ? std::move(*next) : std::nullopt;
            }());
        // Nothing received is a valid outcome that tests check for, so it is not reported as a
        // failure here.
        if (!command) {
            return std::nullopt;
        }
        EXPECT_FALSE(command->scope || command->transaction || command->source_window);
        const auto* update = command->kind.get_if<quorel_store::CommandKind::SourcesUpdate>();
        EXPECT_NE(update, nullptr);
        // A command of another kind has already failed the expectation above; returning none
        // avoids dereferencing the null pointer.
        return update ? std::optional(*update) : std::nullopt;
    }

    // Declared first and so destroyed last, after the handle and the command receiver.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("source-detect-test", 2);
    std::shared_ptr<FakeStarts> fake = std::make_shared<FakeStarts>();
    std::optional<quorel_async::mpsc::Receiver<quorel_store::GenericCommand>> commands;
    std::optional<SourceDetectActorHandle> handle;
};

TEST(SourcesUpdate, OnlyADisconnectedWindowBecomesARemoval) {
    auto camera = source("cam", "Cam", kCamera, CaptureSourceStatus::Disconnected);
    camera.supported_configurations.push_back(quorel_store::CaptureSupportedSourceConfiguration{
        quorel_store::CaptureSupportedSourceConfiguration::Camera{{1280, 720}, 29.97F}});
    // Four of the five sources are disconnected, but only w2 is also a window. It becomes the one
    // removal, and w1, d1, cam and mic stay in report order.
    const std::vector<SourceMetadata> report = {
        source("w1", "Secret mail", kWindow),
        source("w2", "Gone", kWindow, CaptureSourceStatus::Disconnected),
        source("d1", "Display 1", kDisplay, CaptureSourceStatus::Disconnected),
        camera,
        source("mic", "Sine", kMicrophone, CaptureSourceStatus::Disconnected),
    };
    const auto update = to_sources_update(report, false);
    EXPECT_EQ(update.removals, std::vector<std::string>{"w2"});
    ASSERT_EQ(update.sources.size(), 4U);
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"w1", "Secret mail"}, {"d1", "Display 1"}, {"cam", "Cam"}, {"mic", "Sine"}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(update.sources[i].id, kept[i].first);
        EXPECT_EQ(update.sources[i].name, kept[i].second) << "the command keeps every name";
    }
    EXPECT_EQ(update.sources[0].kind, (quorel_store::SourceKind{quorel_store::SourceKind::Screen{true}}));
    // A disconnected display is kept as a source and carries its status along, rather than being
    // removed.
    EXPECT_EQ(update.sources[1].status, quorel_store::SourceStatus::Disconnected);
    ASSERT_EQ(update.sources[2].supported_configurations.size(), 1U);
    // The frame rate widens from float to double. 29.97F widened is not the same number as the
    // double 29.97, so the expected value must go through the same conversion.
    EXPECT_EQ(update.sources[2].supported_configurations[0],
              (quorel_store::SupportedSourceConfiguration{
                  quorel_store::SupportedSourceConfiguration::Camera{1280, 720, static_cast<double>(29.97F)}}));
    EXPECT_EQ(update.sources[3].kind, (quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}}));
}

TEST(SourcesUpdate, TheLogRedactsOnlyAWindowsName) {
    // A window's name can reveal private content, so its log line shows Redacted in place of the
    // title. The display, which is a Screen too, keeps its name, as do the camera and the
    // microphone.
    const std::vector<std::pair<SourceMetadata, std::string>> cases = {
        {source("w1", "Secret mail", kWindow),
         "-> [Screen { is_window: true }] (name=Redacted, id=w1, status=Connected, authorized=true)"},
        {source("d1", "Display 1", kDisplay, CaptureSourceStatus::Disconnected),
         "-> [Screen { is_window: false }] (name=Display 1, id=d1, status=Disconnected, authorized=true)"},
        {source("cam", "Cam", kCamera), "-> [Camera] (name=Cam, id=cam, status=Connected, authorized=true)"},
        {source("mic", "Sine", kMicrophone), "-> [Microphone] (name=Sine, id=mic, status=Connected, authorized=true)"},
    };
    for (const auto& [metadata, line] : cases) {
        EXPECT_EQ(describe_source(metadata), line);
    }
}

TEST_F(SourceDetectActorTest, TheFirstReportOfEachStartIsMarkedComplete) {
    start();
    // An empty report must still produce an update: with the complete flag set, it says that there
    // are no sources.
    report(0, {});
    auto first = next_update();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->hard_refresh, true);
    EXPECT_TRUE(first->sources.empty());
    EXPECT_TRUE(first->removals.empty());
    EXPECT_EQ(logged("Sources updated:").size(), 1U);
    EXPECT_TRUE(logged("-> [").empty());

    report(0, {source("mic", "Sine", kMicrophone)});
    auto second = next_update();
    ASSERT_TRUE(second.has_value());
    // The second report comes from the same instance, so it is no longer marked complete.
    EXPECT_EQ(second->hard_refresh, false);
    EXPECT_EQ(second->sources.size(), 1U);

    // Two refreshes back to back: two new instances, each releasing the one
    // before it; the next report is complete again.
    ASSERT_TRUE(runtime.block_on(handle->hard_refresh()).has_value());
    ASSERT_TRUE(runtime.block_on(handle->hard_refresh()).has_value());
    // One start from the spawn and two from the refreshes. The refresh calls can return before the
    // actor has started the new instances, so the count is polled.
    ASSERT_TRUE(wait_until([this] { return fake->count() == 3; }));
    EXPECT_TRUE(wait_until([this] { return fake->at(0).service.expired() && fake->at(1).service.expired(); }));
    // The newest instance must still be held; the check would fail if the actor released its
    // current service too.
    EXPECT_FALSE(fake->at(2).service.expired());
    // Index 2 is the instance of the second refresh. Its first report is marked complete again,
    // although the actor has sent updates before.
    report(2, {});
    auto third = next_update();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->hard_refresh, true);
    // One line per refresh; the actor's initial start does not count as one.
    EXPECT_EQ(logged("Hard-refreshing source detect service").size(), 2U);
}

TEST_F(SourceDetectActorTest, AServiceThatCannotStartEndsTheActor) {
    // The first start fails with this text, which must reappear in the actor's log line.
    start("unable to spawn service process");
    ASSERT_TRUE(wait_until(
        [] { return !logged("Failed to initialize source detect actor: unable to spawn service process").empty(); }));
    // With the actor gone, a refresh has to fail at once instead of queueing for a new start.
    auto refreshed = runtime.block_on(handle->hard_refresh());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), "channel closed");
    // The failed start released the command sender without an update, so the receiver sees the
    // channel close.
    EXPECT_FALSE(next_update().has_value());
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::source_detect
