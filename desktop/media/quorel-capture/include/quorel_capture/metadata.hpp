#pragma once

// A source manager's entry as source detection reports it. Apart from the
// rest of the library (target quorel-capture-metadata): the report's record
// is the store model's, which only its users should parse.

#include "quorel_capture/source_manager.hpp"
#include "quorel_store/model_service_records.hpp"

namespace quorel_capture {

// `id`, `name`, `kind` and `supported_configurations` from the source,
// `status` and `authorized` from the entry.
quorel_store::SourceMetadata source_metadata(const linux::source::SourceEntry& entry);

}  // namespace quorel_capture
