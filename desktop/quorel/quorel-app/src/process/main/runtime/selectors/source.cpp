/*
 * Turns the recorder's active target into a list of capture sources by following each id through
 * the project's sources to the bound entry among the app's sources. It is all or nothing: the
 * first lookup that fails ends it with an error and no partial list.
 */
#include "quorel/process/main/runtime/selectors/source.hpp"

namespace quorel::process::main::runtime::selectors::source {

std::string SourceSelectionError::display() const {
    return kind == Kind::UnbindedSource ? std::string("unbinded source") : message;
}

std::expected<std::vector<SelectedSource>, SourceSelectionError> recording_target(const quorel_store::Root& state) {
    const auto& target = state.recorder.active_target;
    if (!target) {
        return std::unexpected(SourceSelectionError::other(kNoActiveTarget));
    }
    const auto project = state.projects.find(target->project_id);
    if (project == state.projects.end()) {
        return std::unexpected(SourceSelectionError::other(kInvalidProjectTarget));
    }
    const auto& project_sources = project->second.sources;
    const auto& capture_sources = state.app.sources;
    std::vector<SelectedSource> selected;
    selected.reserve(target->sources.size());
    // Results follow the order in which the target lists its sources.
    for (const std::string& project_source_id : target->sources) {
        const auto project_source = project_sources.find(project_source_id);
        if (project_source == project_sources.end()) {
            return std::unexpected(SourceSelectionError::other(kInvalidSourceTarget));
        }
        const auto& bound = project_source->second.binded_source;
        // A missing binding has its own error kind, so a caller can tell it from an id that does
        // not resolve.
        if (!bound) {
            return std::unexpected(SourceSelectionError::unbinded());
        }
        const auto capture = capture_sources.find(*bound);
        if (capture == capture_sources.end()) {
            return std::unexpected(SourceSelectionError::other(kInvalidSourceTarget));
        }
        // The id and kind come from the capture source, the configuration and project source id
        // from the project's side.
        selected.push_back(SelectedSource{capture->second.id, project_source->second.preferred_source_configuration,
                                          project_source_id, capture->second.kind});
    }
    return selected;
}

}  // namespace quorel::process::main::runtime::selectors::source
