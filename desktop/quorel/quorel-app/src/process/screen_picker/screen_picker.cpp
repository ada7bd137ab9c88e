/*
 * Runs one pick, prints its result as JSON and ends the process with a status that reflects the
 * outcome.
 */
#include "process/screen_picker/screen_picker.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorel/process/exit.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_screen_picker/pick.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace quorel::process::screen_picker {

namespace picker = quorel_screen_picker;

void run(std::string_view mode) {
    const auto picker_mode = picker::mode_named(mode);
    if (!picker_mode) {
        quorel_panic::panic("Invalid mode: {}", mode);
    }

    const quorel_store::ScreenPickerResult result = picker::pick(*picker_mode);
    std::string line = quorel_store::to_json_text(result);
    // A result that holds a plain string exits with 1, all others with 0. The line is printed in
    // both cases, so the status is what separates them without parsing.
    const int status = result.holds<std::string>() ? 1 : 0;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    process::exit_now(status);
}

}  // namespace quorel::process::screen_picker
