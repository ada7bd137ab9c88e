// The source manager: the comparison of two listings on plain sources, and
// the manager and its refreshes on real servers of the test's own (an X
// server with windows, a PulseAudio server with a sine source).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "machine.hpp"
#include "quorel_capture/source_manager.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using namespace std::chrono_literals;
using quorel_capture::CaptureError;
using quorel_capture::linux::CaptureSource;
using quorel_capture::linux::SharedSource;
using quorel_capture::linux::SourceKind;
using quorel_capture::linux::SupportedSourceConfiguration;
using quorel_capture::linux::source::Enumerators;
using quorel_capture::linux::source::SharedSourceList;
using quorel_capture::linux::source::SourceEntry;
using quorel_capture::linux::source::SourceList;
using quorel_capture::linux::source::SourceManager;
using quorel_capture::linux::source::SourceStatus;
using quorel_capture::util::sources::compute_updates;

// Managers refresh ten times a second: the tests wait for refreshes. Set
// before any test runs, since the process reads the timings once.
[[maybe_unused]] const bool kShortRefresh = ::setenv("QUOREL_TIMINGS", "source_refresh_interval=100ms", 1) == 0;

// The least a source can be: an id and a name fixed at construction, with no configurations. It
// lets listings be compared and managers be run without any device.
class FakeSource final : public CaptureSource {
public:
    FakeSource(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    SourceKind kind() const override { return SourceKind::camera(); }
    std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }

private:
    std::string id_;
    std::string name_;
};

// Each call makes a new object, so two entries with the same id still differ by pointer. The
// identity checks below rest on that. Entries start out authorised.
SourceEntry entry(std::string id, std::string name = "", SourceStatus status = SourceStatus::Connected) {
    return SourceEntry{std::make_shared<FakeSource>(std::move(id), std::move(name)), status, true};
}

// "id:name:status" of each entry.
std::vector<std::string> described(const SourceList& list) {
    // Leaves out the authorisation and the object's identity, which the tests check separately.
    std::vector<std::string> texts;
    for (const auto& e : list) {
        texts.push_back(e.source->id() + ":" + e.source->name() +
                        (e.status == SourceStatus::Connected ? ":Connected" : ":Disconnected"));
    }
    return texts;
}

TEST(ComputeUpdates, OnlyWhatAppearedAndVanishedIsAnUpdate) {
    // Sources are matched by id. "a" and "b" are in both lists and keep their old entries, so "b"
    // is still called "B"; of the two named "e" the later one, "E2", is taken.
    const SourceList old_list = {entry("a", "A"), entry("b", "B"), entry("c", "C")};
    // "b" is renamed, "c" is gone, "d" is new, and "e" is found twice.
    const SourceList fresh = {entry("a", "A"), entry("b", "B2"), entry("d", "D"), entry("e", "E1"), entry("e", "E2")};
    const auto result = compute_updates(old_list, fresh);
    EXPECT_EQ(described(result.list),
              (std::vector<std::string>{"a:A:Connected", "b:B:Connected", "d:D:Connected", "e:E2:Connected"}));
    // What appeared comes first, in the order of the fresh list, and what vanished follows.
    EXPECT_EQ(described(result.updates),
              (std::vector<std::string>{"d:D:Connected", "e:E2:Connected", "c:C:Disconnected"}));
    // Sources that stay keep their objects; a vanished one is reported with its own.
    EXPECT_EQ(result.list[0].source, old_list[0].source);
    // The renamed source is still the old object, which is why its old name stays.
    EXPECT_EQ(result.list[1].source, old_list[1].source);
    EXPECT_EQ(result.updates[2].source, old_list[2].source);

    // The same listing against its own result must settle. If the new name of "b" or the doubled
    // "e" counted as a change, each refresh would send it again.
    const auto unchanged = compute_updates(result.list, fresh);
    EXPECT_TRUE(unchanged.updates.empty());
    EXPECT_TRUE(compute_updates({}, {}).updates.empty());
}

TEST(ComputeUpdates, AChangedAuthorisationIsAnUpdate) {
    SourceEntry old_entry = entry("a");
    // The fresh entry is authorised, so this flag is the one difference that counts between the
    // two.
    old_entry.authorized = false;
    const auto result = compute_updates({old_entry}, {entry("a")});
    ASSERT_EQ(result.updates.size(), 1u);
    EXPECT_TRUE(result.updates[0].authorized);
    // Unlike a rename, a changed authorisation puts the fresh object in the list in place of the
    // old one.
    EXPECT_NE(result.list[0].source, old_entry.source);
}

// Taking the log empties it, so a call returns the errors logged since the one before and drops
// all other lines. A caller that waits for several has to add them up.
std::vector<std::string> error_lines() {
    std::vector<std::string> lines;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.target == quorel_capture::linux::source::kTarget && line.level == quorel_log::Level::Error) {
            lines.push_back(line.message);
        }
    }
    return lines;
}

// The lambda holds its own reference to the flag, which therefore lives as long as the enumerators
// do. The flag is atomic because the test flips it while the manager's refreshes read it. The
// other two enumerators succeed with nothing found.
Enumerators fake_enumerators(std::shared_ptr<std::atomic<bool>> failing) {
    const auto none = [] { return std::expected<std::vector<SharedSource>, CaptureError>(); };
    return Enumerators{
        [failing]() -> std::expected<std::vector<SharedSource>, CaptureError> {
            if (*failing) {
                return std::unexpected(CaptureError{"Failed to enumerate audio endpoints: test"});
            }
            // A new object with the same id on each listing, which counts as the same source and
            // so causes no update.
            return std::vector<SharedSource>{std::make_shared<FakeSource>("mic", "Mic")};
        },
        none, none};
}

