/*
 * Turns JSON into typed C++ values by pulling from a `Source`, and words the errors for input that
 * does not fit. A reader asks for the next scalar, whose kind decides the route; for an array or
 * object that call does not go inside, so entering is a separate step. Record and enumeration
 * readers work from descriptor tables and pass a field or variant, by index, to a callback that
 * reads its data. A failure is returned as a value and ends the read, except that a tagged
 * enumeration tried straight from text is rewound and read again through a buffer.
 */
#include "quorel_json/codec.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "content.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sys/try.hpp"
#include "text_source.hpp"
#include "walk.hpp"

namespace quorel_json {
namespace {

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// leave a bare "one of ", so both callers word that case themselves before calling.
std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) {
        return fmt::format("`{}`", names[0]);
    }
    if (names.size() == 2) {
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// The next value, which must be of `kind`; for an array or object the source
// then stands before it.
Result<Scalar> take(Source& source, JsonKind kind, std::string_view expected) {
    auto scalar = source.next();
    // A failed `next` skips this test and comes back with its own error, so a syntax fault is not
    // reworded as a type fault.
    if (scalar && scalar->kind != kind) {
        return std::unexpected(wrong_type(source, *scalar, expected));
    }
    return scalar;
}

// A number of the right kind but out of range falls out of the branches to the last line and is an
// invalid value; any other kind is an invalid type. So 300 read as u8 gives "invalid value:
// integer `300`, expected u8", while 1.0 gives "invalid type: floating point `1.0`, expected u8":
// a fraction is refused even when it is zero.
template <typename T>
Status read_integer(Source& source, T& out, std::string_view type) {
    auto scalar = TRY(source.next());
    if (scalar.kind == JsonKind::U64) {
        // Compared as unsigned 64-bit, before the cast could drop bits. For an 8-bit signed target
        // the limit is 127, so 200 is refused instead of becoming -56.
        if (scalar.u64 <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(scalar.u64);
            return {};
        }
    } else if (scalar.kind == JsonKind::I64) {
        // For an unsigned target this test is compiled out, and a negative number goes on to the
        // invalid value error. Only the lower bound is checked, which relies on this kind carrying
        // negative numbers alone, as `JsonValue` keeps them.
        if constexpr (std::is_signed_v<T>) {
            if (scalar.i64 >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                out = static_cast<T>(scalar.i64);
                return {};
            }
        }
    } else {
        return std::unexpected(wrong_type(source, scalar, type));
    }
    return std::unexpected(source.error(invalid_value(describe(scalar), type)));
}

// A number past the 32-bit range is refused as the text reader refuses one
// past the 64-bit range: no infinity enters from text. Values between the
// largest float and the point where rounding reaches infinity round down to
// the largest float; the cast alone would leave that to the implementation.
Status narrow_to_f32(Source& source, double value, float& out) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on a float rounds to infinity.
    constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
    const double magnitude = std::fabs(value);
    if (magnitude >= kRoundsToInfinity) {
        return std::unexpected(source.error("number out of range"));
    }
    // Reached only below the rounding point, so clamping keeps the sign and changes nothing but
    // the excess digits. The cast in the other branch then always gets a magnitude a float can
    // hold.
    if (magnitude > kLargest) {
        out = std::signbit(value) ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    } else {
        out = static_cast<float>(value);
    }
    return {};
}

// Integers are accepted too, so 2 reads as 2.0. Large ones lose low digits: 9007199254740993 has
// no exact double. They need no range check, since even the largest 64-bit integer, about 1.8e19,
// is far below the largest float; only a double narrowed to a float can be too big.
template <typename T>
Status read_float(Source& source, T& out, std::string_view type) {
    auto scalar = TRY(source.next());
    switch (scalar.kind) {
        case JsonKind::U64: out = static_cast<T>(scalar.u64); return {};
        case JsonKind::I64: out = static_cast<T>(scalar.i64); return {};
        case JsonKind::F64:
            if constexpr (std::is_same_v<T, float>) {
                return narrow_to_f32(source, scalar.f64, out);
            } else {
                out = scalar.f64;
                return {};
            }
        default: return std::unexpected(wrong_type(source, scalar, type));
    }
}

// `next_is_null` has to consume a null, since nothing more is read after it, and leave any other
// value in place for `read`.
template <typename T>
Status read_optional(Source& source, std::optional<T>& out, Status (*read)(Source&, T&)) {
    auto null = TRY(source.next_is_null());
    if (null) {
        out.reset();
        return {};
    }
    // Read into a local first, so a refused value leaves `out` as it was, neither emptied nor half
    // filled.
    T value{};
    if (auto status = read(source, value); !status) {
        return status;
    }
    out = std::move(value);
    return {};
}

// Which fields of a record were met; most records have at most 64.
class SeenFields {
public:
    explicit SeenFields(std::size_t count) {
        // Indexes of 64 fields run from 0 to 63, the widest shift a 64-bit word allows; a 65th
        // would make the shift undefined. From there on the vector holds one byte for each field,
        // and its being non-empty is what tells `test` and `set` which store is in use.
        if (count > 64) {
            many_.resize(count);
        }
    }
    bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1 : many_[i] != 0; }
    void set(std::size_t i) {
        if (many_.empty()) {
            bits_ |= std::uint64_t{1} << i;
        } else {
            many_[i] = 1;
        }
    }

private:
    std::uint64_t bits_ = 0;
    std::vector<char> many_;
};

