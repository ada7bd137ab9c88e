#pragma once

// How the command dispatch treats each command, as the schema states it: the
// generated table `command_facts()` holds one entry per command.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorel_store {

enum class CommandRoute : std::uint8_t {
    Store,            // applied to the store only
    Effect,           // consumed by its effect handler before the store, never applied
    EffectThenStore,  // its effect handler runs before the store, then the store applies it
    StoreThenEffect,  // applied to the store, then its effect runs
};

// What a command's effect requires of its envelope.
enum class CommandNeed : std::uint8_t {
    None,
    Window,           // a `source_window`
    ProjectScope,     // a scope of the variant `Project`, exactly
    Project,          // a scope that carries a project id
    ProjectSource,    // a scope of the variant `ProjectSource`, exactly
    ProjectAndScene,  // a scope that carries a project id and a scene id
};

struct CommandFacts {
    std::string_view tag;   // the dotted name: the JSON tag and the name in log lines
    std::string_view name;  // the variant name of the diagnostic text
    std::uint16_t index;    // the integer tag of nested envelopes
    CommandRoute route;
    CommandNeed need;
    // The failure when the need is not met: the scope or window is absent, or
    // (for the two needs that have a second message) the scope is another
    // variant than `Project` / carries no scene id.
    std::string_view missing;
    std::string_view mismatch;

    bool handled_before_store() const {
        return route == CommandRoute::Effect || route == CommandRoute::EffectThenStore;
    }
    bool applied_to_store() const { return route != CommandRoute::Effect; }
    bool effect_after_store() const { return route == CommandRoute::StoreThenEffect; }
};

}  // namespace quorel_store
