#pragma once

// The main process without a display (QUOREL_HEADLESS=1, a test mode): a
// window manager whose windows are ids only, behind the window library's
// handle; commands read from standard input; the commands the command actor
// takes and the store's patch records and history updates printed on
// standard output.

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "quorel/process/main/runtime/actors/command/actor.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_window/handle.hpp"
#include "quorel_window/resource.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::headless {

// True when QUOREL_HEADLESS is "1".
bool enabled();

class HeadlessWindowManager {
public:
    // Starts the resource server; fails only when its thread cannot start.
    static std::expected<HeadlessWindowManager, std::string> create(bool dev_ui);

    HeadlessWindowManager(HeadlessWindowManager&&) noexcept;
    HeadlessWindowManager& operator=(HeadlessWindowManager&&) noexcept;
    ~HeadlessWindowManager();

    const quorel_window::handle::WindowManagerHandle& handle() const;
    const quorel_window::resource::ResourceManagerHandle& resource_manager() const;

    // Answers window creations with new ids (from 1), reports closed windows
    // and stale snapshots as the window manager does, ignores what only a
    // screen would show, and returns once an `Exit` request has been taken.
    void run() &&;

    struct Impl;

private:
    explicit HeadlessWindowManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Prints `command <tree text>` for each command the actor takes, and the
// store's updates as `patch <record>` and `history <update>` lines.
class HeadlessOutput {
public:
    // Subscribes to the store at once: nothing applied later is missed.
    explicit HeadlessOutput(const std::shared_ptr<quorel_store_core::StoreManager>& store);
    HeadlessOutput(const HeadlessOutput&) = delete;
    HeadlessOutput& operator=(const HeadlessOutput&) = delete;
    ~HeadlessOutput();

    // For the command actor; the output must outlive the actor's use of it.
    runtime::actors::command::CommandObserver observer();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    // Drains the updates every 50 ms; joined when the output goes.
    std::jthread thread_;
};

// Reads standard input on a thread of its own: each line a `GenericCommand`
// as JSON, sent as it is into the command channel ("error <text>" on
// standard output for a line that does not read). The end of input ends
// only the reading.
void start_input_reader(runtime::actors::CommandSender commands);

}  // namespace quorel::process::main::headless
