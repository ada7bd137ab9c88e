#pragma once

// The window manager: owns the toolkit's main loop on the main thread and
// everything that must live there (windows, the compositor's context, the
// application menus). Other threads reach it only through its handle.

#include <expected>
#include <memory>
#include <string>

#include "quorel_window/handle.hpp"
#include "quorel_window/resource.hpp"

namespace quorel_window {

struct WindowManagerOptions {
    // The pages come from a development server rather than the UI folder.
    bool dev_ui = false;
    // The program's version, told to every page.
    std::string version;
    // Shown in place of the UI folder's "index.html" (see
    // `ResourceManagerOptions`); none when the UI is there.
    std::shared_ptr<const std::string> missing_ui_page;
};

class WindowManager {
public:
    // On the main thread only: starts the resource server and the thread
    // "menu-manager" and opens the display. Fails when either thread cannot
    // start or there is no display.
    static std::expected<WindowManager, std::string> create(WindowManagerOptions options);

    WindowManager(WindowManager&&) noexcept;
    WindowManager& operator=(WindowManager&&) noexcept;
    ~WindowManager();

    const handle::WindowManagerHandle& handle() const;
    const resource::ResourceManagerHandle& resource_manager() const;

    // Runs the loop on this thread until an `Exit` request has been handled,
    // then refuses further posts, drops every window and returns.
    void run() &&;

    struct Impl;

private:
    explicit WindowManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorel_window
