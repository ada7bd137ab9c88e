#pragma once

// Commands in code: building an envelope, and checking an envelope against
// what its command's effect needs (the routing facts of `facts`).

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel_store/model.hpp"

namespace quorel_store {

// Assembles a `GenericCommand`; every field but `kind` defaults to none.
class GenericCommandBuilder {
public:
    GenericCommandBuilder& kind(CommandKind kind);
    GenericCommandBuilder& scope(std::optional<Scope> scope);
    GenericCommandBuilder& transaction(std::optional<std::uint32_t> transaction);
    GenericCommandBuilder& interaction(std::optional<std::uint32_t> interaction);
    GenericCommandBuilder& source_window(std::optional<std::uint32_t> source_window);

    // The envelope, or the missing-field error naming `kind` when no kind was
    // set.
    quorel_json::Result<GenericCommand> build() const;

private:
    std::optional<CommandKind> kind_;
    GenericCommand command_;
};

// The failure message when the envelope lacks what its command's effect
// needs (a source window, a scope of some kind); none when the need is met or
// the command needs nothing. Only the presence and variant of the scope are
// looked at, never whether the entity it names exists.
std::optional<std::string_view> unmet_need(const GenericCommand& command);

}  // namespace quorel_store
