/*
 * Decides where the UI is loaded from, either a folder beside the executable or the development
 * server, and builds the texts shown when the folder holds no page. The check, the message and the
 * page share one path: missing_bundled_ui yields the folder that the other two describe.
 */
#include "quorel/process/main/ui_target.hpp"

#include <system_error>
#include <variant>

#include "quorel/util/directory.hpp"

namespace quorel::process::main {

using quorel_window::window::WindowSource;

// The match is exact: "Dev" or an empty text gives nullopt.
std::optional<UiTarget> parse_ui_target(std::string_view text) {
    if (text == "bundled") {
        return UiTarget::Bundled;
    }
    if (text == "dev") {
        return UiTarget::Dev;
    }
    return std::nullopt;
}

std::expected<WindowSource, std::string> resolve_bundled(const std::filesystem::path& executable) {
    // A bare file name has no parent and fails here, while "/opt/q/app" gives
    // "/opt/q/resources/ui".
    if (!executable.has_parent_path()) {
        return std::unexpected(std::string("Failed to get parent directory"));
    }
    return WindowSource{WindowSource::Bundle{(executable.parent_path() / "resources" / "ui").string()}};
}

std::expected<WindowSource, std::string> resolve(UiTarget target) {
    if (target == UiTarget::Dev) {
        return WindowSource{WindowSource::Url{std::string(kDevUiUrl)}};
    }
    std::error_code error;
    // The link names the running binary, so the result does not depend on the working directory or
    // on how the program was started.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(error.message());
    }
    return resolve_bundled(executable);
}

std::optional<std::filesystem::path> missing_bundled_ui(UiTarget target) {
    if (target != UiTarget::Bundled) {
        return std::nullopt;
    }
    auto location = resolve(target);
    // An unresolved location also gives nullopt: a folder is returned only when it was resolved
    // and lacks the page.
    if (!location) {
        return std::nullopt;
    }
    // A successful resolve of Bundled holds a Bundle, so this get cannot throw.
    const std::filesystem::path folder = std::get<WindowSource::Bundle>(location->value).folder;
    std::error_code error;
    if (std::filesystem::is_regular_file(folder / "index.html", error)) {
        return std::nullopt;
    }
    return folder;
}

std::string missing_ui_message(const std::filesystem::path& folder) {
    return "No UI found: " + util::directory::debug_path(folder) +
           " holds no index.html. Put the web UI's files there, or start with --ui dev to load it from the "
           "development server at " +
           std::string(kDevUiUrl);
}

std::string missing_ui_page(const std::filesystem::path& folder) {
    std::string escaped;
    // The folder may contain markup characters. One pass over the message keeps inserted entities
    // from being escaped again: "R&D" becomes "R&amp;D".
    for (const char c : missing_ui_message(folder)) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quorel: no UI</title></head>\n"
           "<body style=\"margin:0;padding:48px;background:#f2f2f2;color:#1a1a1a;font:16px/1.5 sans-serif\">\n"
           "<h1 style=\"font-size:24px\">This build has no user interface</h1>\n<p>" +
           escaped + "</p>\n</body></html>\n";
}

std::string display(UiTarget target) {
    std::string out = target == UiTarget::Bundled ? "Bundled (" : "Dev (";
    auto location = resolve(target);
    if (!location) {
        // A failure is shown in place of the location, as in "Bundled (Err(...))", so this text
        // can be built for either outcome.
        out += "Err(" + util::directory::debug_path(location.error()) + ")";
    } else if (const auto* bundle = std::get_if<WindowSource::Bundle>(&location->value)) {
        out += "Ok(Bundle(" + util::directory::debug_path(bundle->folder) + "))";
    } else if (const auto* url = std::get_if<WindowSource::Url>(&location->value)) {
        out += "Ok(Url(" + util::directory::debug_path(url->url) + "))";
    } else {
        out += "Ok(Html)";
    }
    return out + ")";
}

}  // namespace quorel::process::main
