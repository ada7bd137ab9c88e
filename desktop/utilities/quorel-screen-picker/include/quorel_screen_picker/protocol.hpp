#pragma once

// What passes between the picker host and the page in each picker window: the
// bridge script, the host's state with each page event's effect, and the
// selection built from a confirmed region.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorel_store/model_screen_picker.hpp"

namespace quorel_screen_picker {

// The picker page: one self-contained HTML document.
std::string_view page_html();

// The script injected into every page before its own scripts, with every
// "###WINDOW_ID###" replaced by `window_id` and every "###UNIT_MODE###" by
// `unit_mode`.
std::string bridge_script(std::int32_t window_id, std::string_view unit_mode);

// One page message text read as an event, or the reader's error text.
std::expected<quorel_store::ScreenPickerUIEvent, std::string> read_event(std::string_view text);

// What a page event asks of the picker's event loop.
struct LoopCancel {};
struct LoopConfirmRegion {};
struct LoopError {
    std::string text;
};
using LoopEvent = std::variant<LoopCancel, LoopConfirmRegion, LoopError>;

// The host's authoritative state, which the pages only mirror.
class PickerState {
public:
    explicit PickerState(quorel_store::ScreenPickerMode mode);

    // Adds a display in registration order; its page learns of it at the next push.
    void register_window(quorel_store::ScreenPickerStateWindow window);

    // The event's effect on the state, and the loop event it posts, if any.
    std::optional<LoopEvent> apply(const quorel_store::ScreenPickerUIEvent& event);

    // What every page is sent after each change (`quorel_store::picker_state_script`).
    const quorel_store::ScreenPickerState& state() const { return state_; }

private:
    quorel_store::ScreenPickerState state_;
};

// The region of a display as the picker's result: `scale` is the display's
// physical pixels per logical pixel.
quorel_store::ScreenPickerSelection::Region region_selection(const quorel_store::ScreenPickerStateRegion& region,
                                                             const quorel_store::ScreenPickerStateWindow& window,
                                                             double scale);

// How a confirmed region ends the picker: no region yet (no selection), a
// selection, or a region on a display the picker does not know (it keeps
// running; the text is what the host logs).
struct NoRegion {};
struct UnknownWindow {
    std::string message;
};
using ConfirmOutcome = std::variant<NoRegion, quorel_store::ScreenPickerSelection, UnknownWindow>;

// `scale_of` gives the current scale factor of the window with the region's id.
ConfirmOutcome confirm(const quorel_store::ScreenPickerState& state,
                       const std::function<double(std::int32_t window_id)>& scale_of);

}  // namespace quorel_screen_picker
