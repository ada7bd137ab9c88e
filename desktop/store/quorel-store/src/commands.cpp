/*
 * Assembles commands and tells whether a command carries the scope or source window its kind calls
 * for. The builder gathers the parts in a command it holds, with the kind kept apart so that its
 * absence can be noticed, and gives out a copy at the end. The check on needs stands apart from
 * the builder: building does not run it, so a command can be built whose scope does not suit its
 * kind, and a caller who cares has to ask.
 */
#include "quorel_store/commands.hpp"

#include <utility>

namespace quorel_store {

GenericCommandBuilder& GenericCommandBuilder::kind(CommandKind kind) {
    kind_ = std::move(kind);
    return *this;
}

GenericCommandBuilder& GenericCommandBuilder::scope(std::optional<Scope> scope) {
    command_.scope = std::move(scope);
    return *this;
}

GenericCommandBuilder& GenericCommandBuilder::transaction(std::optional<std::uint32_t> transaction) {
    command_.transaction = transaction;
    return *this;
}

GenericCommandBuilder& GenericCommandBuilder::interaction(std::optional<std::uint32_t> interaction) {
    command_.interaction = interaction;
    return *this;
}

GenericCommandBuilder& GenericCommandBuilder::source_window(std::optional<std::uint32_t> source_window) {
    command_.source_window = source_window;
    return *this;
}

// Only the kind is required; parts never set keep the values of the held command. The builder is
// left unchanged, so it can be altered and built again.
quorel_json::Result<GenericCommand> GenericCommandBuilder::build() const {
    if (!kind_.has_value()) {
        return std::unexpected(quorel_json::Error{quorel_json::missing_field("kind")});
    }
    GenericCommand command = command_;
    command.kind = *kind_;
    return command;
}

// Gives none when the need is met, otherwise a text from the kind's facts.
std::optional<std::string_view> unmet_need(const GenericCommand& command) {
    const CommandFacts& need = facts(command.kind);
    const std::optional<Scope>& scope = command.scope;
    switch (need.need) {
        case CommandNeed::None: return std::nullopt;
        case CommandNeed::Window:
            if (!command.source_window.has_value()) {
                return need.missing;
            }
            return std::nullopt;
        case CommandNeed::ProjectScope:
            if (!scope.has_value()) {
                return need.missing;
            }
            // A scope that is there but of another type gets its own text, apart from having no
            // scope at all.
            if (!scope->holds<ProjectScope>()) {
                return need.mismatch;
            }
            return std::nullopt;
        case CommandNeed::Project:
            // Whatever scope names a project will do here, not just a project scope.
            if (!scope.has_value() || scope->project_id() == nullptr) {
                return need.missing;
            }
            return std::nullopt;
        case CommandNeed::ProjectSource:
            if (!scope.has_value() || !scope->holds<ProjectSourceScope>()) {
                return need.missing;
            }
            return std::nullopt;
        case CommandNeed::ProjectAndScene:
            if (!scope.has_value() || scope->project_id() == nullptr) {
                return need.missing;
            }
            // The project is tested first, so the mismatch text means a project was named without
            // a scene.
            if (scope->scene_id() == nullptr) {
                return need.mismatch;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorel_store
