#pragma once

// The undo and redo stacks of one project. An entry holds the patches that
// undo (on `undo`) or redo (on `redo`) one recorded command and the ids of the
// command.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quorel_store/model_patches.hpp"

namespace quorel_store_core {

// What an entry keeps of its command: the ids that group entries and tell
// where the command came from. Its data is never read again, and a whole
// command would outweigh the rest of the entry many times over.
struct RecordedCommand {
    RecordedCommand() = default;
    RecordedCommand(const quorel_store::GenericCommand& command);  // NOLINT: an entry is made from its command

    std::optional<std::uint32_t> transaction;
    std::optional<std::uint32_t> interaction;
    std::optional<std::uint32_t> source_window;
};

// An entry's patches, in the order they must be applied. A patch struct
// holds every field its record has, set or not (a scene's is 400 bytes for a
// rename); the history may keep thousands of them for a whole session, so
// they are kept as their JSON text, which names only what is set, whenever
// that text reads back as the very same patches.
class StoredPatches {
public:
    StoredPatches() = default;
    explicit StoredPatches(std::vector<quorel_store::Shared<quorel_store::GenericPatch>> patches);

    // The patches, read back from their text when they are kept as text.
    std::vector<quorel_store::Shared<quorel_store::GenericPatch>> patches() const;

private:
    std::string text_;
    // Patches whose text would not read back the same (a number that is not
    // finite, bytes that are not UTF-8) stay as they are.
    std::vector<quorel_store::Shared<quorel_store::GenericPatch>> kept_;
};

struct HistoryEntry {
    StoredPatches patches;
    RecordedCommand command;
};

// A group is a run at the back of a stack that shares the transaction of the
// run's newest entry or, failing that, its interaction; comparisons are made
// against that newest entry only. An empty stack gives an empty group.
std::vector<HistoryEntry> pop_group(std::deque<HistoryEntry>& stack);

struct History {
    // Oldest first; the back is the next to undo or redo.
    std::deque<HistoryEntry> undo;
    std::deque<HistoryEntry> redo;

    void push_undo(std::vector<HistoryEntry> entries);
    void push_redo(std::vector<HistoryEntry> entries);
    // Newest first.
    std::vector<HistoryEntry> pop_undo_group() { return pop_group(undo); }
    std::vector<HistoryEntry> pop_redo_group() { return pop_group(redo); }

    // A newly recorded command. The redo stack is emptied: its patches were
    // computed against the state before this command and could corrupt the
    // project if re-applied on top of it (a segment re-inserted for a take
    // deleted since).
    void record(HistoryEntry entry);
};

// The project whose history records the command: the project id of its
// scope, when it has an `interaction`.
const std::string* recording_project(const quorel_store::GenericCommand& command);

}  // namespace quorel_store_core
