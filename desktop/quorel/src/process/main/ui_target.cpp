/*
 * Chooses where the UI is loaded from: a folder beside the executable or the development URL. Text
 * is parsed to a target, and the target is resolved to a source on each call, with nothing cached.
 */
#include "process/main/ui_target.hpp"

#include <system_error>
#include <variant>

#include "util/directory.hpp"

namespace quorel::process::main {

using quorel_window::window::WindowSource;

// The match is exact: "Dev" or an empty text gives nullopt, which leaves the choice of a default
// to the caller.
std::optional<UiTarget> parse_ui_target(std::string_view text) {
    if (text == "bundled") {
        return UiTarget::Bundled;
    }
    if (text == "dev") {
        return UiTarget::Dev;
    }
    return std::nullopt;
}

// For "/opt/app/bin" the folder is "/opt/app/resources/ui"; a bare "bin" has no parent and fails.
// The folder's existence is not checked.
std::expected<WindowSource, std::string> resolve_bundled(const std::filesystem::path& executable) {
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
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(error.message());
    }
    return resolve_bundled(executable);
}

// A failed resolve becomes part of the text, as in "Bundled (Err(...))", so logging a target
// cannot fail on it.
std::string display(UiTarget target) {
    std::string out = target == UiTarget::Bundled ? "Bundled (" : "Dev (";
    auto location = resolve(target);
    if (!location) {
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
