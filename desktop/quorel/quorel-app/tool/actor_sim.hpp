#pragma once

// What the parts of `quorel-actor-sim` share: the actors' handles the tool
// drives, its way of printing lines and of reading the members of an input
// line, and the ops each part answers.

#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor_sim_sources.hpp"
#include "quorel/ipc/client.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/deep_link/actor.hpp"
#include "quorel/process/main/runtime/actors/export/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel/process/main/runtime/actors/recording/actor.hpp"
#include "quorel/process/main/runtime/actors/recovery/actor.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel/process/main/runtime/actors/transcription/actor.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/manager.hpp"

namespace quorel::tool::actor_sim {

namespace actors = quorel::process::main::runtime::actors;
namespace project = quorel::process::main::runtime::actors::project;
namespace media = quorel::process::main::runtime::actors::media;
namespace recovery = quorel::process::main::runtime::actors::recovery;
namespace module = quorel::process::main::runtime::actors::module;
namespace sound_effect = quorel::process::main::runtime::actors::sound_effect;
namespace window = quorel::process::main::runtime::actors::window;
namespace deep_link = quorel::process::main::runtime::actors::deep_link;
namespace menu = quorel::process::main::runtime::actors::menu;
namespace notification = quorel::process::main::runtime::actors::notification;
namespace player = quorel::process::main::runtime::actors::player;
namespace local_capture = quorel::process::main::runtime::actors::local_capture;
namespace recording = quorel::process::main::runtime::actors::recording;

struct Sim {
    std::shared_ptr<quorel_store_core::StoreManager> store;
    actors::CommandReceiver commands;
    project::ProjectActorHandle projects;
    media::MediaActorHandle medias;
    recovery::RecoveryActorHandle recoveries;
    module::ModuleActorHandle modules;
    sound_effect::SoundEffectActorHandle sound_effects;
    window::WindowActorHandle windows;
    deep_link::DeepLinkActorHandle deep_links;
    // Where `external` messages go in: the tool's IPC manager, reached as a
    // second instance reaches a main process, over one connection kept open.
    quorel::ipc::IpcPort external_port;
    std::optional<quorel::ipc::IpcClient> external_client;
    menu::MenuActorHandle menus;
    actors::transcription::TranscriptionActorHandle transcriptions;
    actors::exporting::ExportHandlerDeps exports;
    // The notification helpers' way to the store.
    actors::CommandSender command_sender;
    player::PlayerActorHandle players;
    // With --capture.
    std::optional<local_capture::LocalCaptureActorHandle> capture;
    std::optional<recording::RecordingActorHandle> recording;
    actors::playback::PlaybackActorHandle playback;
    std::shared_ptr<sources::SourceActors> sources;
};

// Actors print from the runtime's two threads beside the script's own
// answers: each line goes out whole, and flushed, since a reader waits for
// lines sent between the script's.
inline std::mutex output_mutex;

template <typename... Parts>
void print_line(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    std::lock_guard lock(output_mutex);
    std::cout << line.str() << std::flush;
}

inline std::string json_string(const std::string& text) {
    return quorel_json::write_text(quorel_json::JsonValue(text));
}

inline std::optional<std::string> text_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return value->as_string()->str();
}

// A whole or fractional number; 0 when absent.
inline double number_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value != nullptr && value->as_u64() != nullptr) {
        return static_cast<double>(*value->as_u64());
    }
    if (value != nullptr && value->as_f64() != nullptr) {
        return *value->as_f64();
    }
    return 0;
}

inline std::optional<std::filesystem::path> path_member(const quorel_json::JsonObject& object, std::string_view name) {
    auto text = text_member(object, name);
    return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
}

// A member read through the store's JSON form of `T`.
template <class T>
std::expected<T, std::string> typed_member(const quorel_json::JsonValue& value, std::string_view name) {
    auto read = quorel_store::from_json_text<T>(quorel_json::write_text(value));
    if (!read) {
        return std::unexpected("invalid " + std::string(name) + ": " + read.error().to_string());
    }
    return std::move(*read);
}

template <class T>
std::expected<T, std::string> required_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr) {
        return std::unexpected(std::string(name) + " is required");
    }
    return typed_member<T>(*value, name);
}

inline void print_void(const std::expected<void, std::string>& result) {
    if (!result) {
        print_line("error ", result.error());
    } else {
        print_line("reply null");
    }
}

// Applies the actors' commands as they come until `deadline`; with
// `quiet_after`, each command moves the deadline to that long after it.
boost::asio::awaitable<void> apply_until(Sim& sim, quorel_async::Clock::time_point deadline,
                                         std::optional<quorel_async::Clock::duration> quiet_after = std::nullopt);

// The menu, notification, export, playback and player ops
// (actor_sim_ops.cpp).
bool is_menu_or_notification_op(std::string_view op);
boost::asio::awaitable<void> menu_or_notification_request(Sim& sim, std::string_view op,
                                                          const quorel_json::JsonObject& object);
bool is_export_op(std::string_view op);
boost::asio::awaitable<void> export_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object);
boost::asio::awaitable<void> playback_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object);
bool is_player_op(std::string_view op);
boost::asio::awaitable<void> player_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object);

// The local-capture and recording actors' ops under --capture
// (actor_sim_capture.cpp).
std::string capture_event_line(const local_capture::LocalCaptureEvent& event);
boost::asio::awaitable<std::expected<void, std::string>> capture_request(
    const local_capture::LocalCaptureActorHandle& capture, const quorel_json::JsonObject& object);
boost::asio::awaitable<std::expected<void, std::string>> recording_request(const recording::RecordingActorHandle& actor,
                                                                           const quorel_json::JsonObject& object);
std::expected<void, std::string> publish_capture_event(const local_capture::LocalCaptureActorHandle& capture,
                                                       const quorel_json::JsonObject& object);

}  // namespace quorel::tool::actor_sim
