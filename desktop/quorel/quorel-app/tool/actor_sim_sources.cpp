/*
 * Starts the source-detect, permission and source-preview actors and turns the tool's ops on them
 * into one answer line each. `spawn` bundles the three handles with the caller's window handle,
 * and `request` takes that bundle with an op and its JSON object. Refreshes and permission
 * requests are awaited on their actor, preview ops go through the command dispatch, and a window
 * close is published as a window event. The helpers read members strictly or leniently, and their
 * error texts become the "error" lines.
 */
#include "actor_sim_sources.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/permission/actor.hpp"
#include "quorel/process/main/runtime/actors/source_detect/actor.hpp"
#include "quorel/process/main/runtime/actors/source_preview/handle.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::tool::actor_sim::sources {

namespace actors = quorel::process::main::runtime::actors;

// Defined here while the header only declares it, so users of the header hold it by shared pointer
// without including the actors. `spawn` fills it by position, so the order of the fields must
// match the order there.
class SourceActors {
public:
    actors::source_detect::SourceDetectActorHandle source_detect;
    actors::permission::PermissionActorHandle permission;
    actors::source_preview::SourcePreviewActorHandle source_preview;
    actors::window::WindowActorHandle window;
};

namespace {

std::string answer(const std::expected<void, std::string>& result) {
    return result ? std::string("reply null") : "error " + result.error();
}

// Absent and not a string look the same to the caller, which puts an empty string in place of
// both.
std::optional<std::string> text_of(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return value->as_string()->str();
}

// Strict reading: the value is written back to text and parsed as T, so it obeys the store model's
// own rules. An absent window gives "window is required", and one that does not parse gives
// "invalid window: " and the parser's message.
template <class T>
std::expected<T, std::string> typed(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr) {
        return std::unexpected(std::string(name) + " is required");
    }
    auto read = quorel_store::from_json_text<T>(quorel_json::write_text(*value));
    if (!read) {
        return std::unexpected("invalid " + std::string(name) + ": " + read.error().to_string());
    }
    return std::move(*read);
}

// The match is exact and case-sensitive: "Camera" is found, "camera" is not.
std::optional<quorel_store::RequestPermissionsTaskArgs> permission_of(std::string_view name) {
    using Args = quorel_store::RequestPermissionsTaskArgs;
    if (name == "Screen") {
        return Args::Screen;
    }
    if (name == "Camera") {
        return Args::Camera;
    }
    if (name == "Microphone") {
        return Args::Microphone;
    }
    if (name == "Accessibility") {
        return Args::Accessibility;
    }
    return std::nullopt;
}

// The window is read before the sources, so when both are missing the error names the window.
// Registering takes full source specs, unregistering a list of strings.
std::expected<void, std::string> preview_request(const SourceActors& actors, std::string_view op,
                                                 const quorel_json::JsonObject& object) {
    auto window = TRY(typed<std::uint32_t>(object, "window"));
    actors::source_preview::PreviewTarget target{text_of(object, "tag").value_or(""), window};
    if (op == "preview_register") {
        auto sources = TRY(typed<std::vector<quorel_store::SourceSpec>>(object, "sources"));
        return actors::command::register_source_preview(actors.source_preview, sources, std::move(target));
    }
    auto sources = TRY(typed<std::vector<std::string>>(object, "sources"));
    return actors::command::unregister_source_preview(actors.source_preview, sources, std::move(target));
}

}  // namespace

std::shared_ptr<SourceActors> spawn(const quorel_async::Executor& executor, SourceInputs inputs) {
    auto source_detect = actors::source_detect::spawn(executor, inputs.ipc, inputs.commands);
    auto permission = actors::permission::spawn(executor, inputs.tasks, inputs.commands);
    auto source_preview = actors::source_preview::spawn(executor, {inputs.commands, inputs.capture, inputs.window});
    // The inputs hold references, so the window handle is copied into the bundle, while the new
    // handles are moved.
    return std::make_shared<SourceActors>(
        SourceActors{std::move(source_detect), std::move(permission), std::move(source_preview), inputs.window});
}

// `request` sends whatever its own tests do not match to the preview code, so callers should ask
// here first.
bool is_source_op(std::string_view op) {
    return op == "hard_refresh" || op == "permissions_refresh" || op == "permission_request" ||
           op == "preview_register" || op == "preview_unregister" || op == "window_closed";
}

// The op is the coroutine's own copy, but the actors and the object are references, so both must
// outlive every suspension until the answer is returned.
boost::asio::awaitable<std::string> request(const SourceActors& actors, std::string op,
                                            const quorel_json::JsonObject& object) {
    if (op == "hard_refresh") {
        co_return answer(co_await actors.source_detect.hard_refresh());
    }
    if (op == "permissions_refresh") {
        co_return answer(co_await actors.permission.refresh());
    }
    if (op == "permission_request") {
        // A missing permission becomes an empty name, which matches no kind and gets the same
        // error as a misspelt one.
        auto kind = permission_of(text_of(object, "permission").value_or(""));
        if (!kind) {
            co_return std::string("error permission must be Screen, Camera, Microphone or Accessibility");
        }
        auto granted = co_await actors.permission.request_permission(*kind);
        // A refusal is a valid answer, "reply false"; only a failed request gives an "error" line.
        co_return granted ? std::string(*granted ? "reply true" : "reply false") : "error " + granted.error();
    }
    if (op == "window_closed") {
        auto window = typed<std::uint32_t>(object, "window");
        if (!window) {
            co_return "error " + window.error();
        }
        (void)actors.window.events().send(
            actors::window::WindowActorEvent{actors::window::event::WindowClosed{*window}});
        // The result of the send is dropped, so this reply says that the event was handed over,
        // not that anyone received it.
        co_return std::string("reply null");
    }
    co_return answer(preview_request(actors, op, object));
}

}  // namespace quorel::tool::actor_sim::sources