// Byte for byte: no case folding, trimming or aliases.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, NameMatcher match,
                                     std::string_view name) {
    // A matcher replaces the scan completely, so the index it returns must count in the order of
    // `names`. The names themselves then serve only for the error text.
    if (match != nullptr) {
        return match(name);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() == name.size() && names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

Result<std::size_t> read_tag_name(const Source& source, std::span<const std::string_view> tags, NameMatcher match,
                                  std::string_view name) {
    if (auto index = find_name(tags, match, name)) {
        return *index;
    }
    return std::unexpected(source.error(unknown_variant(name, tags)));
}

// A tag value: a string naming a variant, or on buffered content its integer
// tag.
Result<std::size_t> read_tag(Source& source, const TaggedEnumDesc& desc) {
    auto scalar = TRY(source.next());
    if (scalar.kind == JsonKind::String) {
        return read_tag_name(source, desc.tags, desc.match, scalar.string);
    }
    if (scalar.kind == JsonKind::U64 && source.kind() == SourceKind::Buffered) {
        // With no position table the integer is the variant's index itself. With one, it is looked
        // up: for positions 0, -1, 1 the tag 2 selects variant 1, while 1 and 3 are both refused
        // with "variant index 0 <= i < 3".
        if (desc.positions.empty()) {
            if (scalar.u64 < desc.tags.size()) {
                return static_cast<std::size_t>(scalar.u64);
            }
            return std::unexpected(source.error(invalid_value(describe(scalar), variant_index_text(desc.tags.size()))));
        }
        // An unused integer tag selects nothing, like one past the end.
        if (scalar.u64 < desc.positions.size() && desc.positions[scalar.u64] >= 0) {
            return static_cast<std::size_t>(desc.positions[scalar.u64]);
        }
        return std::unexpected(
            source.error(invalid_value(describe(scalar), variant_index_text(desc.positions.size()))));
    }
    // Integer tags from text or a tree end here as well, since only buffered content passes the
    // test above. A negative integer is refused from any source.
    return std::unexpected(wrong_type(source, scalar, "variant identifier"));
}

// The members that follow a tag read first from JSON text, as the variant's
// data: an object of its own, entered already. Any fault (a second tag
// member among them, a value the variant refuses) fails without words: the
// caller then reads the object again through buffered content, which says
// what the fault is, and where, exactly as for a tag that comes later.
class MembersAfterTag final : public Source {
public:
    // Must be built after the object has been entered and its tag read, because the depth taken
    // here is the mark by which `next_key` and `finish` tell this object's own members from nested
    // ones.
    MembersAfterTag(detail::TextSource& text, std::string_view tag)
        : text_(text), tag_(tag), depth_(text.remaining_depth()) {}

    SourceKind kind() const override { return SourceKind::Text; }
    // Only once inside: before, the object it announces is not at the text's
    // position (a variant holding another tagged enumeration reads it
    // through this source, buffered).
    detail::TextSource* text_source() override { return entered_ ? &text_ : nullptr; }

    Result<Scalar> next() override {
        // The variant's reader expects to be told of an object and then to enter it, but the text
        // is already inside. The first `next` therefore makes up an object and the first `enter`
        // only sets the flag; passing that `enter` on would enter the next member's value instead.
        // After that, calls go straight through.
        if (!entered_) {
            Scalar object;
            object.kind = JsonKind::Object;
            return object;
        }
        return text_.next();
    }
    Status enter() override {
        if (!entered_) {
            entered_ = true;
            return {};
        }
        return text_.enter();
    }
    Status skip() override {
        if (!entered_) {
            entered_ = true;
            // Skipping the data as a whole means passing over the members that are left.
            // `read_leading_tag` calls `finish` once more afterwards, which is harmless: the
            // object has been left by then, and the depth test returns at once.
            return finish();
        }
        return text_.skip();
    }
    Result<bool> next_is_null() override { return entered_ ? text_.next_is_null() : Result<bool>(false); }
    Result<bool> next_element() override { return text_.next_element(); }
    Result<bool> next_key(std::string_view& name) override {
        // Taken before the call, because reaching the end of the object also leaves it and changes
        // the depth. Only a repeat at this level is a fault: with the tag member "type",
        // {"type":"A","x":{"type":1}} passes, and {"type":"A","type":"B"} fails.
        const bool own = text_.remaining_depth() == depth_;
        auto more = text_.next_key(name);
        if (own && more && *more && name == tag_) {
            return std::unexpected(Error{});
        }
        return more;
    }
    Status end_array(std::size_t read) override { return text_.end_array(read); }
    Status end_object() override { return text_.end_object(); }
    // The number of members still to come is not known without reading them, so callers that check
    // or reserve by size must do without.
    std::optional<std::size_t> announced_size() const override { return std::nullopt; }
    Error error(std::string message) const override { return text_.error(std::move(message)); }
    Error locate(Error error) const override { return text_.locate(std::move(error)); }

    // Passes over the members the variant left unread and leaves the object.
    Status finish() {
        // More depth remaining than inside the object means the variant's reader already ran to
        // its end. Equal depth means members may be left, or none were read at all, as for a
        // variant without data; the loop below passes over those and still catches a second tag.
        if (text_.remaining_depth() > depth_) {
            return {};
        }
        if (text_.remaining_depth() < depth_) {
            // The variant stopped inside one of the members.
            return std::unexpected(Error{});
        }
        std::string_view name;
        while (true) {
            auto more = TRY(next_key(name));
            if (!more) {
                return {};
            }
            if (auto status = text_.skip(); !status) {
                return status;
            }
        }
    }

private:
    detail::TextSource& text_;
    std::string_view tag_;
    // The text's remaining depth inside the object.
    int depth_;
    bool entered_ = false;
};

// An object whose first member is its tag, read straight from the text with
// nothing buffered: the form every writer of tagged enumerations gives. False,
// the text where it was, for anything else or any fault.
bool read_leading_tag(detail::TextSource& text, const TaggedEnumDesc& desc,
                      FunctionRef<Status(std::size_t variant, Source& data)> variant) {
    // Marked before `enter`, so a rewind gives back both the position and the depth that `enter`
    // used up.
    const auto start = text.mark();
    std::string_view name;
    if (text.enter()) {
        if (auto more = text.next_key(name); more && *more && name == desc.tag_member) {
            if (auto index = read_tag(text, desc)) {
                MembersAfterTag data(text, desc.tag_member);
                // `variant` may have written part of its result when this fails, and the caller
                // then runs it a second time on buffered data. The callback must therefore be fit
                // to start over, for instance by not appending to what an earlier run left.
                if (variant(*index, data) && data.finish()) {
                    return true;
                }
            }
        }
    }
    // Also after a refused `enter`, which counted the depth already.
    text.rewind(start);
    return false;
}

// The unit shape has no text of its own and would come out as a struct variant; the one caller
// asks only after ruling it out.
std::string_view shape_text(VariantShape shape) {
    switch (shape) {
        case VariantShape::Newtype: return "newtype variant";
        case VariantShape::Tuple: return "tuple variant";
        default: return "struct variant";
    }
}

}  // namespace

// Message texts

std::string describe(const Scalar& found) {
    switch (found.kind) {
        case JsonKind::Null: return "null";
        case JsonKind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
        case JsonKind::U64: return fmt::format("integer `{}`", found.u64);
        case JsonKind::I64: return fmt::format("integer `{}`", found.i64);
        case JsonKind::F64: {
            std::string out = "floating point `";
            // Written as JSON would be, so a whole number keeps its fraction, as in "floating
            // point `2.0`", and cannot be mistaken for an integer in the message.
            write_f64(out, found.f64);
            out += '`';
            return out;
        }
        case JsonKind::String: {
            std::string out = "string ";
            debug_string(out, found.string);
            return out;
        }
        case JsonKind::Array: return "sequence";
        case JsonKind::Object: return "map";
    }
    return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
    if (names.empty()) {
        return fmt::format("unknown variant `{}`, there are no variants", value);
    }
    return fmt::format("unknown variant `{}`, expected {}", value, name_list(names));
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) {
        return fmt::format("unknown field `{}`, there are no fields", name);
    }
    return fmt::format("unknown field `{}`, expected {}", name, name_list(names));
}

