#include "quorel_store/commands.hpp"

#include <utility>
#include <variant>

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

quorel_json::Result<GenericCommand> GenericCommandBuilder::build() const {
    if (!kind_.has_value()) {
        return std::unexpected(quorel_json::Error{quorel_json::missing_field("kind")});
    }
    GenericCommand command = command_;
    command.kind = *kind_;
    return command;
}

namespace {

// The project id and the scene id that a scope carries, where it has them.
struct ScopeIds {
    std::optional<std::string_view> project;
    std::optional<std::string_view> scene;
};

ScopeIds ids_of(const Scope& scope) {
    return std::visit(
        [](const auto& ids) {
            ScopeIds found;
            if constexpr (requires { ids.project_id; }) {
                found.project = ids.project_id;
            }
            if constexpr (requires { ids.scene_id; }) {
                found.scene = ids.scene_id;
            }
            return found;
        },
        scope.value);
}

}  // namespace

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
            if (!std::holds_alternative<ProjectScope>(scope->value)) {
                return need.mismatch;
            }
            return std::nullopt;
        case CommandNeed::Project:
            if (!scope.has_value() || !ids_of(*scope).project.has_value()) {
                return need.missing;
            }
            return std::nullopt;
        case CommandNeed::ProjectSource:
            if (!scope.has_value() || !std::holds_alternative<ProjectSourceScope>(scope->value)) {
                return need.missing;
            }
            return std::nullopt;
        case CommandNeed::ProjectAndScene:
            if (!scope.has_value() || !ids_of(*scope).project.has_value()) {
                return need.missing;
            }
            if (!ids_of(*scope).scene.has_value()) {
                return need.mismatch;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorel_store
