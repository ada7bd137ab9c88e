#pragma once

// An X server of a test's own with one screen of a given size, ended with the
// test; its display's source id as the capture sources list it.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "quorel_capture/screen_source.hpp"
#include "run_process.hpp"

namespace quorel::testing {

struct XvfbDisplay {
    explicit XvfbDisplay(const std::string& size)
        : server("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", size + "x24", "-noreset"},
                 {}) {
        if (server.wait_for_output("\n", std::chrono::seconds(30))) {
            name = ":" + server.out().substr(0, server.out().find('\n'));
        }
    }

    // The id of the server's display, listed through DISPLAY pointed at it
    // for the call; empty when there is none.
    std::string display_id() const {
        const char* was = std::getenv("DISPLAY");
        const std::optional<std::string> previous = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
        setenv("DISPLAY", name.c_str(), 1);
        std::string id;
        if (auto sources = quorel_capture::linux::capture::screen::source::enumerate()) {
            for (const auto& source : *sources) {
                if (!source->kind().is_window) {
                    id = source->id();
                    break;
                }
            }
        }
        if (previous) {
            setenv("DISPLAY", previous->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        return id;
    }

    LiveProcess server;
    std::string name;  // empty when the server did not start
};

}  // namespace quorel::testing
