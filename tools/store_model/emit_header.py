"""The model's headers: model.hpp with every type of the schema files not
declared apart, and one header per file declared apart; each type's
declaration, definition and the declarations of its JSON forms and text.
"""

from __future__ import annotations

from . import routing
from .cpp_names import HEADER, alternative_member, alternative_type, cpp_name, cpp_type, held_member
from .schema import Enum, Field, Record, SchemaError, definition_order, fields_of


class HeaderEmitter:
    """What the headers hold; `self.schema` and `self.commands` are the
    emitter's."""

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
        needed = set()
        for name in self.names_in(apart):
            for f in fields_of(self.schema, name):
                for named in f.type.all_named():
                    header = self.schema.header_of(named)
                    if header != "quorel_store/model.hpp" and header != f"quorel_store/model_{apart}.hpp":
                        needed.add(header)
        return sorted(needed)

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
                out.append(f"        case {index}: return visitor({held_member(enum, variant)});\n")
            out.append(f"        default: return visitor({held_member(enum, enum.variants[-1])});\n")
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
