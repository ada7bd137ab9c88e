#include "quorel/process/main/runtime/actors/wizard/actor.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quorel_async/rw_lock.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime::actors::wizard {
namespace {

struct LoadedRecords {
    quorel_store::Permissions permissions;
    quorel_store::Activity activity;
};

boost::asio::awaitable<std::expected<void, std::string>> decide(const WizardActor& actor) {
    const auto& store = actor.store;
    auto check = [&store]() -> boost::asio::awaitable<std::expected<std::optional<LoadedRecords>, std::string>> {
        auto state = co_await store->view()->read();
        const quorel_store::App& app = state->root.app;
        std::optional<LoadedRecords> loaded;
        if (app.permissions.loaded && app.activity.loaded) {
            loaded = LoadedRecords{app.permissions, app.activity};
        }
        co_return loaded;
    };
    auto records = co_await util::wait::wait_for_condition<LoadedRecords>(actor.load_timeout, check, actor.stop);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    if (!is_step_missing(records->permissions, records->activity)) {
        co_return std::expected<void, std::string>();
    }
    quorel_log::info(kTarget, "Detected missing wizard step, opening wizard dialog");
    quorel_store::GenericCommand open;
    open.kind = quorel_store::CommandKind{quorel_store::CommandKind::AppWizardDialogOpen{quorel_store::WizardDialog{}}};
    auto sent = co_await actor.commands.send(std::move(open));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return std::expected<void, std::string>();
}

}  // namespace

boost::asio::awaitable<void> run(WizardActor actor) {
    auto decided = co_await decide(actor);
    if (!decided && decided.error() != util::wait::kStopped) {
        quorel_log::error(kTarget, "Failed to initialize wizard actor: {}", decided.error());
    }
}

bool is_step_missing(const quorel_store::Permissions& permissions, const quorel_store::Activity& activity) {
    return !(activity.has_clicked_get_started &&
             (permissions.has_camera_permission || activity.has_skipped_camera_permissions) &&
             (permissions.has_microphone_permission || activity.has_skipped_microphone_permissions) &&
             (permissions.has_accessibility_permission || activity.has_skipped_accessibility_permissions) &&
             (permissions.has_screen_capture_permission || activity.has_skipped_screen_recording_permissions));
}

void spawn(const quorel_async::Executor& executor, WizardActor actor) {
    quorel_async::spawn(executor, run(std::move(actor)));
}

}  // namespace quorel::process::main::runtime::actors::wizard
