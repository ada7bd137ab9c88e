#pragma once

// Automatic bindings of the projects' recording slots to the capture sources
// the application lists: a pure computation over the state.

#include <map>
#include <string>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::heuristics::source_binding {

// Project source id to the capture source id proposed for it.
using ProjectBindings = std::map<std::string, std::string>;
// Project id to that project's proposed bindings; every project of the state
// has an entry, empty when nothing is proposed.
using Bindings = std::map<std::string, ProjectBindings>;

// Proposes a connected capture source for each unbound project source, best
// score first: 1000 for each of the source's affinity keys among the slot's
// affinities (its own, or else those remembered for its kind class and
// position), 100 for the same kind (screens: the same `is_window`), and
// pairs of different kind classes never. A bound slot takes its source out
// of the running. Equal scores keep the order of the slots by `seq` and of
// the sources by id.
Bindings refresh_auto_bindings(const quorel_store::Root& state);

}  // namespace quorel::process::main::runtime::heuristics::source_binding
