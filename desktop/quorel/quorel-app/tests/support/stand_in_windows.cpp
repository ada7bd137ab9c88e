#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_async/broadcast.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors {

namespace window {

WindowActorHandle spawn_stand_in(const quorel_async::Executor& executor, WindowInputs inputs) {
    // Creating the channel also yields a first receiver, which nobody here reads. A structured
    // binding would live until the end of the function, so it is moved into an inner scope and
    // destroyed at once.
    auto [events, first_subscriber] = quorel_async::broadcast::channel<WindowActorEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    // Shared, so that `describe` and the answer made for `exit` can both hold the handle after
    // this function has returned.
    auto window_manager = std::make_shared<const WindowManagerHandle>(std::move(inputs.window_manager));
    // Moves the reply sender out of the request into the answer, which the loop runs after the
    // request has been recorded. The id is drawn at that point, so ids follow the order in which
    // answers run, starting at 1 in a fresh process. The closure is `mutable` because sending
    // consumes the sender, and the result of the send is deliberately dropped.
    auto new_window = [](quorel_async::oneshot::Sender<std::uint32_t>& reply) {
        return [reply = std::move(reply)]() mutable { (void)std::move(reply).send(stand_in::next_window_id()); };
    };
    // Captures by value because the loop calls it long after this function has returned. The inner
    // handlers may capture by reference, since `std::visit` finishes before `describe` does;
    // anything an answer needs later must be copied or moved into it.
    auto describe = [window_manager, new_window](WindowActorRequest request) {
        return std::visit(
            stand_in::Overload{
                [&](request::CreateMainWindow& r) {
                    return stand_in::Call{"create_main_window", {}, new_window(r.reply)};
                },
                [](request::ActivateMainWindow&) { return stand_in::plain("activate_main_window"); },
                [&](request::CreateRecorderWindow& r) {
                    // The recorded name isn't always the request type's name: creating a recorder
                    // or teleprompter window is recorded as `open_...`, and `CloseRecorderWindows`
                    // in the singular. Observers must match the recorded form.
                    return stand_in::Call{"open_recorder_window",
                                          stand_in::Fields().boolean("floating", r.floating).finish(),
                                          new_window(r.reply)};
                },
                [](request::CloseRecorderWindows&) { return stand_in::plain("close_recorder_window"); },
                [&](request::CreateTeleprompterWindow& r) {
                    return stand_in::Call{"open_teleprompter_window", {}, new_window(r.reply)};
                },
                [](request::CloseTeleprompterWindow&) { return stand_in::plain("close_teleprompter_window"); },
                [](request::SetTeleprompterTransparency& r) {
                    stand_in::Fields fields;
                    // An unset transparency is recorded as `null`, which keeps it apart from a
                    // value of 0.
                    if (r.transparency) {
                        fields.number("transparency", *r.transparency);
                    } else {
                        fields.raw("transparency", "null");
                    }
                    return stand_in::with("set_teleprompter_transparency", fields);
                },
                [&](request::Exit&) {
                    // The one request here that reaches the window manager. It does so from the
                    // answer, so the request has been logged and observed before the exit begins.
                    // The pointer is copied into the answer, which outlives this handler.
                    return stand_in::Call{"exit", {}, [window_manager] { window_manager->exit(); }};
                },
                [](request::OpenDevtools&) { return stand_in::plain("open_devtools"); },
                [](request::PushFrames& r) {
                    // Keeps just the channel name of each frame, not its content. Order and
                    // repeats are preserved: two frames on `a` and one on `b` give
                    // `["a","a","b"]`.
                    std::vector<std::string> channels;
                    for (const auto& frame : r.frames) {
                        channels.push_back(frame.channel);
                    }
                    return stand_in::with("push_frames", stand_in::Fields().texts("channels", channels));
                },
                [](request::AudioStats& r) {
                    return stand_in::with("audio_stats", stand_in::Fields()
                                                             .integer("window", r.window)
                                                             .number("peak", r.peak)
                                                             .text("source_id", r.source_id));
                },
                [](request::UpdateAppMenu&) { return stand_in::plain("update_app_menu"); },
                [](request::ShowContextMenu& r) {
                    return stand_in::with("show_context_menu", stand_in::Fields().integer("window", r.window));
                },
                [](request::ShowAppMenu& r) {
                    return stand_in::with("show_app_menu", stand_in::Fields().integer("window", r.window));
                },
                [](request::AcquireMainWindowInvisibilityLock& r) {
                    // Replies straight away with an empty value, so a requester waiting for the
                    // lock can go on. No lock state is kept, so a second acquire is granted as
                    // well, and a release is merely recorded.
                    return stand_in::Call{"acquire_main_window_invisibility_lock",
                                          {},
                                          [reply = std::move(r.reply)]() mutable { (void)std::move(reply).send({}); }};
                },
                [](request::ReleaseMainWindowInvisibilityLock&) {
                    return stand_in::plain("release_main_window_invisibility_lock");
                },
            },
            request);
    };
    // The loop gets copies of both tokens and the handle gets the originals. Cancelling `stop`
    // ends the loop, which then cancels `stopped`.
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    auto sender = stand_in::start<WindowActorRequest>(executor, "window", kRequestCapacity, describe,
                                                      stand_in::StopTokens{stop, stopped});
    // The handle takes the only sender this function holds; the loop itself sends no events.
    return WindowActorHandle(std::move(sender), std::move(events), std::move(stop), std::move(stopped));
}

}  // namespace window