std::string struct_text(std::string_view type) { return fmt::format("struct {}", type); }

std::string struct_variant_text(std::string_view type, std::string_view variant) {
    return fmt::format("struct variant {}::{}", type, variant);
}

std::string tagged_enum_text(std::string_view type) { return fmt::format("internally tagged enum {}", type); }

std::string with_elements(std::string_view expected, std::size_t count) {
    // Only a count of 1 drops the plural: "1 element", but "0 elements" and "2 elements".
    return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t count) {
    return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

std::string variant_index_text(std::size_t count) { return fmt::format("variant index 0 <= i < {}", count); }

Error wrong_type(const Source& source, const Scalar& found, std::string_view expected) {
    return source.error(invalid_type(describe(found), expected));
}

// Leaves

Status read_bool(Source& source, bool& out) {
    auto scalar = TRY(take(source, JsonKind::Bool, "a boolean"));
    out = scalar.boolean;
    return {};
}

Status read_string(Source& source, std::string& out) {
    auto scalar = TRY(take(source, JsonKind::String, "a string"));
    out.assign(scalar.string);
    return {};
}

// The last argument of these calls is the type's name as error texts show it; the range comes from
// the type of `out`.
Status read_u8(Source& source, std::uint8_t& out) { return read_integer(source, out, "u8"); }
Status read_u16(Source& source, std::uint16_t& out) { return read_integer(source, out, "u16"); }
Status read_u32(Source& source, std::uint32_t& out) { return read_integer(source, out, "u32"); }
Status read_u64(Source& source, std::uint64_t& out) { return read_integer(source, out, "u64"); }
Status read_usize(Source& source, std::size_t& out) { return read_integer(source, out, "usize"); }
Status read_i8(Source& source, std::int8_t& out) { return read_integer(source, out, "i8"); }
Status read_i16(Source& source, std::int16_t& out) { return read_integer(source, out, "i16"); }
Status read_i32(Source& source, std::int32_t& out) { return read_integer(source, out, "i32"); }
Status read_i64(Source& source, std::int64_t& out) { return read_integer(source, out, "i64"); }
Status read_f64(Source& source, double& out) { return read_float(source, out, "f64"); }
Status read_f32(Source& source, float& out) { return read_float(source, out, "f32"); }

Status read_value(Source& source, JsonValue& out) { return detail::build_value(source, out); }

// After true the null has been consumed and the caller is done with the value; after false it is
// still to be read.
Result<bool> read_null(Source& source) { return source.next_is_null(); }

Status read_optional_bool(Source& source, std::optional<bool>& out) { return read_optional(source, out, read_bool); }
Status read_optional_string(Source& source, std::optional<std::string>& out) {
    return read_optional(source, out, read_string);
}
Status read_optional_u32(Source& source, std::optional<std::uint32_t>& out) {
    return read_optional(source, out, read_u32);
}
Status read_optional_u64(Source& source, std::optional<std::uint64_t>& out) {
    return read_optional(source, out, read_u64);
}
Status read_optional_i32(Source& source, std::optional<std::int32_t>& out) {
    return read_optional(source, out, read_i32);
}
Status read_optional_i64(Source& source, std::optional<std::int64_t>& out) {
    return read_optional(source, out, read_i64);
}
Status read_optional_f64(Source& source, std::optional<double>& out) { return read_optional(source, out, read_f64); }

Status read_list(Source& source, FunctionRef<Status(Source&)> element) {
    // Only checks the kind. The source still stands before the array, and `each_element` goes in
    // from there.
    TRY(take(source, JsonKind::Array, "a sequence"));
    return detail::each_element(source, element);
}

Status read_map(Source& source, FunctionRef<Status(std::string&& key, Source&)> entry) {
    // Repeated names are not looked for here, so which one counts depends on what `entry` does
    // with a name it has already had.
    TRY(take(source, JsonKind::Object, "a map"));
    // The name's storage is reused when the value is read.
    return detail::each_member(source, [&](std::string_view name, Source& s) { return entry(std::string(name), s); });
}

// Records

std::optional<std::size_t> match_field(const RecordDesc& record, std::string_view name) {
    // As with tags, the matcher's result is used as an index into `fields`, so the two must agree
    // in order.
    if (record.match != nullptr) {
        return record.match(name);
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const std::string_view field = record.fields[i].name;
        if (field.size() == name.size() && field == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Accepts an object, matched by name, or an array, matched by position in the order of `fields`.
// `field` is called only for values that are present: the target of an absent optional field, or
// of any absent field in a patch, keeps what it held before the call.
Status read_record(Source& source, const RecordDesc& record, FunctionRef<Status(std::size_t field, Source&)> field) {
    auto scalar = TRY(source.next());
    const std::size_t count = record.fields.size();
    if (scalar.kind == JsonKind::Object) {
        SeenFields seen(count);
        auto status = detail::each_member(source, [&](std::string_view name, Source& s) -> Status {
            const auto index = match_field(record, name);
            // Unknown names are passed over whole and not recorded, so a repeated unknown name is
            // no fault.
            if (!index) {
                return s.skip();
            }
            // Refused before the second value is read, even when the first was null.
            if (seen.test(*index)) {
                return std::unexpected(s.error(duplicate_field(record.fields[*index].name)));
            }
            seen.set(*index);
            return field(*index, s);
        });
        if (!status) {
            return status;
        }
        // Checked only once the object has been read to its end, as members come in any order. The
        // first missing field in table order is the one named, however many are missing.
        if (!record.patch) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!seen.test(i) && !record.fields[i].optional) {
                    return std::unexpected(source.error(missing_field(record.fields[i].name)));
                }
            }
        }
        return {};
    }
    if (scalar.kind == JsonKind::Array) {
        if (auto status = source.enter(); !status) {
            return status;
        }
        for (std::size_t i = 0; i < count; ++i) {
            auto more = TRY(source.next_element());
            // A short array is refused even when the fields it lacks are optional; only a patch
            // may stop early. With three fields, [1,2] fails at index 2 with "invalid length 2".
            // No `end_array` follows in the patch case, as `next_element` answering false already
            // marks the end.
            if (!more) {
                if (record.patch) {
                    return {};
                }
                return std::unexpected(source.error(invalid_length(i, with_elements(record.expected, count))));
            }
            if (auto status = field(i, source); !status) {
                return status;
            }
        }
        return source.end_array(count);
    }
    return std::unexpected(wrong_type(source, scalar, record.expected));
}

// Enumerations tagged by a member

Status read_tagged_enum(Source& source, const TaggedEnumDesc& desc,
                        FunctionRef<Status(std::size_t variant, Source& data)> variant) {
    // `variant` gets the data without the tag. For {"x":1,"type":"A"} with the tag member "type",
    // x is buffered, the tag is matched when it is met, and the variant then reads {"x":1}.
    auto scalar = TRY(source.next());
    std::optional<std::size_t> index;
    auto take_tag = [&](Source& s) -> Status {
        auto tag = TRY(read_tag(s, desc));
        index = tag;
        return {};
    };
    auto buffer = [](Source& s, detail::Content& out) -> Status {
        auto value = TRY(detail::buffer_value(s));
        out = std::move(value);
        return {};
    };
    if (scalar.kind == JsonKind::Object) {
        // On false the text stands before the object again, so `scalar` still describes what comes
        // next and the slower route can begin as if nothing had been read.
        if (detail::TextSource* text = source.text_source(); text != nullptr && read_leading_tag(*text, desc, variant)) {
            return {};
        }
    }
    detail::ContentMap members;
    detail::ContentSeq rest;
    Status status;
    if (scalar.kind == JsonKind::Object) {
        if (auto size = source.announced_size()) {
            // The announced size is only a hint, so the reservation stops at 1048576 entries; a
            // larger object still fits, growing the list as it is read.
            members.reserve(std::min<std::size_t>(*size, std::size_t{1} << 20));
        }
        status = detail::each_member(source, [&](std::string_view name, Source& s) -> Status {
            if (name != desc.tag_member) {
                return buffer(s, members.emplace_back(std::string(name), detail::Content()).second);
            }
            // The tag is matched at once, not buffered.
            if (index) {
                return std::unexpected(s.error(duplicate_field(desc.tag_member)));
            }
            return take_tag(s);
        });
    } else if (scalar.kind == JsonKind::Array) {
        // The first element is the tag, the others the data.
        status = detail::each_element(
            source, [&](Source& s) -> Status { return index ? buffer(s, rest.emplace_back()) : take_tag(s); });
    } else {
        return std::unexpected(wrong_type(source, scalar, tagged_enum_text(desc.name)));
    }
    if (!status) {
        return status;
    }
    // Reached by {} or an object without the tag, and equally by an empty array. An unknown tag
    // has already failed at the point where it was met.
    if (!index) {
        return std::unexpected(source.error(missing_field(desc.tag_member)));
    }
    detail::Content data;
    if (scalar.kind == JsonKind::Object) {
        data.data = std::move(members);
    } else {
        data.data = std::move(rest);
    }
    // `data` is declared before its source and so is destroyed after it, which keeps the buffered
    // members alive for as long as the variant can read them.
    auto data_source = detail::content_source(data);
    if (auto status = variant(*index, *data_source); !status) {
        // Errors in the data carry the position the text had reached.
        return std::unexpected(source.locate(std::move(status.error())));
    }
    return {};
}

Status read_unit_data(Source& data) {
    // An object is accepted without being entered, so extra members beside the tag of a variant
    // without data are ignored. An array is closed with a count of 0 elements read.
    auto scalar = TRY(data.next());
    if (scalar.kind == JsonKind::Array) {
        if (auto status = data.enter(); !status) {
            return status;
        }
        return data.end_array(0);
    }
    return {};
}

// Enumerations keyed by the variant's name

Result<std::size_t> read_keyed_enum(Source& source, const KeyedEnumDesc& desc,
                                    FunctionRef<Status(std::size_t variant, Source& value)> variant) {
    // A variant without data is written "Name", any other {"Name": value}. `variant` is not called
    // for the former, in either form, so the caller must act on the returned index. That index is
    // also used on `shapes`, which must run parallel to `tags`.
    auto scalar = TRY(source.next());
    const bool text = source.kind() == SourceKind::Text;
    if (scalar.kind == JsonKind::String) {
        auto index = TRY(read_tag_name(source, desc.tags, desc.match, scalar.string));
        if (desc.shapes[index] != VariantShape::Unit) {
            // The plain name of a variant that needs data gives, for example, "invalid type: unit
            // variant, expected newtype variant".
            return std::unexpected(source.error(invalid_type("unit variant", shape_text(desc.shapes[index]))));
        }
        return index;
    }
    if (scalar.kind != JsonKind::Object) {
        if (text) {
            return std::unexpected(source.error("expected value"));
        }
        return std::unexpected(wrong_type(source, scalar, "string or map"));
    }
    // A source that knows its size refuses {} and objects of several keys here, before any name is
    // matched. One that does not is checked as it is read: an empty object fails at `next_key`
    // below.
    if (auto size = source.announced_size(); size && *size != 1) {
        return std::unexpected(source.error(invalid_value("map", "map with a single key")));
    }
    TRY(source.enter());
    std::string_view name;
    auto more = TRY(source.next_key(name));
    if (!more) {
        return std::unexpected(source.error("expected value"));
    }
    auto index = TRY(read_tag_name(source, desc.tags, desc.match, name));
    if (desc.shapes[index] == VariantShape::Unit) {
        // A variant without data may also come as {"Name":null}.
        auto null = TRY(source.next_is_null());
        if (!null) {
            // Read only to describe it: {"Name":5} gives "invalid type: integer `5`, expected
            // unit".
            auto found = TRY(source.next());
            return std::unexpected(wrong_type(source, found, "unit"));
        }
    } else if (auto status = variant(index, source); !status) {
        return std::unexpected(std::move(status.error()));
    }
    TRY(source.end_object());
    return index;
}

Status read_struct_variant(Source& source, const RecordDesc& record,
                           FunctionRef<Status(std::size_t field, Source&)> field) {
    if (source.kind() == SourceKind::Tree) {
        // A tree gives a struct variant's fields only as an object.
        auto scalar = TRY(source.next());
        if (scalar.kind != JsonKind::Object) {
            return std::unexpected(wrong_type(source, scalar, "struct variant"));
        }
    }
    return read_record(source, record, field);
}

Status read_tuple_variant(Source& source, const RecordDesc& record,
                          FunctionRef<Status(std::size_t field, Source&)> field) {
    if (source.kind() == SourceKind::Tree) {
        auto scalar = TRY(source.next());
        // Without this test `read_record` would also take an object and match its members by name.
        if (scalar.kind != JsonKind::Array) {
            return std::unexpected(wrong_type(source, scalar, record.expected));
        }
        // An empty array gets its own wording here; from text or buffered content it goes on to
        // `read_record` and is judged by its length. An unknown size does not compare equal to 0
        // and passes.
        if (source.announced_size() == std::optional<std::size_t>{0}) {
            return std::unexpected(source.error(invalid_type("unit value", record.expected)));
        }
    }
    return read_record(source, record, field);
}

}  // namespace quorel_json
