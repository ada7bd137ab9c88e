#include "quorel_store_core/history.hpp"

#include <utility>

namespace quorel_store_core {
namespace {

bool same_group(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
    return a.has_value() && b.has_value() && *a == *b;
}

}  // namespace

RecordedCommand::RecordedCommand(const quorel_store::GenericCommand& command)
    : transaction(command.transaction), interaction(command.interaction), source_window(command.source_window) {}

std::vector<HistoryEntry> pop_group(std::deque<HistoryEntry>& stack) {
    std::vector<HistoryEntry> group;
    if (stack.empty()) {
        return group;
    }
    group.push_back(std::move(stack.back()));
    stack.pop_back();
    const auto transaction = group.front().command.transaction;
    const auto interaction = group.front().command.interaction;
    while (!stack.empty()) {
        const RecordedCommand& next = stack.back().command;
        if (!same_group(transaction, next.transaction) && !same_group(interaction, next.interaction)) {
            break;
        }
        group.push_back(std::move(stack.back()));
        stack.pop_back();
    }
    return group;
}

void History::push_undo(std::vector<HistoryEntry> entries) {
    for (HistoryEntry& entry : entries) {
        undo.push_back(std::move(entry));
    }
}

void History::push_redo(std::vector<HistoryEntry> entries) {
    for (HistoryEntry& entry : entries) {
        redo.push_back(std::move(entry));
    }
}

void History::record(HistoryEntry entry) {
    // The entry may stay for the project's whole session: no spare room.
    entry.patches.shrink_to_fit();
    undo.push_back(std::move(entry));
    redo.clear();
}

const std::string* recording_project(const quorel_store::GenericCommand& command) {
    if (!command.scope.has_value() || !command.interaction.has_value()) {
        return nullptr;
    }
    return command.scope->project_id();
}

}  // namespace quorel_store_core
