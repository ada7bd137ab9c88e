"""The functions of the sources for enumerations: the special members and
equality of a tagged union, and the dispatch of its JSON forms and text over
the variants; enumerations without data by their names alone.
"""

from __future__ import annotations

from .cpp_names import alternative_member, alternative_type, held_member, string_literal
from .schema import Enum, Variant


class EnumFunctions:
    """An enumeration's functions; the variants' own are `RecordFunctions`'."""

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
                f"    case {index}: return {held_member(enum, v, 'a.')} == {held_member(enum, v, 'b.')};\n"
                for index, v in enumerate(enum.variants)
            )
        )
        out.append("    }\n    return true;\n}\n\n")
        return "".join(out)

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
