/*
 * Keeps what undo and redo need: two stacks of entries, each pairing a list of patches with a few
 * fields of the command it came from. Patches are held as JSON text when that text reads back
 * equal, otherwise as objects. A new command enters through record, while an undo or redo takes a
 * whole group off one stack with pop_group and puts its counterpart on the other.
 */
#include "quorel_store_core/history.hpp"

#include <utility>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace quorel_store_core {
namespace {

using PatchVector = std::vector<quorel_store::Shared<quorel_store::GenericPatch>>;

std::optional<PatchVector> read_patches(std::string_view text) {
    PatchVector patches;
    auto status = quorel_json::read_text(
        text, [&](quorel_json::Source& source) { return quorel_store::read_json(source, patches); });
    if (!status) {
        return std::nullopt;
    }
    return patches;
}

// Two absent ids do not match; otherwise neighbouring commands without a transaction would all be
// undone together.
bool same_group(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
    return a.has_value() && b.has_value() && *a == *b;
}

}  // namespace

StoredPatches::StoredPatches(PatchVector patches) {
    if (patches.empty()) {
        return;
    }
    std::string text;
    quorel_json::TextWriter writer(text);
    quorel_store::write_json(writer, patches);
    // Kept as text only when the text gives back exactly these patches: the
    // check costs one read per recorded command, an undo that restores
    // something else would cost the user's work.
    if (!writer.failure()) {
        if (auto read = read_patches(text); read && *read == patches) {
            text.shrink_to_fit();
            text_ = std::move(text);
            return;
        }
    }
    patches.shrink_to_fit();
    kept_ = std::move(patches);
}

PatchVector StoredPatches::patches() const {
    // Empty text means kept_ holds the list, which also covers a list that was empty from the
    // start.
    if (text_.empty()) {
        return kept_;
    }
    // The text read back once already when it was stored.
    return *read_patches(text_);
}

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
    // Each entry is compared with the one popped first, not with its neighbour, and one shared id
    // is enough. If the first has transaction 7 and interaction 3, then (7, none) and (none, 3)
    // both join and (none, none) ends the group. The result is newest first.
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
    undo.push_back(std::move(entry));
    // The redo entries were made for the state before this command, so they cannot be replayed on
    // top of it.
    redo.clear();
}

const std::string* recording_project(const quorel_store::GenericCommand& command) {
    if (!command.scope.has_value() || !command.interaction.has_value()) {
        return nullptr;
    }
    return command.scope->project_id();
}

}  // namespace quorel_store_core
