#include <cmath>
#include <cstring>
#include <utility>

#include "region.hpp"
#include "text_source.hpp"

namespace quorel_json::detail {

bool TextSource::build_tree(std::vector<Slot>& stack, JsonValue& out) {
    stack.clear();
    skip_whitespace();
    bool built = push_value(stack, {}, 0);
    skip_whitespace();
    built = built && p_ == end_;
    take_built(stack, built, out);
    return built;
}

bool TextSource::build_value(std::vector<Slot>& stack, JsonValue& out) {
    const Mark start = mark();
    stack.clear();
    skip_whitespace();
    if (colon_due_) {
        if (p_ == end_ || *p_ != ':') {
            rewind(start);
            return false;
        }
        ++p_;
        colon_due_ = false;
        skip_whitespace();
    }
    const bool container = p_ != end_ && (*p_ == '[' || *p_ == '{');
    const bool built = push_value(stack, {}, 0);
    take_built(stack, built, out);
    if (!built) {
        rewind(start);
    } else if (container) {
        // As leaving the container through `next_element`/`next_key` does.
        first_ = false;
    }
    return built;
}

void TextSource::take_built(std::vector<Slot>& stack, bool built, JsonValue& out) {
    if (built) {
        // The one slot left has no name.
        JsonValue value;
        Cells::of(value) = stack.back().value;
        out = std::move(value);
    } else {
        // A fault leaves values of open containers here.
        for (Slot& slot : stack) {
            let_go_slot(slot);
        }
    }
    stack.clear();
    // The stack stays with the thread for the next text; one grown by a
    // very long array or object is let go rather than kept for ever.
    if (stack.capacity() > 4096) {
        std::vector<Slot>().swap(stack);
    }
}

// Reads the value at the current point, whitespace skipped, onto the stack
// under `name`; then skips the whitespace after it. Each value is made in its
// place on the stack.
bool TextSource::push_value(std::vector<Slot>& stack, std::string_view name, int depth) {
    if (p_ == end_) {
        return false;
    }
    auto push = [&]() -> Cell& { return push_slot(stack, name); };
    switch (*p_) {
        case 'n':
            if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) {
                return false;
            }
            p_ += 4;
            push();
            return true;
        case 't':
        case 'f': {
            const bool yes = *p_ == 't';
            const std::string_view word = yes ? "true" : "false";
            if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
                return false;
            }
            p_ += word.size();
            Cell& value = push();
            value.word.boolean = yes;
            value.kind = JsonKind::Bool;
            return true;
        }
        case '"': {
            auto text = parse_string();
            if (!text) {
                return false;
            }
            Cell& value = push();
            set_text_chars(value, *text);
            value.kind = JsonKind::String;
            return true;
        }
        case '[':
        case '{':
            return push_container(stack, name, depth);
        default:
            return push_number(stack, name);
    }
}

bool TextSource::push_number(std::vector<Slot>& stack, std::string_view name) {
    if (*p_ != '-' && !is_digit(*p_)) {
        return false;
    }
    Scalar number;
    if (!parse_number(number)) {
        return false;
    }
    Cell& value = push_slot(stack, name);
    value.kind = number.kind;
    if (number.kind == JsonKind::U64) {
        value.word.u64 = number.u64;
    } else if (number.kind == JsonKind::I64) {
        value.word.i64 = number.i64;
    } else if (std::isfinite(number.f64)) {
        value.word.f64 = number.f64;
    } else {
        // As a tree built by hand holds it.
        value.kind = JsonKind::Null;
    }
    return true;
}

bool TextSource::push_container(std::vector<Slot>& stack, std::string_view name, int depth) {
    // Within the nesting that reading through `next` allows.
    if (depth + 2 >= remaining_depth_) {
        return false;
    }
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    const std::size_t at = stack.size();
    push_slot(stack, name);
    ++p_;
    skip_whitespace();
    if (p_ < end_ && *p_ == close) {
        ++p_;
    } else {
        while (true) {
            std::string_view member_name;
            if (object) {
                if (p_ == end_ || *p_ != '"') {
                    return false;
                }
                auto parsed = parse_string();
                if (!parsed) {
                    return false;
                }
                member_name = *parsed;
                if (member_name.data() == scratch_.data()) {
                    // An escaped name: the value's own escapes reuse scratch_.
                    name_scratch_.assign(member_name);
                    member_name = name_scratch_;
                }
                skip_whitespace();
                if (p_ == end_ || *p_ != ':') {
                    return false;
                }
                ++p_;
                skip_whitespace();
            }
            if (!push_value(stack, member_name, depth + 1)) {
                return false;
            }
            skip_whitespace();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == close) {
                ++p_;
                break;
            }
            if (*p_ != ',') {
                return false;
            }
            ++p_;
            skip_whitespace();
        }
    }
    Slot* first = stack.data() + at + 1;
    Slot* last = stack.data() + stack.size();
    const Cell built = object ? ObjectBuilder::take(first, last) : take_elements(first, last);
    stack.resize(at + 1);
    stack[at].value = built;
    return true;
}

}  // namespace quorel_json::detail
