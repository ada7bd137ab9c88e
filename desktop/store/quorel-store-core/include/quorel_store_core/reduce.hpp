#pragma once

// A command becomes patches by a walk over the state tree: at each record on
// the way the reducer of its domain appends patches through the patch
// builders, then the walk goes on below it, into a record held in a map only
// when the command's scope names it and the map holds it. Every reducer reads
// the state as it was before the command.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_store/model_patches.hpp"

namespace quorel_store_core {

using Patches = std::vector<quorel_store::GenericPatch>;
using ReduceResult = std::expected<void, std::string>;

// A reducer's refusal: the message the whole command fails with.
inline std::unexpected<std::string> refusal(std::string message) { return std::unexpected(std::move(message)); }

// The command's patches in the order they must be applied; a reducer's error
// drops every patch of the command.
std::expected<Patches, std::string> handle_command(const quorel_store::Root& root,
                                                   const quorel_store::GenericCommand& command);

// The steps of the walk.
ReduceResult reduce_root(const quorel_store::Root& root, const quorel_store::GenericCommand& command,
                         Patches& patches);
ReduceResult reduce_root_domains(const quorel_store::Root& root, const quorel_store::GenericCommand& command,
                                 Patches& patches);
ReduceResult reduce_app_domains(const quorel_store::App& app, const quorel_store::Root& root,
                                const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_project_domains(const quorel_store::Project& project, const quorel_store::Root& root,
                                    const std::string& project_id, const quorel_store::GenericCommand& command,
                                    Patches& patches);
// The project reducer: the arms of project-level commands on an open
// project, then the walk below it.
ReduceResult reduce_project(const quorel_store::Project& project, const quorel_store::Root& root,
                            const std::string& project_id, const quorel_store::GenericCommand& command,
                            Patches& patches);
ReduceResult reduce_scene_domains(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                                  const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_take_domains(const quorel_store::Take& take, const quorel_store::TakeScope& scope,
                                 const quorel_store::GenericCommand& command, Patches& patches);

// The reducer of one scene: renames it, replaces its script, adds and removes
// takes, then runs the walk below the scene.
ReduceResult reduce_scene(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                          const quorel_store::GenericCommand& command, Patches& patches);

// The app reducer: the screen, sources, permissions, wizard, framebuffers,
// application-wide advices and notifications, then the walk below the app.
ReduceResult reduce_app(const quorel_store::App& app, const quorel_store::Root& root,
                        const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_activity(const quorel_store::Activity& activity, const quorel_store::Root& root,
                             const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_notification(const quorel_store::Notification& notification, const std::string& notification_id,
                                 const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_capture(const quorel_store::Capture& capture, const quorel_store::GenericCommand& command,
                            Patches& patches);
ReduceResult reduce_feedback_reporting(const quorel_store::FeedbackReporting& feedback,
                                       const quorel_store::GenericCommand& command, Patches& patches);

// The reducers of the objects inside a project.
ReduceResult reduce_playback(const quorel_store::Playback& playback, const std::string& project_id,
                             const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_media(const quorel_store::Media& media, const quorel_store::MediaScope& scope,
                          const quorel_store::GenericCommand& command, Patches& patches);
// Renames and ends the take, then runs the walk below the take.
ReduceResult reduce_take(const quorel_store::Take& take, const quorel_store::TakeScope& scope,
                         const quorel_store::GenericCommand& command, Patches& patches);
ReduceResult reduce_project_source(const quorel_store::ProjectSource& source, const quorel_store::Root& root,
                                   const quorel_store::ProjectSourceScope& scope,
                                   const quorel_store::GenericCommand& command, Patches& patches);

// The concrete sources a project source bound to `source` prefers: a camera
// or microphone its id and name, a screen its name.
std::vector<std::string> affinities_for_source(const quorel_store::Source& source);

// A time or duration is a finite number within the range of the timeline's
// times; the error names `field` ("duration is out of range: 1e+19").
ReduceResult check_finite(double value, std::string_view field);
// The same for every time of a media or a take (its clips' too), the fields
// named after `field`.
ReduceResult check_finite_media(const quorel_store::Media& media, const std::string& field);
ReduceResult check_finite_take(const quorel_store::Take& take, const std::string& field);
// A project a command brings whole may hold no time, duration or value that
// is not a finite number, and no source configuration out of its bounds; the
// error names the first such field.
ReduceResult check_finite_project(const quorel_store::Project& project);

// The sides of a render target, in pixels: what an encoder and a renderer's
// memory take, even for H.264.
inline constexpr std::int32_t kMinRenderSide = 16;
inline constexpr std::int32_t kMaxRenderSide = 8192;
// One side as a renderer or an encoder takes it, whatever the project held:
// within the bounds and even.
inline std::uint32_t bounded_render_side(std::int64_t side) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, kMinRenderSide, kMaxRenderSide)) & ~1U;
}
// A target whose sides are both within those bounds; the error names them.
ReduceResult check_render_target(const quorel_store::RenderTarget& target);

// A camera configuration within the bounds of quorel_store/camera_bounds.hpp,
// a screen region within those of quorel_store/screen_bounds.hpp; the error
// names `field` and the values.
ReduceResult check_source_configuration(const std::optional<quorel_store::SourceConfiguration>& configuration,
                                        std::string_view field);

}  // namespace quorel_store_core
