#include <memory>
#include <utility>
#include <variant>

#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/channel.hpp"
#include "quorel_store/model.hpp"
#include "quorel_window/handle.hpp"

namespace quorel::process::main::runtime::actors {

namespace playback {

// The inputs are accepted to fit the expected signature and are dropped when the call returns.
PlaybackActorHandle spawn_stand_in(const quorel_async::Executor& executor, PlaybackInputs /*inputs*/) {
    auto describe = [](PlaybackActorRequest request) {
        return std::visit(
            stand_in::Overload{
                [](request::Register& r) {
                    return stand_in::with("register", stand_in::Fields().text("project_id", r.project_id));
                },
                [](request::Unregister& r) {
                    return stand_in::with("unregister", stand_in::Fields().text("project_id", r.project_id));
                },
                [](request::Play&) { return stand_in::plain("play"); },
                [](request::Pause&) { return stand_in::plain("pause"); },
                [](request::Seek& r) { return stand_in::with("seek", stand_in::Fields().number("time", r.time)); },
                // Only the real actor's service watchers send these.
                [](request::ServiceMessage&) { return stand_in::plain("service_message"); },
                [](request::Restart&) { return stand_in::plain("restart"); },
                [](request::SetParameter& r) {
                    // Key and value are both recorded as strings under fixed names, so a parameter
                    // called `volume` gives `{"key":"volume","value":...}` and not a field of its
                    // own.
                    return stand_in::with("set_parameter",
                                          stand_in::Fields().text("key", r.key).text("value", r.value));
                },
            },
            request);
    };
    return PlaybackActorHandle(stand_in::start<PlaybackActorRequest>(executor, "playback", kRequestCapacity, describe));
}

}  // namespace playback

namespace player {

// Unlike playback, requests here carry a session id, and play, pause, seek and unregister are
// recorded with that id alone. Only `register` ties a session to a project.
PlayerActorHandle spawn_stand_in(const quorel_async::Executor& executor, playback::PlaybackInputs /*inputs*/) {
    auto describe = [](PlayerActorRequest request) {
        return std::visit(
            stand_in::Overload{
                [](request::Register& r) {
                    stand_in::Fields fields;
                    fields.text("project_id", r.project_id)
                        .text("session_id", r.session_id)
                        .raw("medias", quorel_store::to_json_text(r.medias));
                    // The key is written either way, so an observer can tell an unset `autoplay`
                    // (`null`) from an explicit `false`.
                    if (r.autoplay) {
                        fields.boolean("autoplay", *r.autoplay);
                    } else {
                        fields.raw("autoplay", "null");
                    }
                    return stand_in::with("register", fields);
                },
                [](request::Unregister& r) {
                    return stand_in::with("unregister", stand_in::Fields().text("session_id", r.session_id));
                },
                [](request::Play& r) {
                    return stand_in::with("play", stand_in::Fields().text("session_id", r.session_id));
                },
                [](request::Pause& r) {
                    return stand_in::with("pause", stand_in::Fields().text("session_id", r.session_id));
                },
                [](request::Seek& r) {
                    return stand_in::with("seek",
                                          stand_in::Fields().text("session_id", r.session_id).number("time", r.time));
                },
                [](request::MediasReadyCheck&) { return stand_in::plain("medias_ready_check"); },
                [](request::ServiceMessage&) { return stand_in::plain("service_message"); },
                [](request::Restart& r) {
                    return stand_in::with("restart",
                                          stand_in::Fields().integer("start", static_cast<std::int64_t>(r.start)));
                },
            },
            request);
    };
    // The loop waits on `stop` and cancels `stopped` once it has ended; the handle receives the
    // same pair, so it can ask for the end and wait for it.
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    auto sender = stand_in::start<PlayerActorRequest>(executor, "player", kRequestCapacity, describe,
                                                      stand_in::StopTokens{stop, stopped});
    // The tokens may be moved only now, because `start` above was given copies made from them.
    return PlayerActorHandle(std::move(sender), std::move(stop), std::move(stopped));
}

}  // namespace player

// Beside the playback and player stand-ins, whose channels are made here
// already.
namespace stand_in {

EffectHandlerStandIns effect_handler_deps(const quorel_async::Executor& executor, const CommandSender& commands,
                                          const std::shared_ptr<quorel_store_core::StoreManager>& store) {
    // Window and local capture are created first because the source preview subscribes to both and
    // the set holds them too. A local may share its name with a namespace: a name in front of `::`
    // is looked up only among namespaces and types, so `window::` keeps its meaning.
    auto window = window::spawn_stand_in(executor, {quorel_window::handle::make_channels().handle, commands, store});
    auto local_capture = local_capture::spawn_stand_in(executor);
    // No loop is started on this channel or the next one. Their requests stay queued up to the
    // capacity until the caller receives them, and `stand_in::idle` doesn't count them.
    auto [playback, playback_requests] =
        quorel_async::mpsc::channel<playback::PlaybackActorRequest>(playback::kRequestCapacity);
    auto [player, player_requests] = quorel_async::mpsc::channel<player::PlayerActorRequest>(player::kRequestCapacity);
    return EffectHandlerStandIns{
        command::EffectHandlerDeps{
            executor,
            commands,
            store,
            project::spawn(executor, commands, store),
            media::ProjectHandlerDeps{media::spawn_stand_in(executor)},
            exporting::make_stand_in(),
            permission::spawn_stand_in(executor),
            player::PlayerActorHandle(player, {}, {}),
            playback::PlaybackActorHandle(playback),
            recording::spawn_stand_in(executor),
            local_capture,
            source_preview::spawn_stand_in(executor, {commands, local_capture, window}),
            window,
            menu::spawn_stand_in(executor),
            transcription::spawn_stand_in(executor),
            deep_link::spawn_stand_in(executor),
            account::spawn_stand_in(executor),
            update::spawn_stand_in(executor),
            {},
        },
        std::move(playback_requests),
        std::move(player_requests),
    };
}

}  // namespace stand_in

}  // namespace quorel::process::main::runtime::actors
