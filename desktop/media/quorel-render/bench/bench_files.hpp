// The recordings a benchmark reads, made by ffmpeg once per run in folders
// of their own that go when the process ends.

#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorel_render_bench {

// A fresh folder under /tmp, removed at exit.
inline std::filesystem::path fresh_folder() {
    static struct Made {
        std::vector<std::filesystem::path> folders;
        ~Made() {
            for (const auto& folder : folders) {
                std::filesystem::remove_all(folder);
            }
        }
    } made;
    char pattern[] = "/tmp/quorel-render-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    return made.folders.emplace_back(pattern);
}

// Runs each command; a benchmark without its input cannot run at all.
inline void run_all(std::initializer_list<std::string> commands) {
    for (const std::string& command : commands) {
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
    }
}

}  // namespace quorel_render_bench
