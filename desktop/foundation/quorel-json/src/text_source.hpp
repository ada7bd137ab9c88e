#pragma once

// The source over JSON text: a pull parser that reads each value as it is
// asked for, so a typed read fails at the first wrong value in document order
// and reports where the reader stood.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/read.hpp"
#include "region.hpp"

namespace quorel_json::detail {

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    SourceKind kind() const override { return SourceKind::Text; }
    Result<Scalar> next() override;
    Status enter() override;
    Status skip() override;
    Result<bool> next_is_null() override;
    Result<bool> next_element() override;
    Result<bool> next_key(std::string_view& name) override;
    Status end_array(std::size_t read) override;
    Status end_object() override;
    std::optional<std::size_t> announced_size() const override { return std::nullopt; }
    Error error(std::string message) const override;
    Error locate(Error error) const override;
    TextSource* text_source() override { return this; }

    // A point of the reading to come back to.
    struct Mark {
        const char* at;
        int remaining_depth;
        bool colon_due;
        bool first;
    };
    Mark mark() const { return Mark{p_, remaining_depth_, colon_due_, first_}; }
    void rewind(const Mark& mark) {
        p_ = mark.at;
        remaining_depth_ = mark.remaining_depth;
        colon_due_ = mark.colon_due;
        first_ = mark.first;
    }
    // Falls by one inside each array or object entered, and rises again as
    // it is left.
    int remaining_depth() const { return remaining_depth_; }

    // Fails unless only whitespace remains.
    Status finish();

    // Builds the tree of the whole text when it is well-formed, straight from
    // the text and with each container made once at its final size; `stack`
    // holds the values of open containers and is left empty. False on any
    // fault, which a reading through `next` then reports in its own words.
    bool build_tree(std::vector<Slot>& stack, JsonValue& out);
    // The same for the one value at the current point (a member's colon
    // taken first), standing after it as a reading through `next` would.
    // False on any fault, having moved nowhere.
    bool build_value(std::vector<Slot>& stack, JsonValue& out);
    // The bytes of text not read yet.
    std::size_t remaining_size() const { return static_cast<std::size_t>(end_ - p_); }

private:
    // Errors at the current point (after the bytes read) and at the next byte.
    Error error_here(std::string message) const { return error_at(p_, std::move(message)); }
    Error error_next(std::string message) const {
        return error_at(p_ < end_ ? p_ + 1 : p_, std::move(message));
    }
    Error error_at(const char* at, std::string message) const;

    void skip_whitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) {
            ++p_;
        }
    }
    // Whitespace, then the colon that separates a member's name and value.
    Status before_value();
    Result<std::string_view> parse_string();
    Status parse_escape();
    Status parse_ident(std::string_view rest);
    Status parse_number(Scalar& out);
    // The parts of reading a number: most are short integers, taken alone;
    // the others are read in full, then held as the kind they need.
    struct NumberParts;
    bool parse_short_integer(bool negative, Scalar& out);
    Status parse_integer_part(NumberParts& parts);
    Status parse_fraction_and_exponent(NumberParts& parts);
    Status parse_double(const char* start, bool negative, Scalar& out);
    Status close(char bracket);
    bool push_value(std::vector<Slot>& stack, std::string_view name, int depth);
    bool push_number(std::vector<Slot>& stack, std::string_view name);
    bool push_container(std::vector<Slot>& stack, std::string_view name, int depth);
    // A new slot on the stack under `name`; its value holds nothing yet.
    Cell& push_slot(std::vector<Slot>& stack, std::string_view name) const {
        Slot& slot = stack.emplace_back();
        set_text_chars(slot.name, name);
        return slot.value;
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // Moves the one value left on the stack into `out` when `built`, lets go
    // of anything else there.
    static void take_built(std::vector<Slot>& stack, bool built, JsonValue& out);
    // set_chars for bytes read from the text: a short string is loaded as
    // one word when eight bytes of the text follow its start.
    void set_text_chars(Cell& cell, std::string_view chars) const {
        const auto at = reinterpret_cast<std::uintptr_t>(chars.data());
        const auto end = reinterpret_cast<std::uintptr_t>(end_);
        // Bytes unescaped into a buffer of their own lie outside the text.
        if (chars.size() <= inline_chars_max && at >= reinterpret_cast<std::uintptr_t>(begin_) && at <= end &&
            end - at >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, chars.data(), sizeof word);
            const auto bits = static_cast<unsigned>(chars.size()) * 8;
            cell.word.u64 = bits == 64 ? word : word & ((std::uint64_t{1} << bits) - 1);
            cell.size = static_cast<std::uint32_t>(chars.size());
            return;
        }
        set_chars(cell, chars);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    // Arrays and objects that may still be opened.
    int remaining_depth_ = 128;
    // A member's name was read; its colon comes before the value.
    bool colon_due_ = false;
    // The first element or member of the innermost container is still due.
    bool first_ = false;
    std::string scratch_;
    std::string name_scratch_;
};

}  // namespace quorel_json::detail
