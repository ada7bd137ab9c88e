#pragma once

// Buffered content: a generic copy of JSON values that keeps an object's
// members in the order they were read, repeated names included. The data of a
// tagged object is read from it once the tag is known.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_json/read.hpp"

namespace quorel_json::detail {

struct Content;
using ContentSeq = std::vector<Content>;
using ContentMap = std::vector<std::pair<std::string, Content>>;

struct Content {
    // Alternatives in the order of JsonKind.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                 ContentSeq, ContentMap>
        data;

    JsonKind kind() const { return static_cast<JsonKind>(data.index()); }
};

// Takes the next value of any source as content.
Result<Content> buffer_value(Source& source);

// Takes the next value of any source as a tree.
Status build_value(Source& source, JsonValue& out);

// A source over content; the content must outlive it.
std::unique_ptr<Source> content_source(const Content& root);

}  // namespace quorel_json::detail
