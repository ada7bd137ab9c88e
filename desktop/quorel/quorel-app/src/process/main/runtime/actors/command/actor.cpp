/*
 * Takes commands from one channel and treats them strictly one at a time. A command is counted for
 * analytics, refused if one of its numbers is not accepted, offered to the pre-store effects and,
 * unless those consume it, applied to the store and perhaps offered to the post-store effects. A
 * failure is logged and reported and ends that command, while the loop goes on to the next. The
 * handle shares two cancellation tokens with the loop: one asks it to stop, the other tells that
 * it has stopped.
 */
#include "quorel/process/main/runtime/actors/command/actor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorel/crash_report.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/command/numbers.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

constexpr std::string_view kCommandTarget = "quorel::process::main::runtime::actors::command";
constexpr auto kSlowDispatch = std::chrono::milliseconds(10);

// What the loop owns, moved into its coroutine frame so that it lives as long as the loop.
// shutdown is cancelled from outside and watched here; stopped is cancelled here and awaited
// outside.
struct CommandActor {
    std::shared_ptr<quorel_store_core::StoreManager> store;
    EffectHandlerDeps deps;
    CommandReceiver receiver;
    quorel_async::CancellationToken shutdown;
    quorel_async::CancellationToken stopped;
    CommandObserver observer;
    Clock clock;
};

// The event a command is counted by, if any.
std::optional<std::string_view> analytics_event(const quorel_store::CommandKind& kind) {
    using Kind = quorel_store::CommandKind;
    if (kind.holds<Kind::RequestProjectExportVideo>()) {
        return "project.export_video.requested";
    }
    if (kind.holds<Kind::RequestProjectExportTimelineDialogOpen>()) {
        return "project.export_timeline.dialog.open";
    }
    if (kind.holds<Kind::RequestProjectExportRecordingsDialogOpen>()) {
        return "project.export_recordings.dialog.open";
    }
    if (kind.holds<Kind::FeedbackReportingDialogOpen>()) {
        return "feedback.dialog.open";
    }
    if (kind.holds<Kind::RequestFeedbackReportingSend>()) {
        return "feedback.send.requested";
    }
    // An update without a status, or with one that is neither success nor failure, is not counted.
    if (const auto* update = kind.get_if<Kind::FeedbackReportingStatusUpdate>(); update && update->status) {
        using Status = quorel_store::FeedbackReportingStatus;
        if (update->status->holds<Status::Success>()) {
            return "feedback.send.succeeded";
        }
        if (update->status->holds<Status::Failure>()) {
            return "feedback.send.failed";
        }
    }
    return std::nullopt;
}

// Only a dispatch that took more than 10 ms is reported, in whole
// milliseconds, truncated.
void warn_if_slow(std::string_view kind, std::chrono::steady_clock::duration elapsed, bool post_store) {
    if (elapsed <= kSlowDispatch) {
        return;
    }
    // A dispatch of 10.9 ms passes the check above and is logged as 10ms; one of exactly 10 ms is
    // not logged.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    quorel_log::warn(kCommandTarget, "Effect handler{} for command '{}' took {}ms to complete",
                     post_store ? " (post-store)" : "", kind, milliseconds);
}

void fail(const std::string& error) {
    quorel_log::error(kCommandTarget, "Failed to handle command: {}", error);
    quorel::crash_report::capture_error_with_context(error, {}, "error while handling command");
}

boost::asio::awaitable<void> treat(CommandActor& actor, quorel_store::GenericCommand command) {
    const std::string_view kind = quorel_store::as_str(command.kind);
    if (auto event = analytics_event(command.kind)) {
        quorel_analytics::send_event(*event);
    }

    // Counting comes first, so a refused command has already gone to analytics; it reaches neither
    // the effects nor the store.
    if (auto refused = refused_number(command)) {
        fail(fmt::format("{}: {}", kind, *refused));
        co_return;
    }
    auto started = actor.clock();
    DispatchResult consumed = dispatch_pre_store_effects(actor.deps, command);
    if (!consumed) {
        fail(consumed.error());
        co_return;
    }
    warn_if_slow(kind, actor.clock() - started, false);
    // True means the pre-store effects have dealt with the command in full, so it is not applied
    // to the store.
    if (*consumed) {
        co_return;
    }

    // The store takes the command; the post-store dispatch needs it after.
    std::optional<quorel_store::GenericCommand> kept;
    // Copied only for kinds with a post-store effect, which spares the others a copy.
    if (quorel_store::facts(command.kind).effect_after_store()) {
        kept.emplace(command);
    }
    // On failure the post-store effects are skipped, so they run only for a command the store has
    // accepted.
    auto applied = co_await actor.store->apply_command(std::move(command));
    if (!applied) {
        fail(applied.error().message);
        co_return;
    }
    if (kept) {
        started = actor.clock();
        dispatch_post_store_effects(actor.deps, *kept);
        warn_if_slow(kind, actor.clock() - started, true);
    }
}

boost::asio::awaitable<void> run(CommandActor actor) {
    for (;;) {
        // Cancellation is seen between commands: once asked to stop, the
        // actor takes no further command, however many are queued.
        if (actor.shutdown.is_cancelled()) {
            break;
        }
        auto event = co_await quorel_async::select(actor.shutdown.cancelled_op(), actor.receiver.recv_op());
        if (event.index() == 0) {
            break;
        }
        auto command = std::get<1>(std::move(event));
        if (!command) {
            quorel_log::error(kCommandTarget, "External command channel closed");
            break;
        }
        if (actor.observer.taken) {
            actor.observer.taken(*command);
        }
        // Refusals and errors are reported inside and not returned, so treated follows taken for
        // those commands too.
        co_await treat(actor, std::move(*command));
        if (actor.observer.treated) {
            actor.observer.treated();
        }
    }
    // Each break above leads here; without this a caller awaiting the handle's shutdown would not
    // resume.
    actor.stopped.cancel();
}

}  // namespace

// A command being treated is finished first, because the loop looks at the token only between
// commands.
boost::asio::awaitable<void> CommandActorHandle::shutdown() const {
    shutdown_.cancel();
    co_await stopped_.cancelled();
}

CommandActorHandle spawn(const quorel_async::Executor& executor, CommandActorArgs args) {
    quorel_async::CancellationToken shutdown;
    quorel_async::CancellationToken stopped;
    if (!args.clock) {
        args.clock = [] { return std::chrono::steady_clock::now(); };
    }
    // The actor gets copies of both tokens and the handle keeps the originals, so a cancel on one
    // side is seen on the other.
    CommandActor actor{std::move(args.store), std::move(args.deps), std::move(args.receiver), shutdown, stopped,
                       std::move(args.observer), std::move(args.clock)};
    quorel_async::spawn(executor, run(std::move(actor)));
    return CommandActorHandle(std::move(shutdown), std::move(stopped));
}

}  // namespace quorel::process::main::runtime::actors::command

// The command channel's code, declared in channel.hpp: this unit holds the
// channel's one receiver, so it compiles nearly all of it anyway.
QUOREL_MPSC_INSTANTIATE(quorel_store::GenericCommand);
