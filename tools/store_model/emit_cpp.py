"""Turning the schema into C++: one header with every type, one source file
per schema file with the bodies, and the table of types for the developer tool.
Each part is emitted by a module of its own: the headers (emit_header.py),
the descriptors a source begins with (emit_descriptors.py), the functions of
records (emit_record_functions.py) and of enumerations
(emit_enum_functions.py).
"""

from __future__ import annotations

from . import routing
from .cpp_names import HEADER, string_literal
from .emit_descriptors import DescriptorEmitter
from .emit_enum_functions import EnumFunctions
from .emit_header import HeaderEmitter
from .emit_record_functions import RecordFunctions
from .schema import Enum, Schema, SchemaError, Variant


class Emitter(HeaderEmitter, DescriptorEmitter, RecordFunctions, EnumFunctions):
    def __init__(self, schema: Schema):
        self.schema = schema
        self.commands = [e for e in schema.enums.values() if e.commands]
        if len(self.commands) > 1:
            raise SchemaError("one enumeration of commands at most: " + ", ".join(e.name for e in self.commands))
        for enum in self.commands:
            routing.check(enum)

    def all_names(self) -> list[str]:
        return [name for stem in self.schema.files for name in self.schema.order[stem]]

    def apart_headers(self) -> list[str]:
        return [f"quorel_store/model_{stem}.hpp" for stem in self.schema.apart_owners()]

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
