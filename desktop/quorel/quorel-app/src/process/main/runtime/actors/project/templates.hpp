#pragma once

// New projects: the templates by name and the default project they build on.

#include <expected>
#include <string>
#include <string_view>

namespace quorel_store {
struct Project;
}

namespace quorel::process::main::runtime::actors::project {

inline constexpr const char* kDefaultTemplate = "empty";

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();
// Whether `id` has the form `new_uuid` gives: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens. Media
// ids name files of the bundle, so one of any other form (a "/" or "..", from
// a project file or a command) must never reach a path.
bool is_made_id(std::string_view id);

// "empty" and "example" (matched exactly); any other name fails with
// "Unknown project template: " and the name.
std::expected<quorel_store::Project, std::string> template_from_name(const std::string& name);

// A new id, the name "Untitled" and three enabled sources: "Camera",
// "Microphone" and "Screen", in that sequence order.
quorel_store::Project default_project();

}  // namespace quorel::process::main::runtime::actors::project
