"""The descriptors of the sources: per record and enumeration a constant
table of its JSON members or tags, and a matcher of names for the larger ones,
which the JSON reader walks.
"""

from __future__ import annotations

from .cpp_names import string_literal
from .schema import Enum, Field, Variant

# Records and enumerations with this many names or more get a matcher.
MATCHER_MINIMUM = 4


class DescriptorEmitter:
    """The tables a source begins with."""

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
