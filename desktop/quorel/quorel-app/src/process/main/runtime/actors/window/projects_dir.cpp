#include "process/main/runtime/actors/window/projects_dir.hpp"

#include "quorel/process/main/runtime/actors/launcher.hpp"

namespace quorel::process::main::runtime::actors::window {

std::expected<std::filesystem::path, std::string> default_projects_dir() {
    auto profile = profile_folder();
    if (!profile) {
        return std::unexpected("Failed to obtain the home directory for the current user.");
    }
    return *profile / "Quorel Projects";
}

}  // namespace quorel::process::main::runtime::actors::window
