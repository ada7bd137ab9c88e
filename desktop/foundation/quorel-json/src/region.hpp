#pragma once

// Parsing a text into a tree puts its strings and the storage of its arrays
// and objects into one region, taken from the heap in a few large chunks
// instead of one block each. The region lives as long as any block made in it.

#include <cstddef>

#include "quorel_json/value.hpp"

namespace quorel_json::detail {

struct Region;

// While it lives, blocks made on this thread come from one region, sized
// after `text_size` bytes of JSON text. Not nested.
class RegionScope {
public:
    explicit RegionScope(std::size_t text_size);
    ~RegionScope();
    RegionScope(const RegionScope&) = delete;
    RegionScope& operator=(const RegionScope&) = delete;
};

// The cells of values, for the code that builds and walks trees.
struct Cells {
    static Cell& of(JsonValue& value) { return value.cell_; }
    static const Cell& of(const JsonValue& value) { return value.cell_; }
    static Cell& of(JsonString& name) { return name.cell_; }
    static const Cell& of(const JsonString& name) { return name.cell_; }
};

// A value being built with its member name (empty in an array): the bytes
// of a `JsonMember`, which the parse moves as they are.
struct Slot {
    Cell name;
    Cell value;
};
static_assert(sizeof(Slot) == sizeof(JsonMember));

// Lets go of what a slot holds.
void let_go_slot(Slot& slot) noexcept;

// Lets go of what the cell holds; it is left to be overwritten.
void let_go(Cell& cell) noexcept;
// Makes room for at least `count` nodes of `each` bytes, the ones there
// moved over.
void grow(Cell& cell, std::size_t count, std::size_t each);
// A deep copy of `from` into `to`, which holds nothing.
void copy_cell(const Cell& from, Cell& to);

struct ObjectBuilder {
    // The object of the members given, in any order, the last of a repeated
    // name kept. The slots are taken: what is left of them holds nothing.
    static Cell take(Slot* first, Slot* last);
};

// The array of the values of the slots given, which are taken.
Cell take_elements(Slot* first, Slot* last);

}  // namespace quorel_json::detail
