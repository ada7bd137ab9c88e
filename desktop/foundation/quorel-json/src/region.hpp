#pragma once

// Parsing a text into a tree puts the storage of its arrays and objects into
// one region, taken from the heap in a few large chunks instead of one block
// per container. The region lives as long as any container made in it.

#include <cstddef>
#include <span>

#include "quorel_json/value.hpp"

namespace quorel_json::detail {

struct Region;

// While it lives, arrays and objects made on this thread take their storage
// from one region, sized after `text_size` bytes of JSON text. Not nested.
class RegionScope {
public:
    explicit RegionScope(std::size_t text_size);
    ~RegionScope();
    RegionScope(const RegionScope&) = delete;
    RegionScope& operator=(const RegionScope&) = delete;
};

struct ObjectBuilder {
    // An object of the members given, in any order, the last of a repeated
    // name kept; the members are left moved from.
    static JsonObject take(std::span<JsonMember> members);
};

}  // namespace quorel_json::detail
