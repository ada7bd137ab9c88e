/*
 * Derives from the store the facts about each project that the tour rules go by. Each call scans
 * the projects afresh and merges the findings with the previous variables: what was noted at first
 * sight is carried over, usage flags stay true once set, and the age of the last script change is
 * computed anew. The result is built from the projects now in the store, so one that has gone
 * drops out and would count as new if it came back.
 */
#include "quorel/process/main/runtime/actors/tour/variables.hpp"

#include <algorithm>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::tour {
namespace {

struct SceneFacts {
    bool any_script = false;
    std::optional<double> newest_script_update;
    bool any_takes = false;
    bool all_takes = false;
};

SceneFacts scan(const quorel_store::Project& project) {
    SceneFacts facts;
    // Without this start value a project with no scenes would count as having takes in every
    // scene, since the loop would never clear the flag. Of two scenes with takes in just one,
    // any_takes ends up true and all_takes false.
    facts.all_takes = !project.scenes.empty();
    for (const auto& [id, scene] : project.scenes) {
        facts.any_script = facts.any_script || scene.script.has_value();
        if (scene.last_script_update) {
            // The first update found is compared with itself, so no artificial minimum is needed.
            facts.newest_script_update = std::max(facts.newest_script_update.value_or(*scene.last_script_update),
                                                  *scene.last_script_update);
        }
        facts.any_takes = facts.any_takes || !scene.takes.empty();
        facts.all_takes = facts.all_takes && !scene.takes.empty();
    }
    return facts;
}

// Absent for a change not in the past, and for a system clock before the
// epoch, where the Unix time cannot be read.
std::optional<double> seconds_since(std::optional<double> newest, std::chrono::system_clock::time_point now) {
    if (!newest) {
        return std::nullopt;
    }
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) {
        return std::nullopt;
    }
    // Whole seconds and the remainder are converted separately and then added: 1.5 s after the
    // epoch becomes 1 + 500000000 / 1e9. With the newest change at 1.25 the result is 0.25.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
    const double now_seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    if (now_seconds > *newest) {
        return now_seconds - *newest;
    }
    return std::nullopt;
}

}  // namespace

TourClocks TourClocks::now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

TourVariables compute_tour_variables(const std::optional<TourVariables>& previous, const quorel_store::Root& root,
                                     const TourClocks& clocks) {
    // The first call only fixes the start time. Projects are taken in from the second call on, and
    // those found then count as seen for the first time.
    if (!previous) {
        return TourVariables{{}, clocks.monotonic};
    }
    TourVariables next{{}, previous->started_at};
    for (const auto& [key, project] : root.projects) {
        const SceneFacts facts = scan(project);
        const bool is_record = project.active_tool == quorel_store::ActiveProjectTool::Record;
        const bool is_edit = project.active_tool == quorel_store::ActiveProjectTool::Edit;
        ProjectTourVariables entry;
        entry.seconds_since_last_script_update = seconds_since(facts.newest_script_update, clocks.system);
        // Looked up by the project's own id, the key under which the entry is stored below, not by
        // the key of the root's map.
        auto before = previous->projects.find(project.id);
        if (before == previous->projects.end()) {
            entry.first_seen_at = clocks.monotonic;
            entry.has_used_record_tool = is_record;
            entry.has_used_edit_tool = is_edit;
            entry.had_no_script_at_first_sight = !facts.any_script;
            entry.has_script = facts.any_script;
            entry.had_no_takes_at_first_sight = !facts.any_takes;
            entry.has_takes = false;
            entry.every_scene_has_takes = facts.all_takes;
        } else {
            const ProjectTourVariables& old = before->second;
            entry.first_seen_at = old.first_seen_at;
            // Switching tools does not reset a flag: Record in one pass and Edit in the next
            // leaves both true.
            entry.has_used_record_tool = is_record || old.has_used_record_tool;
            entry.has_used_edit_tool = is_edit || old.has_used_edit_tool;
            entry.had_no_script_at_first_sight = old.had_no_script_at_first_sight;
            entry.has_script = facts.any_script || old.has_script;
            entry.had_no_takes_at_first_sight = old.had_no_takes_at_first_sight;
            entry.has_takes = facts.any_takes || old.has_takes;
            // Stays true even when a scene without takes is added later.
            entry.every_scene_has_takes = facts.all_takes || old.every_scene_has_takes;
        }
        next.projects.insert_or_assign(project.id, std::move(entry));
    }
    return next;
}

}  // namespace quorel::process::main::runtime::actors::tour
