"""Test support, compiled into the store's tests only: a random value of every
type of the schema, and a random patch of every domain addressed to a record
that a given state holds.

    tests/model_random.hpp, tests/model_random.cpp (the patches and the types
    of all but the commands' files), tests/model_random_commands.cpp

The patches never mix a whole map or list with its operations, nor insert and
remove one id, nor remove list positions beside inserts, so that applying a
patch and then its inverse gives back the state before the patch.
"""

from __future__ import annotations

from .cpp_names import HEADER, alternative_type, cpp_name, snake
from .patches import CLEARABLE, LIST, MAP, PLAIN, patch_fields, patched_domains
from .schema import Domain, Schema


class RandomEmitter:
    def __init__(self, schema: Schema):
        self.schema = schema

    def outputs(self) -> dict[str, callable]:
        # In two sources, which compile in parallel.
        return {
            "tests/model_random.hpp": self.header,
            "tests/model_random.cpp": lambda: self.source(commands=False),
            "tests/model_random_commands.cpp": lambda: self.source(commands=True),
        }

    def names(self, stems=None) -> list[str]:
        stems = self.schema.files if stems is None else stems
        return [n for stem in stems for n in self.schema.order[stem] if not self.is_patch(n)]

    def is_patch(self, name: str, visiting: frozenset = frozenset()) -> bool:
        """Patches are made by `random_patch`, for a record that the state
        holds; nor is a value made of a type that holds one (a message
        carrying patch records)."""
        record = self.schema.records.get(name)
        if name == "PatchKind" or (record is not None and record.patch):
            return True
        if name in visiting:
            return False
        visiting = visiting | {name}
        if record is not None:
            return any(self.holds_patch(f.type, visiting) for f in record.fields)
        enum = self.schema.enums.get(name)
        if enum is None:
            return False
        held = [v.held for v in enum.variants if v.held is not None]
        held += [f.type for v in enum.variants for f in (v.fields or [])]
        return any(self.holds_patch(kind, visiting) for kind in held)

    def holds_patch(self, kind, visiting: frozenset = frozenset()) -> bool:
        named = kind.named()
        return kind.name == "shared" or (named is not None and self.is_patch(named, visiting))

    def header(self) -> str:
        out = [HEADER, "#pragma once\n\n"]
        out.append("// Random values of the store's types and random patches, for tests.\n\n")
        out.append('#include <cstddef>\n#include <optional>\n\n#include "random_support.hpp"\n')
        out += [f'#include "quorel_store/model_{stem}.hpp"\n' for stem in self.schema.apart_owners()]
        out.append("\n")
        out.append("namespace quorel_store {\n\n")
        for name in self.names():
            out.append(f"void randomize(Random& random, {name}& value);\n")
        out.append("\n// A patch of the domain at this position of the Scope union, addressed to a\n")
        out.append("// record that `root` holds; none when it holds no record of that domain.\n")
        out.append("std::optional<GenericPatch> random_patch(Random& random, const Root& root, std::size_t domain);\n\n")
        out.append("}  // namespace quorel_store\n\n#include \"random_support_impl.hpp\"\n")
        return "".join(out)

    def source(self, commands: bool) -> str:
        schema = self.schema
        out = [HEADER, '#include "model_random.hpp"\n\nnamespace quorel_store {\n\n']
        stems = [stem for stem in schema.files if stem.startswith("commands") == commands]
        for name in self.names(stems):
            if name in schema.records:
                record = schema.records[name]
                out.append(f"void randomize(Random& random, {name}& value) {{\n")
                if not record.fields:
                    out.append("    (void)random;\n    (void)value;\n")
                for f in record.fields:
                    out.append(f"    randomize(random, value.{cpp_name(f)});\n")
                out.append("}\n\n")
            else:
                out.append(self.enum_function(schema.enums[name]))
        if commands:
            out.append("}  // namespace quorel_store\n")
            return "".join(out)
        out.append("namespace {\n\n")
        for domain in patched_domains(schema):
            out.append(self.patch_function(domain))
            out.append(self.picker(domain))
        out.append("}  // namespace\n\n")
        out.append("std::optional<GenericPatch> random_patch(Random& random, const Root& root, std::size_t domain) {\n")
        out.append("    std::vector<std::string> ids;\n    switch (domain) {\n")
        for index, domain in enumerate(patched_domains(schema)):
            name = domain.name
            ids = ", ".join(f"ids[{i}]" for i in range(len(domain.ids)))
            out.append(
                f"    case {index}: {{\n"
                f"        const {name}* record = pick_{snake(name)}(random, root, ids);\n"
                f"        if (record == nullptr) {{\n            return std::nullopt;\n        }}\n"
                f"        return GenericPatch{{PatchKind{{random_{snake(name)}_patch(random, *record)}}, "
                f"Scope{{{name}Scope{{{ids}}}}}}};\n    }}\n"
            )
        out.append("    }\n    return std::nullopt;\n}\n\n}  // namespace quorel_store\n")
        return "".join(out)

    def enum_function(self, enum) -> str:
        count = len(enum.variants)
        if not enum.variants:
            # A type without values.
            return f"void randomize(Random&, {enum.name}&) {{}}\n\n"
        out = [f"void randomize(Random& random, {enum.name}& value) {{\n"]
        if not enum.has_data:
            out.append(f"    value = static_cast<{enum.name}>(random.below({count}));\n}}\n\n")
            return "".join(out)
        out.append(f"    switch (random.below({count})) {{\n")
        for index, variant in enumerate(enum.variants):
            kind = alternative_type(enum, variant)
            out.append(f"    case {index}: {{\n        {kind} held{{}};\n")
            if variant.record is not None or variant.held is not None:
                out.append("        randomize(random, held);\n")
            for f in variant.fields or []:
                out.append(f"        randomize(random, held.{cpp_name(f)});\n")
            out.append(f"        value = {enum.name}{{std::move(held)}};\n        return;\n    }}\n")
        out.append("    }\n}\n\n")
        return "".join(out)

    def patch_function(self, domain: Domain) -> str:
        name = domain.name
        out = [f"{name}Patch random_{snake(name)}_patch(Random& random, const {name}& current) {{\n"]
        out.append(f"    {name}Patch patch;\n")
        fields = patch_fields(self.schema.records[name])
        if not fields:
            out.append("    (void)random;\n")
        if not any(f.kind == LIST for f in fields):
            out.append("    (void)current;\n")
        for f in fields:
            member = cpp_name(f.state)
            if f.kind in (PLAIN, CLEARABLE):
                out.append(f"    random_change(random, patch.{member});\n")
            elif f.kind == MAP:
                out.append(
                    f"    random_map_change(random, patch.{member}, patch.{f.name}_minsert, patch.{f.name}_mremove);\n"
                )
            else:
                out.append(
                    f"    random_list_change(random, current.{member}, patch.{f.name}_linsert, "
                    f"patch.{f.name}_lremove, patch.{f.name}_lappend, patch.{member});\n"
                )
        out.append("    return patch;\n}\n\n")
        return "".join(out)

    def picker(self, domain: Domain) -> str:
        name = domain.name
        out = [f"const {name}* pick_{snake(name)}(Random& random, const Root& root, std::vector<std::string>& ids) {{\n"]
        if domain.parent is None:
            out.append("    (void)random;\n    (void)ids;\n    return &root;\n}\n\n")
            return "".join(out)
        out.append(f"    const {domain.parent}* parent = pick_{snake(domain.parent)}(random, root, ids);\n")
        out.append("    if (parent == nullptr) {\n        return nullptr;\n    }\n")
        if domain.key:
            out.append(f"    return pick_entry(random, parent->{domain.field}, ids);\n}}\n\n")
        else:
            out.append(f"    return &parent->{domain.field};\n}}\n\n")
        return "".join(out)
