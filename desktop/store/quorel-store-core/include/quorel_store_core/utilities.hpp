#pragma once

// Small operations on the values that scene scripts, transcripts and scene
// timelines hold, for the reducers and actors around the store.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel_store_core {

// The document positions a block takes: two for its opening and closing
// (also for every list item) plus what it holds, one per character of text.
std::uint64_t block_node_size(const quorel_store::BlockNode& block);

// The position at the end of a script: inside a last paragraph, after its
// last character; after the closing of any other last block; 0 when empty.
std::uint64_t end_position(const quorel_store::RichText& script);

// New tokens for an edited range whose new text has exactly as many words as
// the range has tokens: word i takes the time slot of token i. `words` holds
// at least as many words as `replaced` has tokens.
void retext_tokens(std::span<const quorel_store::TranscriptionToken> replaced, std::span<const std::string_view> words,
                   std::vector<quorel_store::TranscriptionToken>& out);

// The segment changes of a range cut out of a scene timeline, over the cut's
// own segment state: while the cut works an update holds the segment before
// and after it; the list it returns keeps the state after.
template <typename State>
struct SegmentChange {
    struct Insertion {
        State state;
    };
    struct Update {
        State state;
    };
    struct Deletion {
        State state;
    };
    std::variant<Insertion, Update, Deletion> value;
};

template <typename State>
struct WorkingSegmentChange {
    struct Insertion {
        State state;
    };
    struct Update {
        State before;
        State after;
    };
    struct Deletion {
        State state;
    };
    std::variant<Insertion, Update, Deletion> value;
};

// One result entry per working entry, in order; the states move.
template <typename State>
std::vector<SegmentChange<State>> collect_segment_changes(std::vector<WorkingSegmentChange<State>> working) {
    using Result = SegmentChange<State>;
    using Working = WorkingSegmentChange<State>;
    std::vector<Result> changes;
    changes.reserve(working.size());
    for (Working& change : working) {
        if (auto* insertion = std::get_if<typename Working::Insertion>(&change.value)) {
            changes.push_back(Result{typename Result::Insertion{std::move(insertion->state)}});
        } else if (auto* update = std::get_if<typename Working::Update>(&change.value)) {
            changes.push_back(Result{typename Result::Update{std::move(update->after)}});
        } else {
            auto& deletion = std::get<typename Working::Deletion>(change.value);
            changes.push_back(Result{typename Result::Deletion{std::move(deletion.state)}});
        }
    }
    return changes;
}

}  // namespace quorel_store_core
