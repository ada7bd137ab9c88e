#pragma once

#include <optional>
#include <string>

namespace quorel::process::main {

enum class UiTarget { Bundled, Dev };

struct MainOptions {
    std::optional<std::string> template_;
    std::optional<std::string> project_path;
    std::optional<std::string> deep_link;
    std::optional<std::string> tool;
    UiTarget ui_target = UiTarget::Bundled;
    bool create_if_not_exist = false;
    bool recorder = false;
    bool preview_first_take = false;
};

// Runs the whole main process and returns when it has shut down.
void run(const MainOptions& options);

}  // namespace quorel::process::main
