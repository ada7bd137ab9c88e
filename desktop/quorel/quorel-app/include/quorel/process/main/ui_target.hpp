#pragma once

// Where the UI pages come from: the folder shipped beside the executable, or
// a development server on this machine.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_window/window_options.hpp"

namespace quorel::process::main {

enum class UiTarget { Bundled, Dev };

// The development server's address.
inline constexpr std::string_view kDevUiUrl = "http://localhost:34256/";

// "bundled" or "dev", exactly (case matters); anything else is none.
std::optional<UiTarget> parse_ui_target(std::string_view text);

// The page location: `Bundle` with the folder `resources/ui` beside the running
// executable, or `Url` with the development server. Only `Bundled` fails: the
// executable's path cannot be read, or has no parent ("Failed to get parent
// directory").
std::expected<quorel_window::window::WindowSource, std::string> resolve(UiTarget target);

// `Bundled` as `resolve` sees it when the executable is `executable`.
std::expected<quorel_window::window::WindowSource, std::string> resolve_bundled(
    const std::filesystem::path& executable);

// The UI folder when `target` is `Bundled` and the folder holds no
// "index.html": the window would be blank. None otherwise.
std::optional<std::filesystem::path> missing_bundled_ui(UiTarget target);

// What a user must know when `folder` holds no UI: where it was looked for
// and what else can be done. Logged at start and shown in the window
// (`missing_ui_page`).
std::string missing_ui_message(const std::filesystem::path& folder);

// A small page of its own that says `missing_ui_message`, readable without
// any file of the UI.
std::string missing_ui_page(const std::filesystem::path& folder);

// "Bundled (" or "Dev (", the resolved location's debug form, ")":
// `Bundled (Ok(Bundle("/opt/quorel/resources/ui")))`, `Dev (Ok(Url("http://localhost:34256/")))`,
// `Bundled (Err("Failed to get parent directory"))`.
std::string display(UiTarget target);

}  // namespace quorel::process::main
