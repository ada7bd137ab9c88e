/*
 * Checks how history entries are grouped for undo and redo, how they move between the two stacks,
 * how their patches are stored, and which commands are recorded at all. Entries carry a numeric
 * tag in an otherwise unused command field, so a group can be compared as a plain list of tags in
 * the order it was popped.
 */
#include "quorel_store_core/history.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorel_store_core {
namespace {

using quorel_store::GenericCommand;

// An entry whose command is told apart by its `source_window`.
HistoryEntry entry(std::uint32_t tag, std::optional<std::uint32_t> transaction,
                   std::optional<std::uint32_t> interaction) {
    GenericCommand command;
    command.transaction = transaction;
    command.interaction = interaction;
    command.source_window = tag;
    return {{}, command};
}

// Works only on entries made by `entry`, since the optional tag is read without a check.
std::vector<std::uint32_t> tags(const std::vector<HistoryEntry>& group) {
    std::vector<std::uint32_t> out;
    for (const auto& e : group) {
        out.push_back(*e.command.source_window);
    }
    return out;
}

using Ids = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;

TEST(PopGroup, RunsAtTheBackMatchedAgainstTheNewest) {
    struct Case {
        std::string name;
        std::vector<Ids> recorded;  // oldest first, (transaction, interaction)
        std::vector<std::vector<std::uint32_t>> groups;
    };
    const std::optional<std::uint32_t> none;
    for (const Case& c : {
             // The newest entry has interaction 2 and stands alone; the two of interaction 1 then
             // leave together, newest first.
             Case{"interactions 1 1 2", {{none, 1}, {none, 1}, {none, 2}}, {{2}, {1, 0}}},
             Case{"one transaction", {{9, 3}, {9, 4}, {9, 5}}, {{2, 1, 0}}},
             Case{"interactions 1 2 1", {{none, 1}, {none, 2}, {none, 1}}, {{2}, {1}, {0}}},
             Case{"no ids", {{none, none}, {none, none}}, {{1}, {0}}},
             Case{"transaction or interaction", {{4, 1}, {none, 7}, {4, 7}}, {{2, 1, 0}}},
         }) {
        SCOPED_TRACE(c.name);
        std::deque<HistoryEntry> stack;
        for (std::uint32_t i = 0; i < c.recorded.size(); ++i) {
            stack.push_back(entry(i, c.recorded[i].first, c.recorded[i].second));
        }
        for (const auto& group : c.groups) {
            EXPECT_EQ(tags(pop_group(stack)), group);
        }
        EXPECT_TRUE(stack.empty());
        // Popping an empty stack is allowed and gives an empty group.
        EXPECT_TRUE(pop_group(stack).empty());
    }
}

TEST(History, GroupsCanDifferOnTheTwoStacks) {
    // Recorded C, B, A; undone as one group (A's transaction takes B, A's
    // interaction takes C). On `redo` the group forms against C's entry,
    // which shares nothing with B: C comes back alone.
    History history;
    history.record(entry(0, std::nullopt, 5));  // C
    history.record(entry(1, 7, 6));             // B
    history.record(entry(2, 7, 5));             // A
    auto undone = history.pop_undo_group();
    EXPECT_EQ(tags(undone), (std::vector<std::uint32_t>{2, 1, 0}));
    // The group is pushed in the order it was popped, so C, the oldest, ends at the back and is
    // the first to be redone.
    history.push_redo(std::move(undone));
    EXPECT_EQ(tags(history.pop_redo_group()), (std::vector<std::uint32_t>{0}));
    // B and A share transaction 7, so they come back together, B first as it was recorded first.
    EXPECT_EQ(tags(history.pop_redo_group()), (std::vector<std::uint32_t>{1, 2}));
}

TEST(History, RecordingEmptiesRedo) {
    History history;
    history.record(entry(0, std::nullopt, 1));
    history.push_redo(history.pop_undo_group());
    ASSERT_EQ(history.redo.size(), 1u);
    // Moving an entry back to the undo stack must leave redo alone, or a redo of several groups
    // would lose the remaining ones after its first step. Only `record` clears redo.
    history.push_undo({entry(1, std::nullopt, 2)});  // a redo step moving back
    EXPECT_EQ(history.redo.size(), 1u);
    history.record(entry(2, std::nullopt, 3));
    EXPECT_TRUE(history.redo.empty());
    // The entries tagged 1 and 2; the one tagged 0 had moved to redo and was dropped there.
    EXPECT_EQ(history.undo.size(), 2u);
}

// Entries keep their patches as JSON text only where it reads back the same;
// the rest stay as they were, and every kind comes back equal.
TEST(StoredPatches, GiveBackTheSamePatches) {
    using namespace quorel_store;
    auto scene_patch = [](ScenePatch patch) {
        return Shared<GenericPatch>(GenericPatch{PatchKind{std::move(patch)}, Scope{SceneScope{"p", "s"}}});
    };
    ScenePatch renamed;
    // The quotes and the line break have to be escaped in JSON, so this checks the text form on
    // more than plain letters.
    renamed.name = std::string("Intro \"1\"\n");
    ScenePatch cleared;
    cleared.script = std::nullopt;
    ScenePatch not_utf8;
    // The bytes 0xff and 0xfe never occur in UTF-8, so a JSON string cannot carry them unchanged.
    not_utf8.name = std::string("\xff\xfe");
    ScenePatch infinite;
    // JSON has no number for infinity.
    infinite.last_script_update = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<Shared<GenericPatch>> patches;
    };
    for (const Case& c : {
             Case{"none", {}},
             Case{"rename and clear", {scene_patch(renamed), scene_patch(cleared)}},
             Case{"bytes that are not UTF-8", {scene_patch(not_utf8)}},
             Case{"an infinite number", {scene_patch(renamed), scene_patch(infinite)}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoredPatches(c.patches).patches(), c.patches);
    }
}

TEST(RecordingProject, ProjectScopeAndInteraction) {
    GenericCommand command;
    EXPECT_EQ(recording_project(command), nullptr);
    command.scope = quorel_store::Scope{quorel_store::ClipScope{"p", "s", "t", "c"}};
    EXPECT_EQ(recording_project(command), nullptr);  // no interaction
    command.interaction = 1;
    ASSERT_NE(recording_project(command), nullptr);
    EXPECT_EQ(*recording_project(command), "p");
    // The interaction is still set here, so the null result comes from the scope: a source belongs
    // to no project.
    command.scope = quorel_store::Scope{quorel_store::SourceScope{"screen"}};
    EXPECT_EQ(recording_project(command), nullptr);
}

}  // namespace
}  // namespace quorel_store_core
