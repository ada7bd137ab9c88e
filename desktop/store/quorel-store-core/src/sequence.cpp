/*
 * Makes text keys that order the items of a list, so that an item can go between two others
 * without changing their keys. The lookup at the end finds the neighbours of the wanted place in a
 * sorted list, the midpoint routine builds a text between their keys, and a random suffix makes it
 * unlikely that two keys drawn for the same gap are equal. The random engine is kept per thread
 * and is the only state that outlives a call.
 */
#include "quorel_store_core/sequence.hpp"

#include <algorithm>
#include <random>

#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"

namespace quorel_store_core {
namespace {

constexpr std::string_view kSequenceTarget = "quorel_store_core::sequence";
constexpr char kLowest = '!';
constexpr char kHighest = '~';
constexpr char kMiddle = 'O';
// The distribution includes its upper bound, so ending at '}' keeps drawn digits below '~', the
// digit that pads an upper key.
constexpr char kLastDrawn = '}';
constexpr std::size_t kSuffixLength = 3;

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

// Reseeds the calling thread's engine only; keys made on other threads go on with their own random
// sequence.
void seed_sequence_keys(std::uint64_t seed) { generator().seed(seed); }

namespace {

void append_suffix(std::string& key) {
    std::uniform_int_distribution<int> byte(kLowest, kLastDrawn);
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        key.push_back(static_cast<char>(byte(generator())));
    }
}

std::string debug_id(const std::optional<std::string>& id) {
    if (!id.has_value()) {
        return "None";
    }
    std::string out = "Some(";
    quorel_json::debug_string(out, *id);
    out += ')';
    return out;
}

}  // namespace

// With no neighbours, '!' (33) and '~' (126) give 33 + 93 / 2 = 79, which is 'O'. Between "O" and
// "P" the digits differ by one, so 'O' is kept and the closing middle digit makes "OO".
std::string lseq_midpoint(const std::optional<LSeq>& previous, const std::optional<LSeq>& following) {
    std::string lower = previous.has_value() ? previous->value : std::string(1, kLowest);
    std::string upper = following.has_value() ? following->value : std::string(1, kHighest);
    const std::size_t n = std::max(lower.size(), upper.size());
    lower.resize(n, kLowest);
    upper.resize(n, kHighest);
    std::string result;
    result.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes compare unsigned: stored keys may hold any byte.
        const auto lo = static_cast<unsigned char>(lower[i]);
        const auto hi = static_cast<unsigned char>(upper[i]);
        if (lo < hi) {
            result.push_back(static_cast<char>(lo + (hi - lo) / 2));
            // A gap of two or more leaves a digit strictly between the two, so a suffix added
            // later cannot carry the key past either neighbour. A gap of one rounds down to the
            // lower digit, and the next position has to decide.
            if (hi - lo >= 2) {
                return result;
            }
        } else {
            result.push_back(static_cast<char>(lo));
        }
    }
    // The result equals the padded lower text; one middle digit more sorts
    // after it.
    result.push_back(kMiddle);
    return result;
}

LSeq lseq_between(const std::optional<LSeq>& previous, const std::optional<LSeq>& following) {
    LSeq key{lseq_midpoint(previous, following)};
    append_suffix(key.value);
    return key;
}

LSeq lseq_new() { return lseq_between(std::nullopt, std::nullopt); }

LSeq lseq_next_key(LSeq& current) {
    current = lseq_between(current, std::nullopt);
    return current;
}

namespace detail {

// Every entry must have its `seq` set, as it is dereferenced unchecked. Equal keys fall back to
// the id, so the order does not depend on how the entries arrived.
void sort_entries(std::vector<SequenceEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const SequenceEntry& a, const SequenceEntry& b) {
        if (a.seq->value != b.seq->value) {
            return a.seq->value < b.seq->value;
        }
        return a.id < b.id;
    });
}

// `sorted` must already be in key order, since neighbours are taken by position. A given previous
// id decides alone: if it is not found, the following id is not tried.
std::expected<LSeq, std::string> generate_between(std::span<const SequenceEntry> sorted,
                                                  const std::optional<std::string>& previous_id,
                                                  const std::optional<std::string>& following_id) {
    if (sorted.empty()) {
        return lseq_new();
    }
    auto find = [&sorted](const std::string& id) {
        return std::find_if(sorted.begin(), sorted.end(), [&id](const SequenceEntry& e) { return e.id == id; });
    };
    if (previous_id.has_value()) {
        auto found = find(*previous_id);
        if (found != sorted.end()) {
            auto next = found + 1;
            return lseq_between(*found->seq, next == sorted.end() ? std::nullopt : std::optional<LSeq>(*next->seq));
        }
    } else if (following_id.has_value()) {
        auto found = find(*following_id);
        if (found != sorted.end()) {
            return lseq_between(found == sorted.begin() ? std::nullopt : std::optional<LSeq>(*(found - 1)->seq),
                                *found->seq);
        }
    }
    quorel_log::warn(kSequenceTarget, "Unable to generate lseq for sequence, dumping items information:");
    quorel_log::warn(kSequenceTarget, " Previous ID: {}", debug_id(previous_id));
    quorel_log::warn(kSequenceTarget, " Following ID: {}", debug_id(following_id));
    quorel_log::warn(kSequenceTarget, " Items:");
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::string id;
        quorel_json::debug_string(id, sorted[i].id);
        quorel_log::warn(kSequenceTarget, "  - {}: {}", i, id);
    }
    return std::unexpected(std::string(kGenerateLSeqError));
}

}  // namespace detail
}  // namespace quorel_store_core
