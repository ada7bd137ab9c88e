#pragma once

// Writing the service records whose members may not have a JSON form: a file
// path whose bytes are not UTF-8 has no JSON string, so a record holding one
// is refused as a whole rather than sent with text the reader cannot take.

#include <expected>
#include <string>

#include "quorel_json/value.hpp"
#include "quorel_store/model_service_records.hpp"

namespace quorel_store {

// The options as the tree that goes into the `StartRecording` message; fails
// with "path contains invalid UTF-8 characters" when a destination path is
// not valid UTF-8, and nothing is written.
std::expected<quorel_json::JsonValue, std::string> to_checked_tree(const LocalCaptureRecordingOptions& options);

}  // namespace quorel_store
