/*
 * Runs one pick and reports it to the parent through a line of JSON on stdout and the exit status.
 * The mode is checked before the picker starts, and the outcome then selects both the line and the
 * status.
 */
#include "process/screen_picker/screen_picker.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "process/exit.hpp"
#include "quorel_json/write.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_screen_picker/pick.hpp"

namespace quorel::process::screen_picker {

namespace picker = quorel_screen_picker;

void run(std::string_view mode) {
    picker::Mode picker_mode;
    if (mode == "screen") {
        picker_mode = picker::Mode::Screen;
    } else if (mode == "window") {
        picker_mode = picker::Mode::Window;
    } else if (mode == "region") {
        picker_mode = picker::Mode::Region;
    } else {
        // panic must not return here, as picker_mode is still unset.
        quorel_panic::panic("Invalid mode: {}", mode);
    }

    const picker::PickOutcome outcome = picker::pick(picker_mode);
    std::string line;
    quorel_json::TextWriter writer(line);
    int status = 0;
    if (const auto* selection = std::get_if<picker::ScreenPickerSelection>(&outcome)) {
        writer.begin_object(1);
        writer.key("Success");
        picker::write_selection(writer, *selection);
        writer.end_object();
    } else if (const auto* error = std::get_if<picker::PickError>(&outcome)) {
        writer.begin_object(1);
        writer.key("Error");
        writer.string(error->message);
        writer.end_object();
        status = 1;
    } else {
        // A cancelled pick is a bare JSON string, not an object, and keeps status 0 like a
        // success: a reader has to look at the line to tell them apart.
        writer.string("Canceled");
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    process::exit_now(status);
}

}  // namespace quorel::process::screen_picker
