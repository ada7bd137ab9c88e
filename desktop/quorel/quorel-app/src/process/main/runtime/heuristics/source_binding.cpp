#include "quorel/process/main/runtime/heuristics/source_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/sequence.hpp"

namespace quorel::process::main::runtime::heuristics::source_binding {
namespace {

using quorel_store::ProjectSource;
using quorel_store::Source;
using quorel_store::SourceKind;

constexpr std::int32_t kAffinityMatch = 1000;
constexpr std::int32_t kSameKind = 100;
constexpr std::int32_t kOtherClass = -100000;

// Screens and windows form one class: a screen slot may take a window.
enum class KindClass : std::uint8_t { Camera, Microphone, Screen };

KindClass class_of(const SourceKind& kind) {
    if (kind.holds<SourceKind::Camera>()) {
        return KindClass::Camera;
    }
    return kind.holds<SourceKind::Microphone>() ? KindClass::Microphone : KindClass::Screen;
}

bool same_kind_bonus(const SourceKind& source, const SourceKind& slot) {
    const auto* source_screen = source.get_if<SourceKind::Screen>();
    const auto* slot_screen = slot.get_if<SourceKind::Screen>();
    if (source_screen == nullptr || slot_screen == nullptr) {
        return true;
    }
    return source_screen->is_window == slot_screen->is_window;
}

std::int32_t score(const Source& source, const ProjectSource& slot, const std::vector<std::string>& affinities) {
    std::int32_t total = 0;
    for (const std::string& key : quorel_store_core::affinities_for_source(source)) {
        if (std::find(affinities.begin(), affinities.end(), key) != affinities.end()) {
            total += kAffinityMatch;
        }
    }
    if (class_of(source.kind) != class_of(slot.kind)) {
        return total + kOtherClass;
    }
    return same_kind_bonus(source.kind, slot.kind) ? total + kSameKind : total;
}

// The slot's own affinities or, without them, those remembered for the
// configuration at its position among the project's slots of its class.
const std::vector<std::string>* affinities_of(const ProjectSource& slot,
                                              const std::vector<const ProjectSource*>& slots,
                                              const std::vector<quorel_store::LatestProjectSourceConfig>& latest) {
    if (!slot.preferred_source_affinities.empty()) {
        return &slot.preferred_source_affinities;
    }
    const KindClass kind_class = class_of(slot.kind);
    std::size_t position = 0;
    for (const ProjectSource* other : slots) {
        if (other == &slot) {
            break;
        }
        if (class_of(other->kind) == kind_class) {
            ++position;
        }
    }
    for (const auto& config : latest) {
        if (class_of(config.project_source_kind) != kind_class) {
            continue;
        }
        if (position == 0) {
            return &config.preferred_source_affinities;
        }
        --position;
    }
    return nullptr;
}

struct Pair {
    const Source* source;
    const ProjectSource* slot;
    std::int32_t score;
};

ProjectBindings bind_project(const quorel_store::Project& project, const std::vector<const Source*>& candidates,
                             const std::vector<quorel_store::LatestProjectSourceConfig>& latest) {
    const std::vector<const ProjectSource*> slots = quorel_store_core::sorted_by_sequence(project.sources);
    static const std::vector<std::string> kNone;
    std::vector<Pair> pairs;
    for (const ProjectSource* slot : slots) {
        const std::vector<std::string>* affinities = affinities_of(*slot, slots, latest);
        for (const Source* source : candidates) {
            const std::int32_t value = score(*source, *slot, affinities == nullptr ? kNone : *affinities);
            if (value >= 0) {
                pairs.push_back({source, slot, value});
            }
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.score > b.score; });

    std::set<const Source*> used;
    ProjectBindings bindings;
    for (const Pair& pair : pairs) {
        if (pair.slot->binded_source) {
            used.insert(pair.source);
            continue;
        }
        if (used.contains(pair.source) || bindings.contains(std::string(pair.slot->id))) {
            continue;
        }
        bindings.emplace(pair.slot->id, pair.source->id);
        used.insert(pair.source);
    }
    return bindings;
}

}  // namespace

Bindings refresh_auto_bindings(const quorel_store::Root& state) {
    // The map's order, ascending ids, decides between equal scores.
    std::vector<const Source*> candidates;
    for (const auto& [id, source] : state.app.sources) {
        if (source.status == quorel_store::SourceStatus::Connected) {
            candidates.push_back(&source);
        }
    }
    const auto& latest = state.app.activity.latest_project_sources_configs;
    Bindings result;
    for (const auto& [project_id, project] : state.projects) {
        result.emplace(project_id, bind_project(project, candidates, latest));
    }
    return result;
}

}  // namespace quorel::process::main::runtime::heuristics::source_binding
