#pragma once

// The JSON value of the activity database's "latest_project_sources_configs"
// row: the project sources of the most recent project, as a JSON array of
// `PersistedLatestProjectSourceConfig`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/read.hpp"
#include "quorel_store/model_persisted.hpp"

namespace quorel_store_persistence::activity {

inline constexpr std::string_view kLatestProjectSourcesConfigsKey = "latest_project_sources_configs";

quorel_store::PersistedLatestProjectSourceConfig to_persisted(const quorel_store::LatestProjectSourceConfig& value);
quorel_store::LatestProjectSourceConfig from_persisted(const quorel_store::PersistedLatestProjectSourceConfig& value);

std::string write_latest_project_sources_configs(const std::vector<quorel_store::LatestProjectSourceConfig>& value);
// No row gives the empty list.
quorel_json::Result<std::vector<quorel_store::LatestProjectSourceConfig>> read_latest_project_sources_configs(
    std::optional<std::string_view> value);

}  // namespace quorel_store_persistence::activity
