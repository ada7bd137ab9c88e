/*
 * Builds new projects from a template name and makes and checks the ids they use. Both templates
 * start from the same default project, whose own id and source ids come from the one UUID
 * generator. The id check is purely textual and looks nothing up.
 */
#include "process/main/runtime/actors/project/templates.hpp"

#include <utility>

#include <uuid/uuid.h>

#include "quorel_store/model.hpp"
#include "quorel_store_core/sequence.hpp"

namespace quorel::process::main::runtime::actors::project {

std::string new_uuid() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 32 digits, 4 hyphens and the terminating NUL that the unparse call writes; the returned
    // string leaves the NUL out.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

bool is_made_id(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t at = 0; at < id.size(); ++at) {
        const char c = id[at];
        const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
        // Position picks the test: index 8 must be a hyphen, index 9 a digit or a to f, so "A"
        // fails.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

quorel_store::Project default_project() {
    quorel_store::Project project = quorel_store::Project::initial();
    project.id = new_uuid();
    project.name = "Untitled";
    // Drops any sources the initial project brings, so just the three below remain.
    project.sources.clear();
    // Shared by the whole loop, so the keys follow the array's order.
    quorel_store::LSeq cursor = quorel_store_core::lseq_new();
    const std::pair<const char*, quorel_store::SourceKind> sources[] = {
        {"Camera", quorel_store::SourceKind{quorel_store::SourceKind::Camera{}}},
        {"Microphone", quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}}},
        {"Screen", quorel_store::SourceKind{quorel_store::SourceKind::Screen{false}}},
    };
    for (const auto& [name, kind] : sources) {
        quorel_store::ProjectSource source;
        source.id = new_uuid();
        source.seq = quorel_store_core::lseq_next_key(cursor);
        source.name = name;
        source.kind = kind;
        source.enabled = true;
        // Copied first, as the source that holds it is moved into the map under this key.
        quorel_store::Id id = source.id;
        project.sources.emplace(std::move(id), std::move(source));
    }
    return project;
}

std::expected<quorel_store::Project, std::string> template_from_name(const std::string& name) {
    if (name == "empty") {
        return default_project();
    }
    if (name == "example") {
        quorel_store::Project project = default_project();
        project.scenes.clear();
        return project;
    }
    return std::unexpected("Unknown project template: " + name);
}

}  // namespace quorel::process::main::runtime::actors::project
