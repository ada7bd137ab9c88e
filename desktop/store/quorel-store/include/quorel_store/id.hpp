#pragma once

// The id of an entity as the store holds it: the key of the maps of entities,
// the `id` field of the project's scenes, takes, clips, segments, medias and
// sources, and the scene, take and clip a clip segment shows.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace quorel_store {

// The ids the program makes are UUID texts of 36 bytes, more than a
// std::string keeps in itself, so an entity put in its map paid one
// allocation for the key and one for its field. An `Id` keeps a text of up to
// `kInPlace` bytes in itself; a longer one, which a file or a message may
// hold, goes on the heap and behaves the same. It stands for its text: it is
// compared, ordered and hashed as the text, converts to a string view where
// one is taken, and {fmt} writes it as the text.
class Id {
public:
    static constexpr std::size_t kInPlace = 38;

    Id() noexcept = default;
    Id(std::string_view text) { construct(text); }                // NOLINT: an id stands for its text
    Id(const std::string& text) { construct(text); }              // NOLINT
    Id(const char* text) { construct(std::string_view(text)); }  // NOLINT
    Id(const Id& other) { construct(other.view()); }
    Id(Id&& other) noexcept { take(other); }
    Id& operator=(const Id& other) {
        assign(other.view());
        return *this;
    }
    Id& operator=(Id&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    Id& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    Id& operator=(const std::string& text) {
        assign(text);
        return *this;
    }
    Id& operator=(const char* text) {
        assign(std::string_view(text));
        return *this;
    }
    ~Id() { release(); }

    std::size_t size() const noexcept { return on_heap() ? heap_size() : length_; }
    std::size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    // The text, followed by a null byte.
    const char* data() const noexcept { return on_heap() ? heap_data() : bytes_; }
    const char* c_str() const noexcept { return data(); }
    std::string_view view() const noexcept { return {data(), size()}; }
    std::string str() const { return std::string(view()); }

    operator std::string_view() const noexcept { return view(); }  // NOLINT: an id stands for its text
    // Explicit: a string made in passing would be an allocation, and a view
    // kept of it a view of a text that is gone.
    explicit operator std::string() const { return str(); }

    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }

    // One overload per kind of text, so that none takes a conversion that
    // another takes too.
    friend bool operator==(const Id& a, const Id& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Id& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Id& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const Id& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const Id& a, const Id& b) noexcept { return a.view() <=> b.view(); }
    friend std::strong_ordering operator<=>(const Id& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const Id& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const Id& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }

    friend std::string operator+(const Id& a, const Id& b) { return concatenate(a.view(), b.view()); }
    friend std::string operator+(const Id& a, std::string_view b) { return concatenate(a.view(), b); }
    friend std::string operator+(const Id& a, const std::string& b) { return concatenate(a.view(), b); }
    friend std::string operator+(const Id& a, const char* b) { return concatenate(a.view(), b); }
    friend std::string operator+(std::string_view a, const Id& b) { return concatenate(a, b.view()); }
    friend std::string operator+(const std::string& a, const Id& b) { return concatenate(a, b.view()); }
    friend std::string operator+(const char* a, const Id& b) { return concatenate(a, b.view()); }

    friend std::ostream& operator<<(std::ostream& out, const Id& id);

private:
    static constexpr std::uint8_t kOnHeap = 0xff;

    bool on_heap() const noexcept { return length_ == kOnHeap; }
    // A text on the heap: its pointer and size are kept in the bytes.
    const char* heap_data() const noexcept {
        const char* pointer = nullptr;
        std::memcpy(&pointer, bytes_, sizeof pointer);
        return pointer;
    }
    std::size_t heap_size() const noexcept {
        std::size_t size = 0;
        std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
        return size;
    }

    void construct(std::string_view text) {
        if (text.size() <= kInPlace) {
            // An empty view may have no bytes at all to copy from.
            if (!text.empty()) {
                std::memcpy(bytes_, text.data(), text.size());
            }
            bytes_[text.size()] = '\0';
            length_ = static_cast<std::uint8_t>(text.size());
        } else {
            construct_on_heap(text);
        }
    }
    // Out of line: a long id is rare.
    void construct_on_heap(std::string_view text);
    void assign(std::string_view text) {
        // `text` may lie inside this id, so a heap text goes only after the
        // new one is made.
        if (text.size() <= kInPlace && !on_heap()) {
            if (!text.empty()) {
                std::memmove(bytes_, text.data(), text.size());
            }
            bytes_[text.size()] = '\0';
            length_ = static_cast<std::uint8_t>(text.size());
            return;
        }
        Id copy(text);
        *this = std::move(copy);
    }
    // Takes `other`'s text, a heap text by its pointer, and leaves it empty.
    void take(Id& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        length_ = other.length_;
        other.bytes_[0] = '\0';
        other.length_ = 0;
    }
    void release() noexcept {
        if (on_heap()) {
            delete[] heap_data();
        }
    }
    static std::string concatenate(std::string_view a, std::string_view b);

    // Set whole, so that a move copies them all without reading bytes never
    // written.
    char bytes_[kInPlace + 1]{};
    std::uint8_t length_ = 0;
};

static_assert(sizeof(Id) == 40);

}  // namespace quorel_store

template <>
struct std::hash<quorel_store::Id> {
    std::size_t operator()(const quorel_store::Id& id) const noexcept {
        return std::hash<std::string_view>{}(id.view());
    }
};
