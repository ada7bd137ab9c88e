/*
 * Holds the parts of the id type that store long text on the heap, join two texts and print an id.
 */
#include "quorel_store/id.hpp"

#include <ostream>

namespace quorel_store {

// The storage bytes take the pointer, then the size; the length field only marks this form.
// Whatever the bytes held before is not released.
void Id::construct_on_heap(std::string_view text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    const std::size_t size = text.size();
    std::memcpy(bytes_, &copy, sizeof copy);
    std::memcpy(bytes_ + sizeof copy, &size, sizeof size);
    length_ = kOnHeap;
}

std::string Id::concatenate(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a);
    text.append(b);
    return text;
}

std::ostream& operator<<(std::ostream& out, const Id& id) { return out << id.view(); }

}  // namespace quorel_store
