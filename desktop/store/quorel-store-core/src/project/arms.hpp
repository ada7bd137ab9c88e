#pragma once

// The arms of the project reducer beside its timeline edits, each in a source
// of its own. An arm returns no value for a kind it does not handle; the
// reducer then tries the next one and, after its arm, walks below the project.

#include <optional>
#include <string>

#include "quorel_store_core/reduce.hpp"

namespace quorel_store_core {

// Selection, range and tool; project fields, advices and source bindings;
// takes and clip offsets; contents delete; the project's dialogs.
std::optional<ReduceResult> run_editor_arm(const quorel_store::Project& project, const std::string& project_id,
                                           const quorel_store::GenericCommand& command, Patches& patches);

// Scene creation, ordering, navigation, deletion, split and merge.
std::optional<ReduceResult> run_scene_arm(const quorel_store::Project& project, const std::string& project_id,
                                          const quorel_store::GenericCommand& command, Patches& patches);

}  // namespace quorel_store_core
