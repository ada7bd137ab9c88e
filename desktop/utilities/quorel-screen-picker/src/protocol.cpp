/*
 * Turns page messages into state changes and loop events, and a confirmed region into a result.
 * Updates alter the state that is later pushed to the pages; cancel, confirm and error leave it
 * alone and are handed to the loop instead. On a confirm, the stored region is matched to its
 * display by window id and then converted with that display's position and scale.
 */
#include "quorel_screen_picker/protocol.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "embedded.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace quorel_screen_picker {

namespace store = quorel_store;

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty text matches everywhere and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The fraction discarded, saturating at the type's bounds; not a number is 0.
template <typename T>
T scaled(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The bounds are checked first because converting an out-of-range double to an integer is
    // undefined. For a 32-bit signed type 3e9 becomes 2147483647, for an unsigned one -5.0 becomes
    // 0, and 100.9 becomes 100 in both.
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// Differences wrap as 32-bit arithmetic does.
std::int32_t difference(std::int32_t a, std::int32_t b) {
    // Subtracting as unsigned avoids signed overflow, which is undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

std::string bridge_script(std::int32_t window_id, std::string_view unit_mode) {
    std::string script(detail::bridge_template());
    replace_all(script, "###WINDOW_ID###", fmt::format("{}", window_id));
    replace_all(script, "###UNIT_MODE###", unit_mode);
    return script;
}

std::expected<store::ScreenPickerUIEvent, std::string> read_event(std::string_view text) {
    auto event = store::from_json_text<store::ScreenPickerUIEvent>(text);
    if (!event) {
        return std::unexpected(event.error().to_string());
    }
    return std::move(*event);
}

PickerState::PickerState(store::ScreenPickerMode mode) { state_.mode = mode; }

void PickerState::register_window(store::ScreenPickerStateWindow window) { state_.windows.push_back(std::move(window)); }

std::optional<LoopEvent> PickerState::apply(const store::ScreenPickerUIEvent& event) {
    using Event = store::ScreenPickerUIEvent;
    if (event.holds<Event::Cancel>()) {
        return LoopCancel{};
    }
    if (event.holds<Event::Confirm>()) {
        return LoopConfirmRegion{};
    }
    if (const auto* update = event.get_if<Event::UpdateRegion>()) {
        // Stored as sent, with no check that the window id is known; a wrong id shows up only at
        // confirm.
        state_.current_region = update->region;
    } else if (const auto* lock = event.get_if<Event::UpdateRegionAspectRatioLock>()) {
        state_.region_aspect_ratio_lock = lock->aspect_ratio_lock;
    } else if (const auto* error = event.get_if<Event::Error>()) {
        return LoopError{error->error};
    }
    return std::nullopt;
}

// Region positions are desktop coordinates. For a region at 2020,50 of 200x100 on a display at
// 1920,0 with scale 1.5, the logical position is 100,50, the physical one 150,75, the physical
// size 300x150 and the physical absolute position 3030,75.
store::ScreenPickerSelection::Region region_selection(const store::ScreenPickerStateRegion& region,
                                                      const store::ScreenPickerStateWindow& window, double scale) {
    store::ScreenPickerSelection::Region out;
    out.display_id = window.display_id;
    out.logical_x = difference(region.x, window.x);
    out.logical_y = difference(region.y, window.y);
    out.logical_width = region.width;
    out.logical_height = region.height;
    out.logical_absolute_x = region.x;
    out.logical_absolute_y = region.y;
    out.physical_x = scaled<std::int32_t>(out.logical_x * scale);
    out.physical_y = scaled<std::int32_t>(out.logical_y * scale);
    out.physical_width = scaled<std::uint32_t>(out.logical_width * scale);
    out.physical_height = scaled<std::uint32_t>(out.logical_height * scale);
    // The reported position is scaled as a whole, display origin included.
    out.physical_absolute_x = scaled<std::int32_t>(out.logical_absolute_x * scale);
    out.physical_absolute_y = scaled<std::int32_t>(out.logical_absolute_y * scale);
    return out;
}

ConfirmOutcome confirm(const store::ScreenPickerState& state, const std::function<double(std::int32_t)>& scale_of) {
    if (!state.current_region) {
        return NoRegion{};
    }
    const auto& region = *state.current_region;
    // The scale is asked for only once a window matches, so an unknown id does not reach
    // `scale_of`.
    for (const auto& window : state.windows) {
        if (window.id == region.window_id) {
            return store::ScreenPickerSelection{region_selection(region, window, scale_of(window.id))};
        }
    }
    return UnknownWindow{fmt::format("Unable to find matching window for {}", region.window_id)};
}

}  // namespace quorel_screen_picker
