/*
 * Writes the PATH environment variable to standard output as a pretty JSON object with the single
 * key "Path" and a final newline. A missing value, or one that is not UTF-8, panics before
 * anything is printed.
 */
#include "process/dump_build_info/dump_build_info.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::process::dump_build_info {

void run() {
    const char* path = std::getenv("PATH");
    if (path == nullptr || !quorel_sys::is_valid_utf8(path)) {
        quorel_panic::panic("The PATH environment variable is not set or not valid Unicode");
    }
    quorel_json::JsonObject object;
    object.insert("Path", path);
    const std::string text = quorel_json::write_pretty(object) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quorel::process::dump_build_info
