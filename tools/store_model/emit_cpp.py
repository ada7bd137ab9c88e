"""Turning the schema into C++: one header with every type, one source file
per schema file with the bodies, and the table of types for the developer tool.
"""

from __future__ import annotations

from . import routing
from .schema import SCALARS, Enum, Field, Record, Schema, SchemaError, Type, Variant, definition_order, kebab_case

HEADER = "// Generated from desktop/store/quorel-store/schema by tools/generate_store_model.py. Do not edit.\n"

CPP_SCALARS = {
    "string": "std::string",
    "bool": "bool",
    "u8": "std::uint8_t",
    "i32": "std::int32_t",
    "u32": "std::uint32_t",
    "i64": "std::int64_t",
    "u64": "std::uint64_t",
    "f64": "double",
    "f32": "float",
    "path": "FilePath",
}

# Records and enumerations with this many names or more get a matcher.
MATCHER_MINIMUM = 4

CPP_WRAPPERS = {
    "optional": "std::optional",
    "list": "std::vector",
    "map": "IdMap",
    "box": "Box",
    "shared": "Shared",
    "clearable": "Clearable",
    "insert": "ListInsert",
    "pair": "std::pair",
}


def cpp_type(kind: Type, qualify: bool = False) -> str:
    if kind.second is not None:
        return f"{CPP_WRAPPERS[kind.name]}<{cpp_type(kind.inner, qualify)}, {cpp_type(kind.second, qualify)}>"
    if kind.inner is not None:
        return f"{CPP_WRAPPERS[kind.name]}<{cpp_type(kind.inner, qualify)}>"
    if kind.name in CPP_SCALARS:
        return CPP_SCALARS[kind.name]
    return f"quorel_store::{kind.name}" if qualify else kind.name


# Field names the language reserves get a trailing underscore in C++; their
# JSON member keeps the declared name.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "concept",
    "const", "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected",
    "public", "register", "requires", "return", "short", "signed", "sizeof", "static", "struct", "switch",
    "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "while", "xor",
}


def cpp_name(field: Field) -> str:
    return field.name + "_" if field.name in CPP_KEYWORDS else field.name


def snake(name: str) -> str:
    return kebab_case(name).replace("-", "_")


def alternative_type(enum: Enum, variant: Variant) -> str:
    """The C++ type an enumeration's variant holds."""
    if variant.holds_scalar:
        return CPP_SCALARS[variant.record]
    if variant.held is not None:
        return cpp_type(variant.held, qualify=True)
    if variant.record is not None:
        return f"quorel_store::{variant.record}"
    return f"{enum.name}::{variant.name}"


def alternative_member(variant: Variant) -> str:
    """The member of an enumeration's storage that holds the variant."""
    name = snake(variant.name)
    return name + "_" if name in CPP_KEYWORDS else name