namespace menu {

MenuActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](MenuActorRequest request) {
        return std::visit(
            stand_in::Overload{
                [](request::ShowMenu& r) {
                    return stand_in::with("show_menu", stand_in::Fields().integer("window_id", r.window_id));
                },
                [](request::ShowContextMenu& r) {
                    // The menu is already JSON after `to_json_text`, so it goes in through `raw`;
                    // `text` would turn it into a quoted string.
                    return stand_in::with("show_context_menu", stand_in::Fields()
                                                                   .integer("window_id", r.window_id)
                                                                   .raw("menu", quorel_store::to_json_text(r.menu)));
                },
            },
            request);
    };
    return MenuActorHandle(stand_in::start<MenuActorRequest>(executor, "menu", kRequestCapacity, describe));
}

}  // namespace menu

namespace local_capture {

LocalCaptureActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto [events, first_subscriber] = quorel_async::broadcast::channel<LocalCaptureEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    // Named as the handle's operations are; the command handlers reach only
    // `restart` and `release_sources`.
    static constexpr std::string_view kOperations[] = {
        "prepare_sources",  "start_preview", "stop_preview",    "start_recording", "stop_recording",
        "pause_recording",  "resume_recording", "restart",      "release_sources", "service_message"};
    // The name is picked by the position of the request type in the variant, so the table must
    // keep the same order and length: index 0 is `prepare_sources`, 7 is `restart` and 9, the
    // last, is `service_message`. A type inserted in the middle would shift the names after it
    // without a compile error. The table is `static`, so the lambda can use it without capturing
    // it.
    auto describe = [](LocalCaptureActorRequest request) { return stand_in::plain(kOperations[request.index()]); };
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    auto sender = stand_in::start<LocalCaptureActorRequest>(executor, "local_capture", kRequestCapacity, describe,
                                                            stand_in::StopTokens{stop, stopped});
    return LocalCaptureActorHandle(std::move(sender), std::move(events), std::move(stop), std::move(stopped));
}

}  // namespace local_capture

namespace source_preview {

SourcePreviewActorHandle spawn_stand_in(const quorel_async::Executor& executor, SourcePreviewInputs inputs) {
    // Subscribed before the loop starts, so nothing sent afterwards is missed;
    // the stand-in keeps the subscriptions without reading them.
    auto previews = std::make_shared<quorel_async::broadcast::Receiver<local_capture::LocalCaptureEvent>>(
        inputs.local_capture.subscribe());
    // Held through a shared pointer, like the one above, so that copies of `describe` share one
    // subscription.
    auto events =
        std::make_shared<quorel_async::broadcast::Receiver<window::WindowActorEvent>>(inputs.window.subscribe());
    { CommandSender released = std::move(inputs.commands); }
    // The body uses neither capture; they are there to tie the subscriptions to the life of the
    // loop. Without them both receivers would be destroyed when this function returns.
    auto describe = [previews, events](SourcePreviewActorRequest request) {
        return std::visit(stand_in::Overload{
                              [](request::Register& r) {
                                  // Here `sources` holds full source descriptions, so they are
                                  // written as JSON objects. `unregister` carries plain strings
                                  // under the same key, so an observer must read the two
                                  // differently.
                                  return stand_in::with("register",
                                                        stand_in::Fields()
                                                            .text("tag", r.target.tag)
                                                            .integer("window_id", r.target.window_id)
                                                            .raw("sources", stand_in::sources_json(r.sources)));
                              },
                              [](request::Unregister& r) {
                                  return stand_in::with("unregister", stand_in::Fields()
                                                                          .text("tag", r.target.tag)
                                                                          .integer("window_id", r.target.window_id)
                                                                          .texts("sources", r.sources));
                              },
                          },
                          request);
    };
    return SourcePreviewActorHandle(
        stand_in::start<SourcePreviewActorRequest>(executor, "source_preview", kRequestCapacity, describe));
}

}  // namespace source_preview

}  // namespace quorel::process::main::runtime::actors
