#pragma once

// The building blocks that typed readers are made of: leaf readers, optional
// values, lists and maps, records in object and array form, and enumerations
// tagged by a member, by a single key or by a bare string. Each reads from any
// `Source` and fails with the system's fixed message texts.
//
// A hand-written record reader:
//
//   struct Header { std::string name; std::uint32_t pid = 0; };
//
//   Status read_header(Source& source, Header& out) {
//       static constexpr FieldDesc fields[] = {{"name"}, {"pid"}};
//       return read_record(source, RecordDesc{"struct Header", fields}, [&](std::size_t i, Source& s) {
//           return i == 0 ? read_string(s, out.name) : read_u32(s, out.pid);
//       });
//   }
//
//   Header header;
//   Status status = read_text(line, [&](Source& s) { return read_header(s, header); });

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel_json/read.hpp"

namespace quorel_json {

// Message texts.

// What was found: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Scalar& found);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `A`", "... `A` or `B`", "... one of `A`, `B`,
// `C`", or "unknown variant `x`, there are no variants".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);

// Expectation texts.
std::string struct_text(std::string_view type);                                    // "struct X"
std::string struct_variant_text(std::string_view type, std::string_view variant);  // "struct variant E::V"
std::string tagged_enum_text(std::string_view type);                               // "internally tagged enum E"
// "struct X with 3 elements", " element" for one.
std::string with_elements(std::string_view expected, std::size_t count);
// "3 elements in sequence", " element" for one.
std::string elements_in_sequence(std::size_t count);
// "variant index 0 <= i < N".
std::string variant_index_text(std::size_t count);

// The failure for a value that is not what `expected` names, at the source's
// current point: an invalid-type error describing `found`.
Error wrong_type(const Source& source, const Scalar& found, std::string_view expected);

// Leaves.

Status read_bool(Source& source, bool& out);
Status read_string(Source& source, std::string& out);
Status read_u8(Source& source, std::uint8_t& out);
Status read_u16(Source& source, std::uint16_t& out);
Status read_u32(Source& source, std::uint32_t& out);
Status read_u64(Source& source, std::uint64_t& out);
// A machine-size unsigned integer, expecting "usize".
Status read_usize(Source& source, std::size_t& out);
Status read_i8(Source& source, std::int8_t& out);
Status read_i16(Source& source, std::int16_t& out);
Status read_i32(Source& source, std::int32_t& out);
Status read_i64(Source& source, std::int64_t& out);
// Any number; an integer is converted to the nearest value.
Status read_f64(Source& source, double& out);
Status read_f32(Source& source, float& out);
// Any JSON value as a tree.
Status read_value(Source& source, JsonValue& out);

// A file-system path, carried as text: a string, expecting "path string".
Status read_path_text(Source& source, std::string& out);

// Optional values: null (or a missing member) is absent. `read_null` takes a
// null if one comes next and tells whether it did; otherwise the caller reads
// the inner value.
Result<bool> read_null(Source& source);
Status read_optional_bool(Source& source, std::optional<bool>& out);
Status read_optional_string(Source& source, std::optional<std::string>& out);
Status read_optional_u32(Source& source, std::optional<std::uint32_t>& out);
Status read_optional_u64(Source& source, std::optional<std::uint64_t>& out);
Status read_optional_i32(Source& source, std::optional<std::int32_t>& out);
Status read_optional_i64(Source& source, std::optional<std::int64_t>& out);
Status read_optional_f64(Source& source, std::optional<double>& out);

// A JSON array; `element` reads each element in order.
Status read_list(Source& source, FunctionRef<Status(Source&)> element);
// A JSON object; `entry` reads each member's value under its name, in the
// source's order (a later repeated name should replace the earlier entry).
Status read_map(Source& source, FunctionRef<Status(std::string&& key, Source&)> entry);

// Records.

// A generated matcher: the position of a member or tag name among the
// declared names, or none. Generated code switches on the name's length first
// so a name is never compared with every declared one; without a matcher the
// names are compared in turn.
using NameMatcher = std::optional<std::size_t> (*)(std::string_view name);

struct FieldDesc {
    std::string_view name;
    bool optional = false;
};

struct RecordDesc {
    // "struct X", or "struct variant E::V" for a variant's fields.
    std::string_view expected;
    std::span<const FieldDesc> fields;
    // Patch records: every field optional, and the array form may stop early.
    bool patch = false;
    NameMatcher match = nullptr;
};

// Reads an object (members in any order, unknown ones skipped, a repeated
// field refused, the first missing required field in declaration order
// refused) or an array of the fields in declaration order. `field` reads the
// value of field number i; a field left out is never passed to it.
Status read_record(Source& source, const RecordDesc& record, FunctionRef<Status(std::size_t field, Source&)> field);

// The position of `name` among the fields, or none.
std::optional<std::size_t> match_field(const RecordDesc& record, std::string_view name);

// Enumerations tagged by a member (`kind`, `__patch_kind`, `type`).

struct TaggedEnumDesc {
    std::string_view name;                   // the type's name, for "internally tagged enum X"
    std::string_view tag_member;             // "kind"
    std::span<const std::string_view> tags;  // in declaration order
    NameMatcher match = nullptr;
    // For an enumeration whose integer tags leave gaps: the position of the
    // variant at each integer tag, -1 at an unused one. Empty when every
    // variant's integer tag is its position.
    std::span<const std::int16_t> positions = {};
};

// Reads the object (the tag member anywhere, read as soon as it is met) or the
// array (the tag first), then hands the variant's position and its data to
// `variant`. The data is buffered content: the other members, or the other
// elements. A tag may be a variant's integer tag only on buffered content;
// an integer past the last one, or an unused one, is an invalid value.
Status read_tagged_enum(Source& source, const TaggedEnumDesc& desc,
                        FunctionRef<Status(std::size_t variant, Source& data)> variant);
// The data of a variant without data: any members are ignored, but no
// element may follow the tag.
Status read_unit_data(Source& data);

// Enumerations keyed by the variant's name: a bare string for a variant
// without data, or an object with the name as its single key.

enum class VariantShape : std::uint8_t { Unit, Newtype, Tuple, Struct };

struct KeyedEnumDesc {
    std::string_view name;  // the type's name, for "struct variant E::V"
    std::span<const std::string_view> tags;
    std::span<const VariantShape> shapes;  // one per tag
    NameMatcher match = nullptr;
};

// Hands the variant's position and the source, standing before the variant's
// value, to `variant` (not called for a variant without data); returns the
// position of the variant read.
Result<std::size_t> read_keyed_enum(Source& source, const KeyedEnumDesc& desc,
                                    FunctionRef<Status(std::size_t variant, Source& value)> variant);

// The value of a struct variant of a keyed enumeration: an object or an
// array, except from a tree, which takes only an object.
Status read_struct_variant(Source& source, const RecordDesc& record,
                           FunctionRef<Status(std::size_t field, Source&)> field);

// The values of a tuple variant of a keyed enumeration: an array of exactly
// the record's fields, in order. From a tree an object is refused, and an
// empty array is taken for a unit value and refused as one.
Status read_tuple_variant(Source& source, const RecordDesc& record,
                          FunctionRef<Status(std::size_t field, Source&)> field);

// A one-field tuple record (`LSeq`): its value bare, or an array of exactly
// that value; an empty array fails against "tuple struct Name with 1 element".
Status read_newtype(Source& source, std::string_view name, FunctionRef<Status(Source&)> inner);

// Objects that name their own type in a member (`type` of a typed task
// payload), anywhere among their members. `expected` ("dyn TaskArgs") is the
// text of the failure for anything but an object, or a name that is not a
// string. `body` gets the name and a source standing before an object of the
// other members: when the name came first, the rest of the object itself,
// read as it comes; otherwise every other member, set aside in order, as
// buffered content. `name_first` tells which. When the name came first,
// members that `body` leaves unread fail against "fewer elements in map",
// counting every member of the object.
Status read_self_typed(Source& source, std::string_view expected, std::string_view member,
                       FunctionRef<Status(std::string_view name, Source& rest, bool name_first)> body);

}  // namespace quorel_json
