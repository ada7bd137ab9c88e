#pragma once

// The sort key of the ordered collections of a project (scenes and project
// sources), held in their `seq` fields.

#include <compare>
#include <string>
#include <utility>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"

namespace quorel_store_core {

// One key text. Keys compare byte by byte, a proper prefix first; items with
// equal keys are ordered by their ids where they are sorted.
struct LSeq {
    std::string key;

    LSeq() = default;
    explicit LSeq(std::string text) : key(std::move(text)) {}

    friend bool operator==(const LSeq&, const LSeq&) = default;
    friend std::strong_ordering operator<=>(const LSeq& a, const LSeq& b) { return a.key.compare(b.key) <=> 0; }
};

// The key is written as a bare JSON string and read from a string only, with
// no check of its characters.
void write_json(quorel_json::Writer& writer, const LSeq& value);
quorel_json::Status read_json(quorel_json::Source& source, LSeq& value);
// `LSeq("key")`.
void write_debug(std::string& out, const LSeq& value);

}  // namespace quorel_store_core
