/*
 * Writes a selection as a JSON object with a single member named after its kind, whose value is an
 * object holding that kind's data, empty for a screen or a window.
 */
#include "quorel_screen_picker/pick.hpp"

namespace quorel_screen_picker {
namespace {

// Visitor with one overload per kind, so `std::visit` picks the layout.
struct SelectionWriter {
    quorel_json::Writer& w;

    void operator()(const Screen&) const { unit("Screen"); }
    void operator()(const Window&) const { unit("Window"); }
    void operator()(const Region& r) const {
        w.begin_object(1);
        w.key("Region");
        // The count covers `display_id` and the twelve integers below; a member added or removed
        // must change it too.
        w.begin_object(13);
        w.key("display_id");
        w.string(r.display_id);
        // The 64-bit parameter takes negative positions and the full range of unsigned 32-bit
        // sizes without loss.
        const auto member = [this](std::string_view name, std::int64_t value) {
            w.key(name);
            w.integer(value);
        };
        member("logical_x", r.logical_x);
        member("logical_y", r.logical_y);
        member("logical_width", r.logical_width);
        member("logical_height", r.logical_height);
        member("logical_absolute_x", r.logical_absolute_x);
        member("logical_absolute_y", r.logical_absolute_y);
        member("physical_x", r.physical_x);
        member("physical_y", r.physical_y);
        member("physical_width", r.physical_width);
        member("physical_height", r.physical_height);
        member("physical_absolute_x", r.physical_absolute_x);
        member("physical_absolute_y", r.physical_absolute_y);
        w.end_object();
        w.end_object();
    }

    // For "Screen" this gives {"Screen":{}}.
    void unit(std::string_view name) const {
        w.begin_object(1);
        w.key(name);
        w.begin_object(0);
        w.end_object();
        w.end_object();
    }
};

}  // namespace

void write_selection(quorel_json::Writer& writer, const ScreenPickerSelection& selection) {
    std::visit(SelectionWriter{writer}, selection);
}

}  // namespace quorel_screen_picker