TEST(SourceManager, AFailingListingKeepsTheLastListAndIsLoggedEveryRefresh) {
    quorel_log::testing::captured_log().take();
    // The first listing has to succeed, or create would fail and there would be no last list to
    // keep.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto manager = SourceManager::create(fake_enumerators(failing));
    ASSERT_TRUE(manager.has_value()) << manager.error().message;
    auto updates = manager->subscribe();
    *failing = true;
    std::vector<std::string> errors;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for two errors, since one alone would not show that the failure is logged again at the
    // next refresh. The deadline turns a manager that stays silent into a failed comparison rather
    // than a hang.
    while (errors.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        for (auto& line : error_lines()) {
            errors.push_back(std::move(line));
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>(2, "Error updating sources: Failed to enumerate audio endpoints: test")));
    EXPECT_EQ(described(manager->sources()), (std::vector<std::string>{"mic:Mic:Connected"}));
    auto nothing = updates.try_recv();
    ASSERT_FALSE(nothing.has_value());
    // Empty means that the channel is open and nothing was sent: a failed listing must not report
    // "mic" as disconnected.
    EXPECT_EQ(nothing.error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

TEST(SourceManager, AFailingFirstListingFailsTheManager) {
    auto failing = std::make_shared<std::atomic<bool>>(true);
    auto manager = SourceManager::create(fake_enumerators(failing));
    ASSERT_FALSE(manager.has_value());
    // The enumerator's own message comes back as it is; the prefix "Error updating sources: "
    // belongs to the log lines of later refreshes.
    EXPECT_EQ(manager.error().message, "Failed to enumerate audio endpoints: test");
}

TEST(SourceManager, DroppingTheManagerClosesItsUpdates) {
    auto manager = SourceManager::create(fake_enumerators(std::make_shared<std::atomic<bool>>(false)));
    ASSERT_TRUE(manager.has_value());
    auto updates = manager->subscribe();
    { auto dropped = std::move(*manager); }
    // Asked once, with no wait: the channel has to be closed by the time the manager's destructor
    // returns. The receiver itself outlives the manager.
    auto closed = updates.try_recv();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, quorel_async::broadcast::TryRecvError::Kind::Closed);
}

using quorel_capture_test::Machine;

// The entry of the source named `name`, or null.
const SourceEntry* find(const SourceList& list, const std::string& name) {
    // The result points into the list passed in, so that list must outlive it and stay unchanged.
    // With several sources of one name the first is returned.
    for (const auto& e : list) {
        if (e.source->name() == name) {
            return &e;
        }
    }
    return nullptr;
}

TEST_F(Machine, ARefreshWithoutChangeSendsNothingAndKeepsItsObjects) {
    const xcb_window_t window = windows_.create({.net_wm_name = "Notes"});
    // update_sources changes this list in place and returns just the updates. Starting from an
    // empty list, the first call reports every source it found as an update.
    SharedSourceList list;
    const Enumerators enumerators = Enumerators::system();
    auto first = quorel_capture::linux::source::update_sources(list, enumerators);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_NE(find(*first, "Sine source at 440 Hz"), nullptr);
    EXPECT_NE(find(*first, "Notes"), nullptr);
    // The copy shares ownership of the sources, so the old objects stay alive and a new one cannot
    // turn up at an old address and pass the comparison below.
    const SourceList before = list.entries;
    // A retitled window keeps its entry, and its old title with it.
    windows_.set_text(window, windows_.atom("_NET_WM_NAME"), windows_.atom("UTF8_STRING"), "Notes (edited)");
    auto second = quorel_capture::linux::source::update_sources(list, enumerators);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_TRUE(second->empty()) << ::testing::PrintToString(described(*second));
    ASSERT_EQ(list.entries.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Equal pointers at equal places: neither the objects nor their order changed.
        EXPECT_EQ(list.entries[i].source, before[i].source) << i;
    }
    // Found under the old title, though the window now has another.
    EXPECT_NE(find(list.entries, "Notes"), nullptr);
}

TEST_F(Machine, VanishedSourcesAreSentOnceAsDisconnected) {
    const xcb_window_t window = windows_.create({.net_wm_name = "Closing"});
    auto manager = SourceManager::create();
    ASSERT_TRUE(manager.has_value()) << manager.error().message;
    // Subscribed before anything is removed, so that no update can be sent unseen.
    auto updates = manager->subscribe();
    // A copy of the list as it was, which keeps its sources alive after the manager has let them
    // go.
    const SourceList first = manager->sources();
    ASSERT_NE(find(first, "Sine source at 440 Hz"), nullptr);
    ASSERT_NE(find(first, "Closing"), nullptr);
    ASSERT_EQ(server_.pactl({"unload-module", "module-sine-source"}), 0);
    windows_.destroy(window);

    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The two sources may vanish in different refreshes, so updates are gathered until both are in
    // or the time is up.
    while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        auto update = updates.try_recv();
        // No update yet; the next refresh may bring one.
        if (!update) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        for (const auto& e : *update) {
            seen.push_back(e.source->name() + (e.status == SourceStatus::Connected ? ":Connected" : ":Disconnected"));
        }
    }
    // Which of the two is reported first is not fixed, so the texts are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"Closing:Disconnected", "Sine source at 440 Hz:Disconnected"}));
    const SourceList now = manager->sources();
    EXPECT_EQ(find(now, "Sine source at 440 Hz"), nullptr);
    EXPECT_EQ(find(now, "Closing"), nullptr);
    // The handle stays usable after its source has left the list.
    EXPECT_EQ(find(first, "Closing")->source->kind(), SourceKind::screen(true));
}

}  // namespace