def string_literal(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Emitter:
    def __init__(self, schema: Schema):
        self.schema = schema
        self.commands = [e for e in schema.enums.values() if e.commands]
        if len(self.commands) > 1:
            raise SchemaError("one enumeration of commands at most: " + ", ".join(e.name for e in self.commands))
        for enum in self.commands:
            routing.check(enum)

    # The header.

    def header(self, apart: str | None = None) -> str:
        """model.hpp, or with `apart` the header of that file's own types,
        which builds on model.hpp."""
        schema = self.schema
        names = self.names_in(apart)
        out = [HEADER, "#pragma once\n\n"]
        if apart is not None:
            if len(schema.sharing_header(apart)) > 1:
                out.append(f"// The types of schema/{apart}.qs and the patches made from the domains, kept\n")
                out.append("// out of model.hpp: only code that uses them pays for parsing them.\n\n")
            else:
                out.append(f"// The types of schema/{apart}.qs, kept out of model.hpp: only code that uses\n")
                out.append("// them pays for parsing them.\n\n")
            out.append('#include "quorel_store/model.hpp"\n')
            for header in self.apart_needs(apart):
                out.append(f'#include "{header}"\n')
            out.append("\nnamespace quorel_store {\n\n")
        else:
            out.append("// The store's model: every record and enumeration of the schema, with its\n")
            out.append("// JSON forms, diagnostic text and equality.\n\n")
            out.append("#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <type_traits>\n"
                       "#include <utility>\n#include <vector>\n\n")
            for header in sorted({r.header for r in schema.records.values() if r.header}):
                out.append(f'#include "{header}"\n')
            if self.commands:
                out.append('#include "quorel_store/command_facts.hpp"\n')
            out.append('#include "quorel_store/model_support.hpp"\n\nnamespace quorel_store {\n\n')
        for name in names + self.declared_ahead(apart):
            if name in schema.records:
                record = schema.records[name]
                if record.external:
                    out.append(f"using {name} = {record.external};\n")
                else:
                    out.append(f"struct {name};\n")
            elif schema.enums[name].has_data:
                out.append(f"struct {name};\n")
            else:
                out.append(f"enum class {name} : std::uint8_t;\n")
        out.append("\n")
        for name in (n for n in definition_order(schema) if n in names):
            if name in schema.records:
                if not schema.records[name].external:
                    out.append(self.record_definition(schema.records[name]))
            else:
                out.append(self.enum_definition(schema.enums[name]))
        out.append("// JSON forms and diagnostic text. A generated class declares its own as\n")
        out.append("// hidden friends, found by argument-dependent lookup alone; only enumerations\n")
        out.append("// without data and types defined elsewhere have theirs here.\n\n")
        for name in names:
            if not self.holds_friends(name):
                out.append(f"void write_json(quorel_json::Writer& writer, const {name}& value);\n")
                out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value);\n")
                out.append(f"void write_debug(std::string& out, const {name}& value);\n")
            out.append(f"template <> struct IsModelType<{name}> : std::true_type {{}};\n")
            if name in schema.records and schema.records[name].checked:
                out.append("// Written by hand: refuses a value read whole that does not hold together.\n")
                out.append(f"quorel_json::Status check_read(const quorel_json::Source& source, const {name}& value);\n")
            out.append("\n")
        if apart is None:
            for enum in self.commands:
                out.append(routing.declarations(enum))
        out.append("}  // namespace quorel_store\n")
        if apart is None:
            out.append('\n#include "quorel_store/model_support_impl.hpp"\n')
        return "".join(out)

    def holds_friends(self, name: str) -> bool:
        """Whether the type is a class of the generated header, which declares
        its JSON forms and text as hidden friends."""
        if name in self.schema.records:
            return not self.schema.records[name].external
        return self.schema.enums[name].has_data

    @staticmethod
    def friend_lines(name: str, indent: str, read: str = "read_json") -> list[str]:
        # Hidden friends: a call considers the forms of its arguments' types
        # alone, not every generated type's, which saves the compiler work at
        # each of the thousands of calls. A qualified call does not find them.
        return [
            f"{indent}friend void write_json(quorel_json::Writer& writer, const {name}& value);\n",
            f"{indent}friend quorel_json::Status {read}(quorel_json::Source& source, {name}& value);\n",
            f"{indent}friend void write_debug(std::string& out, const {name}& value);\n",
        ]

    def all_names(self) -> list[str]:
        return [name for stem in self.schema.files for name in self.schema.order[stem]]

    def names_in(self, apart: str | None) -> list[str]:
        """The types of model.hpp (None) or of the header of one file declared
        apart (with the generated files that share it)."""
        if apart is not None:
            stems = self.schema.sharing_header(apart)
        else:
            stems = [s for s in self.schema.files if s not in self.schema.apart]
        return [name for stem in stems for name in self.schema.order[stem]]

    def declared_ahead(self, apart: str | None) -> list[str]:
        """Types of other headers that model.hpp declares without defining: the
        patches, which the state records' appliers take and return."""
        if apart is not None:
            return []
        owners = sorted(set(self.schema.apart_with.values()))
        return [name for owner in owners for name in self.names_in(owner)]

    def apart_needs(self, apart: str) -> list[str]:
        """The headers of other files declared apart whose types this one's hold."""
        from .schema import fields_of

        needed = set()
        for name in self.names_in(apart):
            for f in fields_of(self.schema, name):
                for named in f.type.all_named():
                    header = self.schema.header_of(named)
                    if header != "quorel_store/model.hpp" and header != f"quorel_store/model_{apart}.hpp":
                        needed.add(header)
        return sorted(needed)

    def apart_headers(self) -> list[str]:
        return [f"quorel_store/model_{stem}.hpp" for stem in self.schema.apart_owners()]

    def field_lines(self, fields: list[Field], indent: str, qualify: bool) -> list[str]:
        # The alternatives of a variant go without member initializers: the
        # enclosing type needs them default-constructible before it is complete.
        initializer = "" if qualify else "{}"
        return [f"{indent}{cpp_type(f.type, qualify)} {cpp_name(f)}{initializer};\n" for f in fields]

    @staticmethod
    def comment(lines: list[str]) -> list[str]:
        return [f"// {line}\n" for line in lines]

    def record_definition(self, record: Record) -> str:
        out = self.comment(record.comment) + [f"struct {record.name} {{\n"]
        out += self.field_lines(record.fields, "    ", False)
        if record.fields:
            out.append("\n")
        out += [f"    {method}" for method in record.methods]
        if record.methods:
            out.append("\n")
        if record.initial:
            out.append(f"    // The value the store starts with.\n    static {record.name} initial();\n\n")
        out.append(f"    friend bool operator==(const {record.name}&, const {record.name}&);\n")
        out += self.friend_lines(record.name, "    ")
        if record.wrapper:
            out.append("    // Ordered as the value it wraps.\n")
            out.append(f"    friend auto operator<=>(const {record.name}&, const {record.name}&) = default;\n")
        out.append("};\n\n")
        return "".join(out)

    def enum_definition(self, enum: Enum) -> str:
        if not enum.has_data:
            names = ", ".join(v.name for v in enum.variants)
            return "".join(self.comment(enum.comment)) + f"enum class {enum.name} : std::uint8_t {{ {names} }};\n\n"
        name = enum.name
        seen: dict[str, str] = {}
        for variant in enum.variants:
            held = alternative_type(enum, variant)
            if held in seen:
                raise SchemaError(f"{name}: variants {seen[held]} and {variant.name} hold the same type {held}")
            seen[held] = variant.name
        out = self.comment(enum.comment) + [f"struct {name} {{\n"]
        for variant in enum.variants:
            if variant.record is not None or variant.held is not None:
                continue
            out.append(f"    struct {variant.name} {{\n")
            out += self.field_lines(variant.fields or [], "        ", True)
            out.append(f"        friend bool operator==(const {variant.name}&, const {variant.name}&) = default;\n")
            if variant.has_fields:
                out += self.friend_lines(variant.name, "        ", "read_json_data")
            out.append("    };\n")
        out.append("\n    // The position of each alternative, in the schema's order.\n")
        for index, variant in enumerate(enum.variants):
            out.append(
                f"    static constexpr std::size_t position(std::type_identity<{alternative_type(enum, variant)}>) "
                f"{{ return {index}; }}\n"
            )
        out.append(
            "    template <typename T>\n"
            "    static constexpr bool is_alternative = requires { position(std::type_identity<T>{}); };\n"
            f"    static constexpr std::size_t kAlternatives = {len(enum.variants)};\n\n"
        )
        out += [f"    {method}" for method in enum.methods]
        if enum.methods:
            out.append("\n")
        first = enum.variants[0].name
        if enum.box_large:
            construct = (
                "quorel_store::construct_alternative<std::remove_cvref_t<T>>(&storage_, "
                "std::forward<T>(alternative));"
            )

            def held(pointer: str) -> str:
                return f"&quorel_store::alternative_at<T>(&storage_)"

        else:
            construct = (
                "::new (static_cast<void*>(&storage_)) std::remove_cvref_t<T>(std::forward<T>(alternative));"
            )

            def held(pointer: str) -> str:
                return f"reinterpret_cast<{pointer}>(&storage_)"

        out.append(
            f"    // Holds the first alternative.\n    {name}();\n"
            f"    // From one of the alternatives: `{name}{{{name}::{first}{{...}}}}`.\n"
            f"    template <typename T>\n"
            f"        requires is_alternative<std::remove_cvref_t<T>>\n"
            f"    {name}(T&& alternative)  // NOLINT: an alternative stands for its enumeration\n"
            f"        : index_(position(std::type_identity<std::remove_cvref_t<T>>{{}})) {{\n"
            f"        {construct}\n"
            f"    }}\n"
            f"    {name}(const {name}&);\n    {name}({name}&&) noexcept;\n"
            f"    {name}& operator=(const {name}&);\n    {name}& operator=({name}&&) noexcept;\n"
            f"    ~{name}();\n\n"
            f"    // Replaces the value held by `alternative`, built in place; `alternative`\n"
            f"    // is not a part of this value.\n"
            f"    template <typename T>\n"
            f"        requires is_alternative<std::remove_cvref_t<T>>\n"
            f"    void emplace(T&& alternative) {{\n"
            f"        destroy();\n"
            f"        index_ = static_cast<decltype(index_)>(position(std::type_identity<std::remove_cvref_t<T>>{{}}));\n"
            f"        {construct}\n"
            f"    }}\n\n"
            f"    // The position of the alternative held.\n"
            f"    std::size_t index() const {{ return index_; }}\n"
            f"    template <typename T>\n"
            f"    bool holds() const {{\n        return index_ == position(std::type_identity<T>{{}});\n    }}\n"
            f"    // The alternative held if it is a `T`, else null.\n"
            f"    template <typename T>\n"
            f"    T* get_if() {{\n        return holds<T>() ? {held('T*')} : nullptr;\n    }}\n"
            f"    template <typename T>\n"
            f"    const T* get_if() const {{\n"
            f"        return holds<T>() ? {held('const T*')} : nullptr;\n    }}\n"
        )
        out.append("    // Calls `visitor` with the alternative held.\n")
        for const in ("", " const"):
            out.append(f"    template <typename F>\n    decltype(auto) visit(F&& visitor){const} {{\n")
            out.append("        switch (index_) {\n")
            for index, variant in enumerate(enum.variants[:-1]):
                out.append(f"        case {index}: return visitor({self.held_member(enum, variant)});\n")
            out.append(f"        default: return visitor({self.held_member(enum, enum.variants[-1])});\n")
            out.append("        }\n    }\n")
        out.append(f"\n    friend bool operator==(const {name}&, const {name}&);\n")
        out += self.friend_lines(name, "    ")
        out.append("\n")
        out.append(
            "private:\n"
            "    // Its members start and end their lives with the enumeration's own\n"
            "    // members, which switch over `index_`.\n"
            "    union Storage {\n        Storage() {}\n        ~Storage() {}\n"
        )
        for variant in enum.variants:
            held_type = alternative_type(enum, variant)
            if enum.box_large:
                held_type = f"quorel_store::AlternativeSlot<{held_type}>"
            out.append(f"        {held_type} {alternative_member(variant)};\n")
        count_type = "std::uint8_t" if len(enum.variants) <= 256 else "std::uint16_t"
        out.append(f"    }} storage_;\n    {count_type} index_ = 0;\n\n")
        out.append("    void destroy() noexcept;\n")
        out.append(f"    void construct_from({name}&& other) noexcept;\n}};\n\n")
        return "".join(out)

    def held_member(self, enum: Enum, variant: Variant, owner: str = "") -> str:
        """The alternative held in an enumeration's storage member, as a reference."""
        member = f"{owner}storage_.{alternative_member(variant)}"
        if enum.box_large:
            return f"quorel_store::alternative_at<{alternative_type(enum, variant)}>(&{member})"
        return member

    # The sources.

    def variants_in(self, stem: str) -> list[tuple[Enum, Variant]]:
        return [(e, v) for e in self.schema.enums.values() for v in e.variants if v.has_fields and v.file == stem]

    def source(self, stem: str) -> str:
        header = self.schema.header_of_file(stem)
        out = [HEADER, f'#include "{header}"\n#include "read_alternative.hpp"\n#include "tagged_writer.hpp"\n\n'
            "namespace quorel_store {\n\nnamespace {\n\n"]
        names = self.schema.order[stem]
        variants = self.variants_in(stem)
        for name in names:
            out.append(self.descriptors(name))
        for enum, variant in variants:
            out.append(self.variant_descriptor(enum, variant))
        out.append("}  // namespace\n\n")
        for name in names:
            if name in self.schema.records:
                out.append(self.record_functions(self.schema.records[name]))
            else:
                out.append(self.enum_functions(self.schema.enums[name]))
                if self.schema.enums[name].commands:
                    out.append(routing.facts_table(self.schema.enums[name]))
        for enum, variant in variants:
            out.append(self.variant_functions(enum, variant))
        out.append("}  // namespace quorel_store\n")
        return "".join(out)



    def matcher(self, function: str, names: list[str]) -> str:
        """Finds a name by switching on its length first, so a name is only
        compared with the declared names of the same length."""
        by_length: dict[int, list[tuple[str, int]]] = {}
        for index, name in enumerate(names):
            by_length.setdefault(len(name.encode()), []).append((name, index))
        lines = [f"std::optional<std::size_t> {function}(std::string_view name) {{\n", "    switch (name.size()) {\n"]
        for length in sorted(by_length):
            lines.append(f"    case {length}:\n")
            for name, index in sorted(by_length[length]):
                lines.append(f"        if (name == {string_literal(name)}) return {index};\n")
            lines.append("        break;\n")
        lines.append("    }\n    return std::nullopt;\n}\n")
        return "".join(lines)

    def matcher_for(self, function: str, names: list[str]) -> tuple[str, str]:
        """The matcher's code and the pointer that names it; a few names are as
        quickly compared in turn, which the reader does without a matcher."""
        if len(names) < MATCHER_MINIMUM:
            return "", "nullptr"
        return self.matcher(function, names) + "\n", f"&{function}"

    def record_descriptor(self, prefix: str, expected: str, fields: list[Field], patch: bool = False) -> str:
        if not fields:
            return f"constexpr quorel_json::RecordDesc {prefix}Record{{{string_literal(expected)}, {{}}}};\n\n"
        code, match = self.matcher_for(f"match_{prefix[1:]}", [f.member for f in fields])
        lines = [code, f"constexpr quorel_json::FieldDesc {prefix}Fields[] = {{\n"]
        for f in fields:
            optional = "true" if f.type.is_optional else "false"
            lines.append(f"    {{{string_literal(f.member)}, {optional}}},\n")
        lines.append("};\n")
        lines.append(
            f"constexpr quorel_json::RecordDesc {prefix}Record{{{string_literal(expected)}, {prefix}Fields, "
            f"{'true' if patch else 'false'}, "
            f"{match}}};\n\n"
        )
        return "".join(lines)

    def descriptors(self, name: str) -> str:
        if name in self.schema.records:
            record = self.schema.records[name]
            if record.wrapper:
                return ""
            return self.record_descriptor(f"k{name}", f"struct {name}", record.fields, record.patch)
        enum = self.schema.enums[name]
        if enum.keyed and not enum.variants:
            return (
                f"constexpr quorel_json::KeyedEnumDesc k{name}Enum{{{string_literal(enum.message_name)}, {{}}, {{}}}};\n\n"
            )
        code, match = self.matcher_for(f"match_{name}", [v.tag for v in enum.variants])
        out = [code, f"constexpr std::string_view k{name}Tags[] = {{\n"]
        for variant in enum.variants:
            out.append(f"    {string_literal(variant.tag)},\n")
        out.append("};\n")
        if enum.keyed:
            shapes = ", ".join(f"quorel_json::VariantShape::{self.shape(v)}" for v in enum.variants)
            out.append(f"constexpr quorel_json::VariantShape k{name}Shapes[] = {{{shapes}}};\n")
            out.append(
                f"constexpr quorel_json::KeyedEnumDesc k{name}Enum{{{string_literal(enum.message_name)}, "
                f"k{name}Tags, k{name}Shapes, {match}}};\n\n"
            )
            return "".join(out)
        positions = ""
        if enum.unused:
            # The integer tags leave gaps: the variant at each one.
            by_index = {v.index: position for position, v in enumerate(enum.variants)}
            listed = ", ".join(str(by_index.get(i, -1)) for i in range(enum.next_index))
            out.append(f"constexpr std::int16_t k{name}Positions[] = {{{listed}}};\n")
            positions = f", k{name}Positions"
        out.append(
            f"constexpr quorel_json::TaggedEnumDesc k{name}Enum{{{string_literal(enum.message_name)}, "
            f"{string_literal(enum.tag)}, k{name}Tags, {match}{positions}}};\n\n"
        )
        return "".join(out)

    def variant_descriptor(self, enum: Enum, variant: Variant) -> str:
        shape = "tuple" if variant.tuple else "struct"
        return self.record_descriptor(
            f"k{enum.name}{variant.name}", f"{shape} variant {enum.message_name}::{variant.name}", variant.fields
        )

    @staticmethod
    def shape(variant: Variant) -> str:
        if variant.record is not None or variant.held is not None:
            return "Newtype"
        if variant.tuple:
            return "Tuple"
        return "Struct" if variant.has_fields else "Unit"

    def write_fields(self, fields: list[Field], source: str, indent: str) -> list[str]:
        out = []
        for f in fields:
            out.append(f"{indent}writer.key({string_literal(f.member)});\n")
            out.append(f"{indent}write_json(writer, {source}.{cpp_name(f)});\n")
        return out

    def read_fields(
        self, prefix: str, fields: list[Field], target: str, indent: str, source: str = "source", lead: str = "return"
    ) -> list[str]:
        if not fields:
            return [
                f"{indent}{lead} quorel_json::read_record({source}, {prefix}Record,\n"
                f"{indent}    [](std::size_t, quorel_json::Source&) -> quorel_json::Status {{ return {{}}; }});\n"
            ]
        out = [
            f"{indent}{lead} quorel_json::read_record(\n",
            f"{indent}    {source}, {prefix}Record,\n",
            f"{indent}    [&{target}](std::size_t field, quorel_json::Source& member) -> quorel_json::Status {{\n",
            f"{indent}        switch (field) {{\n",
        ]
        for index, f in enumerate(fields):
            out.append(f"{indent}        case {index}: return read_json(member, {target}.{cpp_name(f)});\n")
        out.append(f"{indent}        }}\n{indent}        return {{}};\n{indent}    }});\n")
        return out

    def debug_fields(self, fields: list[Field], source: str, indent: str) -> list[str]:
        out = []
        for f in fields:
            if f.secret:
                # Diagnostic texts go into log files that leave the machine.
                out.append(f'{indent}record.member({string_literal(f.name)}) += "<redacted>";\n')
            else:
                out.append(f"{indent}write_debug(record.member({string_literal(f.name)}), {source}.{cpp_name(f)});\n")
        return out

    def record_functions(self, record: Record) -> str:
        name = record.name
        out = []
        if not record.external:
            out.append(f"bool operator==(const {name}&, const {name}&) = default;\n\n")
        if record.initial:
            out.append(f"{name} {name}::initial() {{\n    {name} value;\n")
            for f in record.fields:
                initial = self.initial_expression(f)
                if initial is not None:
                    out.append(f"    value.{cpp_name(f)} = {initial};\n")
            out.append("    return value;\n}\n\n")
        if record.wrapper:
            return "".join(out) + self.wrapper_functions(record)
        value = " value" if record.fields else ""
        out.append(f"void write_json(quorel_json::Writer& writer, const {name}&{value}) {{\n")
        if record.patch:
            # A patch writes only the fields that change something.
            listed = ", ".join(f"value.{cpp_name(f)}" for f in record.fields)
            out.append(f"    writer.begin_object(count_set({listed}));\n")
            for f in record.fields:
                out.append(f"    if (is_set(value.{cpp_name(f)})) {{\n")
                out += self.write_fields([f], "value", "        ")
                out.append("    }\n")
        else:
            out.append(f"    writer.begin_object({len(record.fields)});\n")
            out += self.write_fields(record.fields, "value", "    ")
        out.append("    writer.end_object();\n}\n\n")
        out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}&{value}) {{\n")
        if record.checked:
            out += self.read_fields(f"k{name}", record.fields, "value", "    ", lead="auto status =")
            out.append("    if (!status.has_value()) {\n        return status;\n    }\n")
            out.append("    return check_read(source, value);\n")
        else:
            out += self.read_fields(f"k{name}", record.fields, "value", "    ")
        out.append("}\n\n")
        value = " value" if any(not f.secret for f in record.fields) else ""
        out.append(f"void write_debug(std::string& out, const {name}&{value}) {{\n")
        out.append(f"    quorel_json::DebugRecord record(out, {string_literal(name)});\n")
        out += self.debug_fields(record.fields, "value", "    ")
        out.append("    record.finish();\n}\n\n")
        return "".join(out)

    @staticmethod
    def wrapper_functions(record: Record) -> str:
        """A wrapper's JSON form is its value's; its text names the type."""
        name, member = record.name, cpp_name(record.fields[0])
        return (
            f"void write_json(quorel_json::Writer& writer, const {name}& value) {{\n"
            f"    write_json(writer, value.{member});\n}}\n\n"
            f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value) {{\n"
            f"    return quorel_json::read_newtype(source, {string_literal(name)},\n"
            f"                                     [&value](quorel_json::Source& inner) {{ return read_json(inner, value.{member}); }});\n}}\n\n"
            f"void write_debug(std::string& out, const {name}& value) {{\n"
            f"    out += \"{name}(\";\n    write_debug(out, value.{member});\n    out += ')';\n}}\n\n"
        )

    def initial_expression(self, f: Field) -> str | None:
        schema = self.schema
        if f.initial is not None:
            kind = f.type.inner if f.type.is_optional else f.type
            if kind.name in schema.enums:
                enum = schema.enums[kind.name]
                if enum.has_data:
                    return f"{enum.name}{{{enum.name}::{f.initial}{{}}}}"
                return f"{enum.name}::{f.initial}"
            if kind.name == "string":
                return string_literal(f.initial)
            return f.initial
        nested = schema.records.get(f.type.name)
        if nested is not None and nested.initial:
            return f"{nested.name}::initial()"
        return None

    def enum_functions(self, enum: Enum) -> str:
        """The dispatch over the variants; a variant with fields has functions
        of its own, emitted with the schema file that declares it."""
        if enum.keyed and not enum.variants:
            return self.valueless_enum_functions(enum)
        if not enum.has_data:
            return self.plain_enum_functions(enum)
        if enum.keyed:
            return self.keyed_enum_functions(enum)
        name = enum.name
        out = [self.enum_members(enum)]
        out.append(f"void write_json(quorel_json::Writer& writer, const {name}& value) {{\n")
        out.append("    switch (value.index()) {\n")
        for index, variant in enumerate(enum.variants):
            held = f"*value.get_if<{alternative_type(enum, variant)}>()"
            if variant.record is not None:
                out.append(f"    case {index}: {{\n")
                out.append(
                    f"        TaggedWriter tagged(writer, {string_literal(enum.tag)}, {string_literal(variant.tag)});\n"
                )
                out.append(f"        write_json(tagged, {held});\n        return;\n    }}\n")
            elif variant.fields:
                out.append(f"    case {index}: write_json(writer, {held}); return;\n")
            else:
                out.append(f"    case {index}:\n")
                out.append(f"        writer.begin_object(1);\n        writer.key({string_literal(enum.tag)});\n")
                out.append(f"        writer.string({string_literal(variant.tag)});\n")
                out.append("        writer.end_object();\n        return;\n")
        out.append("    }\n}\n\n")
        out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value) {{\n")
        out.append(
            f"    return quorel_json::read_tagged_enum(\n"
            f"        source, k{name}Enum,\n"
            f"        [&value](std::size_t variant, quorel_json::Source& data) -> quorel_json::Status {{\n"
            f"            switch (variant) {{\n"
        )
        for index, variant in enumerate(enum.variants):
            out.append(f"            case {index}: {{\n")
            out += self.read_variant(enum, variant, "                ")
            out.append("            }\n")
        out.append("            }\n            return {};\n        });\n}\n\n")
        out.append(self.enum_debug(enum))
        return "".join(out)

    def enum_debug(self, enum: Enum) -> str:
        name = enum.name
        out = [f"void write_debug(std::string& out, const {name}& value) {{\n"]
        out.append("    switch (value.index()) {\n")
        for index, variant in enumerate(enum.variants):
            held = f"*value.get_if<{alternative_type(enum, variant)}>()"
            if variant.record is not None or variant.held is not None:
                out.append(f"    case {index}:\n")
                out.append(f'        out += "{variant.name}(";\n        write_debug(out, {held});\n')
                out.append("        out += ')';\n        return;\n")
            elif variant.fields:
                out.append(f"    case {index}: write_debug(out, {held}); return;\n")
            else:
                out.append(f"    case {index}: out += {string_literal(variant.name)}; return;\n")
        out.append("    }\n}\n\n")
        return "".join(out)

    def enum_members(self, enum: Enum) -> str:
        """Construction, copies, moves, destruction and comparison by a switch
        over the variants, defined once here rather than in every file that
        copies a value."""
        name = enum.name

        def arms(body: str) -> str:
            return "".join(
                f"    case {index}: {body.format(m=alternative_member(v), t=alternative_type(enum, v))}; break;\n"
                for index, v in enumerate(enum.variants)
            )

        first = enum.variants[0]
        if enum.box_large:
            make_first = (
                f"    quorel_store::construct_alternative<{alternative_type(enum, first)}>"
                f"(&storage_.{alternative_member(first)});\n"
            )
            destroy_arm = "quorel_store::destroy_alternative<{t}>(&storage_.{m})"
            move_arm = (
                "quorel_store::construct_alternative<{t}>(&storage_.{m}, "
                "std::move(quorel_store::alternative_at<{t}>(&other.storage_.{m})))"
            )
            copy_arm = (
                "quorel_store::construct_alternative<{t}>(&storage_.{m}, "
                "quorel_store::alternative_at<{t}>(&other.storage_.{m}))"
            )
        else:
            make_first = (
                f"    ::new (static_cast<void*>(&storage_.{alternative_member(first)})) "
                f"{alternative_type(enum, first)}();\n"
            )
            destroy_arm = "std::destroy_at(&storage_.{m})"
            move_arm = "::new (static_cast<void*>(&storage_.{m})) {t}(std::move(other.storage_.{m}))"
            copy_arm = "::new (static_cast<void*>(&storage_.{m})) {t}(other.storage_.{m})"
        out = [
            f"{name}::{name}() {{\n"
            f"{make_first}"
            f"}}\n\n"
            f"{name}::~{name}() {{\n    destroy();\n}}\n\n"
            f"void {name}::destroy() noexcept {{\n    switch (index_) {{\n"
        ]
        out.append(arms(destroy_arm))
        out.append("    }\n}\n\n")
        out.append(f"void {name}::construct_from({name}&& other) noexcept {{\n    index_ = other.index_;\n")
        out.append("    switch (index_) {\n")
        out.append(arms(move_arm))
        out.append("    }\n}\n\n")
        out.append(f"{name}::{name}(const {name}& other) : index_(other.index_) {{\n    switch (index_) {{\n")
        out.append(arms(copy_arm))
        out.append("    }\n}\n\n")
        out.append(f"{name}::{name}({name}&& other) noexcept {{\n    construct_from(std::move(other));\n}}\n\n")
        # Through a copy, so a value assigned from a part of itself (a command
        # nested in its own menu) is whole before the old one goes.
        out.append(
            f"{name}& {name}::operator=(const {name}& other) {{\n"
            f"    if (this != &other) {{\n        *this = {name}(other);\n    }}\n    return *this;\n}}\n\n"
        )
        out.append(
            f"{name}& {name}::operator=({name}&& other) noexcept {{\n"
            f"    if (this != &other) {{\n        {name} moved(std::move(other));\n        destroy();\n"
            f"        construct_from(std::move(moved));\n    }}\n    return *this;\n}}\n\n"
        )
        out.append(
            f"bool operator==(const {name}& a, const {name}& b) {{\n"
            f"    if (a.index_ != b.index_) {{\n        return false;\n    }}\n"
            f"    switch (a.index_) {{\n"
        )
        out.append(
            "".join(
                f"    case {index}: return {self.held_member(enum, v, 'a.')} == {self.held_member(enum, v, 'b.')};\n"
                for index, v in enumerate(enum.variants)
            )
        )
        out.append("    }\n    return true;\n}\n\n")
        return "".join(out)

    def variant_functions(self, enum: Enum, variant: Variant) -> str:
        """A variant with fields: its tagged object, its data and its text."""
        kind = f"{enum.name}::{variant.name}"
        fields = variant.fields or []
        value = " value" if fields else ""
        out = [f"void write_json(quorel_json::Writer& writer, const {kind}&{value}) {{\n"]
        if variant.tuple:
            return "".join(self.tuple_variant_functions(enum, variant, out))
        # A keyed variant's object holds its fields alone; the enumeration
        # writes the object around it.
        out.append(f"    writer.begin_object({len(fields) if enum.keyed else 1 + len(fields)});\n")
        if not enum.keyed:
            out.append(f"    writer.key({string_literal(enum.tag)});\n")
            out.append(f"    writer.string({string_literal(variant.tag)});\n")
        out += self.write_fields(fields, "value", "    ")
        out.append("    writer.end_object();\n}\n\n")
        out.append(f"quorel_json::Status read_json_data(quorel_json::Source& data, {kind}&{value}) {{\n")
        read = self.read_fields(f"k{enum.name}{variant.name}", fields, "value", "    ", "data")
        if enum.keyed:
            read = [line.replace("quorel_json::read_record(", "quorel_json::read_struct_variant(") for line in read]
        out += read
        out.append("}\n\n")
        value = " value" if any(not f.secret for f in fields) else ""
        out.append(f"void write_debug(std::string& out, const {kind}&{value}) {{\n")
        out.append(f"    quorel_json::DebugRecord record(out, {string_literal(variant.name)});\n")
        out += self.debug_fields(fields, "value", "    ")
        out.append("    record.finish();\n}\n\n")
        return "".join(out)

    def tuple_variant_functions(self, enum: Enum, variant: Variant, out: list[str]) -> list[str]:
        """A keyed tuple variant: the array of its values, in order."""
        kind = f"{enum.name}::{variant.name}"
        fields = variant.fields
        out.append(f"    writer.begin_array({len(fields)});\n")
        for f in fields:
            out.append(f"    write_json(writer, value.{cpp_name(f)});\n")
        out.append("    writer.end_array();\n}\n\n")
        out.append(f"quorel_json::Status read_json_data(quorel_json::Source& data, {kind}& value) {{\n")
        read = self.read_fields(f"k{enum.name}{variant.name}", fields, "value", "    ", "data")
        out += [line.replace("quorel_json::read_record(", "quorel_json::read_tuple_variant(") for line in read]
        out.append("}\n\n")
        out.append(f"void write_debug(std::string& out, const {kind}& value) {{\n")
        out.append(f"    quorel_json::DebugRecord record(out, {string_literal(variant.name)});\n")
        out += self.debug_fields(fields, "value", "    ")
        out.append("    record.finish();\n}\n\n")
        return out

    def read_variant(self, enum: Enum, variant: Variant, indent: str) -> list[str]:
        held = alternative_type(enum, variant)
        if variant.record is not None:
            read = "read_json"
        elif variant.fields:
            read = "read_json_data"
        else:
            return [f"{indent}value = {enum.name}{{{held}{{}}}};\n", f"{indent}return quorel_json::read_unit_data(data);\n"]
        if variant.fields:
            # A function of its own per variant keeps the dispatch small: one
            # frame holding every variant's value costs the compiler dearly.
            return [f"{indent}return read_alternative<{held}>(data, value);\n"]
        return [
            f"{indent}{held} read{{}};\n",
            f"{indent}auto status = {read}(data, read);\n",
            f"{indent}if (!status.has_value()) {{\n{indent}    return status;\n{indent}}}\n",
            f"{indent}value = {enum.name}{{std::move(read)}};\n"
            f"{indent}return {{}};\n",
        ]

    @staticmethod
    def valueless_enum_functions(enum: Enum) -> str:
        """A keyed enumeration without variants: no value of it exists, so
        nothing is ever written, and every read fails."""
        name = enum.name
        return (
            f"void write_json(quorel_json::Writer& writer, const {name}&) {{\n    writer.null();\n}}\n\n"
            f"quorel_json::Status read_json(quorel_json::Source& source, {name}&) {{\n"
            f"    // Every name is unknown.\n"
            f"    auto read = quorel_json::read_keyed_enum(\n"
            f"        source, k{name}Enum, [](std::size_t, quorel_json::Source&) -> quorel_json::Status {{ return {{}}; }});\n"
            f"    if (!read.has_value()) {{\n        return std::unexpected(std::move(read.error()));\n    }}\n"
            f"    return {{}};\n}}\n\n"
            f"void write_debug(std::string&, const {name}&) {{}}\n\n"
        )

    def keyed_enum_functions(self, enum: Enum) -> str:
        """Keyed by the variant's name: a bare string, or an object whose single
        key is the name, holding the variant's fields or its one value."""
        name = enum.name
        out = [self.enum_members(enum)]
        out.append(f"void write_json(quorel_json::Writer& writer, const {name}& value) {{\n")
        out.append("    switch (value.index()) {\n")
        for index, variant in enumerate(enum.variants):
            out.append(f"    case {index}:\n")
            if not variant.has_data:
                out.append(f"        writer.string({string_literal(variant.tag)});\n        return;\n")
                continue
            held = f"*value.get_if<{alternative_type(enum, variant)}>()"
            out.append(f"        writer.begin_object(1);\n        writer.key({string_literal(variant.tag)});\n")
            out.append(f"        write_json(writer, {held});\n        writer.end_object();\n        return;\n")
        out.append("    }\n}\n\n")
        out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value) {{\n")
        out.append(
            f"    auto read = quorel_json::read_keyed_enum(\n"
            f"        source, k{name}Enum,\n"
            f"        [&value](std::size_t variant, quorel_json::Source& data) -> quorel_json::Status {{\n"
            f"            switch (variant) {{\n"
        )
        for index, variant in enumerate(enum.variants):
            if variant.record is not None or variant.held is not None:
                held = alternative_type(enum, variant)
                out.append(
                    f"            case {index}: {{\n                {held} read{{}};\n"
                    f"                auto status = read_json(data, read);\n"
                    f"                if (status.has_value()) {{\n                    value = {name}{{std::move(read)}};\n"
                    f"                }}\n                return status;\n            }}\n"
                )
            elif variant.has_fields:
                out.append(
                    f"            case {index}: return read_alternative<{alternative_type(enum, variant)}>(data, value);\n"
                )
        out.append("            }\n            return {};\n        });\n")
        out.append("    if (!read.has_value()) {\n        return std::unexpected(std::move(read.error()));\n    }\n")
        out.append("    switch (*read) {\n")
        for index, variant in enumerate(enum.variants):
            if not variant.has_data:
                out.append(f"    case {index}: value = {name}{{{alternative_type(enum, variant)}{{}}}}; break;\n")
        out.append("    default: break;\n    }\n    return {};\n}\n\n")
        out.append(self.enum_debug(enum))
        return "".join(out)

    def plain_enum_functions(self, enum: Enum) -> str:
        name = enum.name
        names = f"k{name}Tags"
        out = []
        if any(v.name != v.tag for v in enum.variants):
            names = f"k{name}Names"
            listed = ", ".join(string_literal(v.name) for v in enum.variants)
            out.append(f"namespace {{\nconstexpr std::string_view {names}[] = {{{listed}}};\n}}  // namespace\n\n")
        if enum.keyed:
            out.append(f"void write_json(quorel_json::Writer& writer, const {name}& value) {{\n")
            out.append(f"    writer.string(k{name}Tags[static_cast<std::size_t>(value)]);\n}}\n\n")
            out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value) {{\n")
            out.append(
                f"    auto read = quorel_json::read_keyed_enum(\n"
                f"        source, k{name}Enum, [](std::size_t, quorel_json::Source&) -> quorel_json::Status {{ return {{}}; }});\n"
                f"    if (!read.has_value()) {{\n        return std::unexpected(std::move(read.error()));\n    }}\n"
                f"    value = static_cast<{name}>(*read);\n    return {{}};\n}}\n\n"
            )
            out.append(f"void write_debug(std::string& out, const {name}& value) {{\n")
            out.append(f"    out += {names}[static_cast<std::size_t>(value)];\n}}\n\n")
            return "".join(out)
        out.append(f"void write_json(quorel_json::Writer& writer, const {name}& value) {{\n")
        out.append("    writer.begin_object(1);\n")
        out.append(f"    writer.key({string_literal(enum.tag)});\n")
        out.append(f"    writer.string(k{name}Tags[static_cast<std::size_t>(value)]);\n")
        out.append("    writer.end_object();\n}\n\n")
        out.append(f"quorel_json::Status read_json(quorel_json::Source& source, {name}& value) {{\n")
        out.append(
            f"    return quorel_json::read_tagged_enum(\n"
            f"        source, k{name}Enum,\n"
            f"        [&value](std::size_t variant, quorel_json::Source& data) -> quorel_json::Status {{\n"
            f"            value = static_cast<{name}>(variant);\n"
            f"            return quorel_json::read_unit_data(data);\n"
            f"        }});\n}}\n\n"
        )
        out.append(f"void write_debug(std::string& out, const {name}& value) {{\n")
        out.append(f"    out += {names}[static_cast<std::size_t>(value)];\n}}\n\n")
        return "".join(out)

    # The table of the developer tool.

    def registry(self) -> str:
        out = [HEADER, '#include "quorel_store/model.hpp"\n#include "quorel_store/model_types.hpp"\n']
        out += [f'#include "{header}"\n' for header in self.apart_headers()]
        out.append("\n")
        out.append("namespace quorel_store {\n\nstd::span<const quorel_json::ToolType> model_types() {\n")
        out.append("    static const quorel_json::ToolType types[] = {\n")
        for name in sorted(self.all_names()):
            out.append(f"        model_type<{name}>({string_literal(name)}),\n")
        out.append("    };\n    return types;\n}\n\n}  // namespace quorel_store\n")
        return "".join(out)
