/*
 * Converts the list of latest project source configurations to one JSON text and back, going
 * through a persisted record that keeps the stored shape apart from the store's own type. The
 * source kind of an entry is converted by the `project` namespace, while its preferred affinities
 * are copied as they are. Parse errors are handed on to the caller.
 */
#include "quorel_store_persistence/activity.hpp"

#include <utility>

#include "quorel_store_persistence/project.hpp"

namespace quorel_store_persistence::activity {

using namespace quorel_store;

PersistedLatestProjectSourceConfig to_persisted(const LatestProjectSourceConfig& value) {
    return PersistedLatestProjectSourceConfig{project::to_persisted(value.project_source_kind),
                                              value.preferred_source_affinities};
}

LatestProjectSourceConfig from_persisted(const PersistedLatestProjectSourceConfig& value) {
    return LatestProjectSourceConfig{project::from_persisted(value.project_source_kind),
                                     value.preferred_source_affinities};
}

std::string write_latest_project_sources_configs(const std::vector<LatestProjectSourceConfig>& value) {
    std::vector<PersistedLatestProjectSourceConfig> persisted;
    persisted.reserve(value.size());
    for (const LatestProjectSourceConfig& config : value) {
        persisted.push_back(to_persisted(config));
    }
    return to_json_text(persisted);
}

// An absent text gives an empty list and no error. A text that is present but does not parse fails
// as a whole: no partial list is returned.
quorel_json::Result<std::vector<LatestProjectSourceConfig>> read_latest_project_sources_configs(
    std::optional<std::string_view> value) {
    std::vector<LatestProjectSourceConfig> configs;
    if (!value.has_value()) {
        return configs;
    }
    auto read = from_json_text<std::vector<PersistedLatestProjectSourceConfig>>(*value);
    if (!read.has_value()) {
        return std::unexpected(std::move(read.error()));
    }
    configs.reserve(read->size());
    for (const PersistedLatestProjectSourceConfig& config : *read) {
        configs.push_back(from_persisted(config));
    }
    return configs;
}

}  // namespace quorel_store_persistence::activity
