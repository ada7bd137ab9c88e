// The picker's host over its loop and its pages' state: the windows are pages
// that record what they are sent, the loop is the real one (GLib's, which
// needs no display). The windows themselves are driven in
// picker_window_test.py.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel_log_testing/capture.hpp"
#include "quorel_screen_picker/picker.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"

namespace {

namespace picker = quorel_screen_picker::picker;
namespace store = quorel_store;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Shared between the test and its page, so the scripts can still be read after the window and its
// page are gone.
struct PageRecord {
    std::vector<std::string> scripts;
    // While set, the page refuses scripts with this text and records none.
    std::optional<std::string> failure;
    double scale = 1.0;
};

// Stands in for a webview: evaluating a script just stores it, so a test can count pushes and
// compare their text.
class RecordingPage final : public picker::PickerPage {
public:
    explicit RecordingPage(std::shared_ptr<PageRecord> record) : record_(std::move(record)) {}
    std::expected<void, std::string> evaluate(std::string script) override {
        if (record_->failure) {
            return std::unexpected(*record_->failure);
        }
        record_->scripts.push_back(std::move(script));
        return {};
    }
    double scale_factor() const override { return record_->scale; }

private:
    std::shared_ptr<PageRecord> record_;
};

// Takes the captured lines out of the log, so a second call sees only what was logged in between.
// Lines below error level are dropped with them.
std::vector<std::string> error_lines() {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Error) {
            EXPECT_EQ(line.target, picker::kTarget);
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

// The argument starts with the quoted kind and may go on with members: "Error","error":"late"
// becomes {"kind":"Error","error":"late"}.
std::string page_message(const std::string& kind_and_members) { return "{\"kind\":" + kind_and_members + "}"; }

std::string region_message(std::int32_t window_id, std::int32_t x, std::int32_t y, std::uint32_t width,
                           std::uint32_t height) {
    return "{\"kind\":\"UpdateRegion\",\"region\":{\"window_id\":" + std::to_string(window_id) +
           ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(width) +
           ",\"height\":" + std::to_string(height) + "}}";
}

// Two displays side by side, the second at x 1920 with scale 1.5, as the set-up
// leaves them: registered, each push recorded.
class PickerHost : public ::testing::Test {
protected:
    explicit PickerHost(store::ScreenPickerMode mode = store::ScreenPickerMode::Region)
        : context_(std::make_shared<picker::ScreenPickerContext>(loop_.proxy(), mode)) {
        // Discards lines captured before this test, which would otherwise count as its own.
        quorel_log::testing::captured_log().take();
        records_[1]->scale = 1.5;
        const char* names[] = {"DP-1", "DP-2"};
        for (std::int32_t id = 0; id < 2; ++id) {
            windows_.push_back(std::make_shared<picker::ScreenPickerWindow>(picker::ScreenPickerWindow{
                .display_id = names[id],
                .page = std::make_unique<RecordingPage>(records_[id]),
                .context = context_,
                .id = id,
                .x = 1920 * id,
                .y = 0,
                .width = 1920,
                .height = 1080,
            }));
        }
        // Leaves two scripts recorded for the first page and one for the second; the tests below
        // count from there.
        for (const auto& window : windows_) {
            EXPECT_TRUE(picker::register_window(*context_, window).has_value());
        }
    }

    // Runs the loop until the handler exits it; `after` is called after each
    // handled event with the flow the picker chose.
    store::ScreenPickerResult run_loop(
        const std::function<void(const picker::Event&, picker::ControlFlow)>& after = nullptr) {
        // Messages sent before this call have their events waiting in the queue. The loop can run
        // only once per test, as it has ended afterwards.
        picker::Outcome outcome;
        loop_.run([&](const picker::Event& event, picker::ControlFlow& flow) {
            picker::handle_loop_event(event, flow, windows_, *context_, outcome);
            if (after) {
                after(event, flow);
            }
        });
        return picker::result_of(std::move(outcome));
    }

    void ipc(const std::string& message) { picker::handle_ipc(*context_, message); }

    // Declared before the context, whose constructor takes a proxy from it.
    picker::EventLoop loop_;
    std::shared_ptr<picker::ScreenPickerContext> context_;
    // Indexed by window id; the second display's scale of 1.5 makes logical and physical values
    // differ.
    std::shared_ptr<PageRecord> records_[2] = {std::make_shared<PageRecord>(), std::make_shared<PageRecord>()};
    picker::Windows windows_;
};

// Comparing the JSON text checks the kind of result and all its members at once.
std::string result_text(const store::ScreenPickerResult& result) { return store::to_json_text(result); }

TEST_F(PickerHost, EachRegistrationPushesTheStateToTheWindowsRegisteredSoFar) {
    ASSERT_EQ(records_[0]->scripts.size(), 2U);
    ASSERT_EQ(records_[1]->scripts.size(), 1U);
    EXPECT_THAT(records_[0]->scripts[0], HasSubstr("DP-1"));
    EXPECT_THAT(records_[0]->scripts[0], Not(HasSubstr("DP-2")));
    // The second registration pushed one script to both pages, so the first page's later script
    // equals the second page's only one.
    EXPECT_EQ(records_[0]->scripts[1], records_[1]->scripts[0]);
    EXPECT_EQ(records_[1]->scripts[0], store::picker_state_script(context_->state.state()));
    EXPECT_EQ(context_->state.state().windows.size(), 2U);
}

// The push that follows Cancel reaches every page: the loop exits only when
// it handles the posted event.
TEST_F(PickerHost, CancelPushesTheStateThenEndsTheLoopWithNoSelection) {
    ipc(page_message("\"Cancel\""));
    // One more than the set-up left, recorded before the loop has even started.
    EXPECT_EQ(records_[0]->scripts.size(), 3U);
    EXPECT_EQ(records_[1]->scripts.size(), 2U);
    EXPECT_EQ(result_text(run_loop()), "\"Canceled\"");
    EXPECT_THAT(error_lines(), IsEmpty());
}

// No region is stored, so the confirm exits without a selection and reads as canceled.
TEST_F(PickerHost, ConfirmBeforeAnyRegionEndsWithNoSelection) {
    ipc(page_message("\"Confirm\""));
    EXPECT_EQ(result_text(run_loop()), "\"Canceled\"");
}

TEST_F(PickerHost, ARegionOnAnUnknownWindowKeepsThePickerOpenUntilAValidConfirm) {
    // The windows have ids 0 and 1. The state accepts the region for 7 all the same, and only the
    // confirm notices.
    ipc(region_message(7, 100, 100, 200, 200));
    ipc(page_message("\"Confirm\""));
    int handled = 0;
    const auto result = run_loop([&](const picker::Event&, picker::ControlFlow flow) {
        if (++handled == 1) {
            // Still running: the user corrects the region and confirms again.
            EXPECT_EQ(flow, picker::ControlFlow::Wait);
            EXPECT_THAT(error_lines(), ElementsAre("Unable to find matching window for 7"));
            // Sent from inside the handler's call: the update posts no event and the confirm joins
            // the queue being emptied, so exactly two events are handled.
            ipc(region_message(1, 2020, 50, 200, 100));
            ipc(page_message("\"Confirm\""));
        }
    });
    EXPECT_EQ(handled, 2);
    // The display starts at x 1920, so 2020 is 100 within it. Scaled by 1.5, that is 150, the size
    // 200x100 becomes 300x150, and the absolute 2020 becomes 3030.
    EXPECT_EQ(result_text(result),
              "{\"Success\":{\"Region\":{\"display_id\":\"DP-2\",\"logical_x\":100,\"logical_y\":50,"
              "\"logical_width\":200,\"logical_height\":100,\"logical_absolute_x\":2020,\"logical_absolute_y\":50,"
              "\"physical_x\":150,\"physical_y\":75,\"physical_width\":300,\"physical_height\":150,"
              "\"physical_absolute_x\":3030,\"physical_absolute_y\":75}}}");
    EXPECT_THAT(error_lines(), IsEmpty());
}

// A page error handled after the selection was stored, before the loop
// stopped, is what picking answers.
TEST_F(PickerHost, APageErrorWinsOverAStoredSelection) {
    // Both events are queued before the loop starts, so the error is handled in the same pass,
    // after the confirm has already asked to exit.
    ipc(region_message(0, 10, 20, 300, 200));
    ipc(page_message("\"Confirm\""));
    ipc(page_message("\"Error\",\"error\":\"TypeError: region is null\""));
    std::vector<picker::ControlFlow> flows;
    const auto result = run_loop([&](const picker::Event&, picker::ControlFlow flow) { flows.push_back(flow); });
    EXPECT_THAT(flows, ElementsAre(picker::ControlFlow::Exit, picker::ControlFlow::Exit));
    EXPECT_EQ(result_text(result), "{\"Error\":\"UI Error: TypeError: region is null\"}");
}

// The page's text comes back behind the "UI Error: " prefix.
TEST_F(PickerHost, APageErrorEndsThePickerWithAnUiError) {
    ipc(page_message("\"Error\",\"error\":\"render failed\""));
    EXPECT_EQ(result_text(run_loop()), "{\"Error\":\"UI Error: render failed\"}");
}

// Calls the handler directly, since a real run would end at the first event and leave the second
// kind untried. A region is set but not confirmed, so the result must still be canceled.
TEST_F(PickerHost, ClosingOrDestroyingAnyWindowEndsThePicker) {
    for (const auto kind : {picker::WindowEventKind::CloseRequested, picker::WindowEventKind::Destroyed}) {
        picker::ControlFlow flow = picker::ControlFlow::Wait;
        picker::Outcome outcome;
        ipc(region_message(0, 10, 20, 300, 200));
        picker::handle_loop_event(picker::WindowEvent{1, kind}, flow, windows_, *context_, outcome);
        EXPECT_EQ(flow, picker::ControlFlow::Exit);
        EXPECT_EQ(result_text(picker::result_of(outcome)), "\"Canceled\"");
    }
}

TEST_F(PickerHost, ARejectedMessageChangesNothingAndIsLogged) {
    // Kinds are matched by case, so "cancel" is not a known one.
    ipc(page_message("\"cancel\""));
    // Replacing zero characters inserts the x in front, so the text is no longer JSON.
    ipc(region_message(0, 10, 20, 300, 200).replace(0, 0, "x"));
    // Still the two scripts of the set-up: a message that cannot be read causes no push.
    EXPECT_EQ(records_[0]->scripts.size(), 2U);
    const auto errors = error_lines();
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_THAT(errors[0], HasSubstr("Error parsing IPC message: "));
    EXPECT_THAT(errors[0], HasSubstr("Cancel"));
    EXPECT_THAT(errors[1], HasSubstr("Error parsing IPC message: "));
    EXPECT_FALSE(context_->state.state().current_region.has_value());
}

TEST_F(PickerHost, APushStopsAtTheFirstPageThatFailsAndTheChangeStays) {
    // The first page in push order fails, so the second must not get the new script.
    records_[0]->failure = "page gone";
    ipc(region_message(1, 1930, 5, 100, 100));
    EXPECT_THAT(error_lines(), ElementsAre("Error processing IPC message: page gone"));
    EXPECT_EQ(records_[1]->scripts.size(), 1U);
    // The state is changed before the push and is not rolled back.
    EXPECT_TRUE(context_->state.state().current_region.has_value());
}

TEST_F(PickerHost, AWindowThatIsGoneIsSkipped) {
    // Drops the last owner of the first window, so the context's weak reference to it expires.
    windows_.erase(windows_.begin());
    EXPECT_TRUE(picker::push_state(*context_).has_value());
    EXPECT_EQ(records_[1]->scripts.size(), 2U);
}

TEST_F(PickerHost, PageEventsAfterTheLoopHasEndedCannotReachIt) {
    ipc(page_message("\"Cancel\""));
    // Handles the cancel and leaves the loop ended; its result does not matter here.
    run_loop();
    const struct {
        const char* message;
        const char* error;
    } cases[] = {
        {"\"Cancel\"", "Error sending cancel event: "},
        {"\"Confirm\"", "Error sending confirm region event: "},
        {"\"Error\",\"error\":\"late\"", "Error sending error event: "},
    };
    // The three kinds that post an event have their own prefix, followed by the queue's refusal.
    for (const auto& c : cases) {
        ipc(page_message(c.message));
        EXPECT_THAT(error_lines(), ElementsAre(std::string("Error processing IPC message: ") + c.error +
                                               "Tried to wake up a closed event loop"));
    }
}

// The same two displays and pages, with the picker in window mode.
class WindowModePicker : public PickerHost {
protected:
    WindowModePicker() : PickerHost(store::ScreenPickerMode::Window) {}
};

// Only region mode selects anything.
TEST_F(WindowModePicker, ConfirmEndsThePickerWithNoSelection) {
    // The region is stored in this mode too, and in region mode the same two messages would select
    // it; here the confirm exits before looking at it.
    ipc(region_message(0, 10, 20, 300, 200));
    ipc(page_message("\"Confirm\""));
    EXPECT_EQ(result_text(run_loop()), "\"Canceled\"");
}

}  // namespace
