"""The functions of the sources for records and the variants with fields:
equality, starting values, JSON forms and diagnostic text, field by field.
"""

from __future__ import annotations

from .cpp_names import cpp_name, string_literal
from .schema import Enum, Field, Record, Variant


class RecordFunctions:
    """A record's and a variant's functions; `self.schema` is the emitter's."""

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
            if kind.name in ("string", "id"):
                return string_literal(f.initial)
            return f.initial
        nested = schema.records.get(f.type.name)
        if nested is not None and nested.initial:
            return f"{nested.name}::initial()"
        return None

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
