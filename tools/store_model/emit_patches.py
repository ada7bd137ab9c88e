"""Turning the domains into the C++ of patch application, scopes' ids,
persistence and the patch builders:

    src/apply_<schema file>.cpp           the field appliers of the domain
                                          records that the file declares
    src/patch_routing.cpp                 Root::apply_patch, the scopes' ids,
                                          PatchKind::affects_persistence
    include/quorel_store/patch_builders.hpp   one builder per domain
"""

from __future__ import annotations

from .cpp_names import HEADER, cpp_name, cpp_type, snake
from .patches import CLEARABLE, LIST, MAP, PLAIN, counted_fields, ids_of, parent_domain, patch_fields, patched_domains
from .schema import Domain, Schema


# The sources of patch application open with the patches' header and the
# rules they share.
PREAMBLE = '#include "{header}"\n#include "patch_apply.hpp"\n\nnamespace quorel_store {{\n\nusing namespace patch_apply;\n\n'


class PatchEmitter:
    def __init__(self, schema: Schema):
        self.schema = schema
        self.domains = patched_domains(schema)

    def patches_header(self) -> str:
        """The header that declares the patches: model.hpp, or the header of
        the file apart that declares GenericPatch."""
        if "GenericPatch" not in self.schema.records:
            return "quorel_store/model.hpp"
        return self.schema.header_of("GenericPatch")

    def outputs(self) -> dict[str, callable]:
        files = {"include/quorel_store/patch_builders.hpp": self.builders}
        for stem in self.schema.files:
            files[f"src/apply_{stem}.cpp"] = lambda stem=stem: self.appliers(stem)
        files["src/patch_routing.cpp"] = self.routing
        return files

    # Field appliers.

    def appliers(self, stem: str) -> str:
        domains = [d for d in self.domains if self.schema.records[d.name].file == stem]
        if not domains:
            return HEADER
        out = [HEADER, PREAMBLE.format(header=self.patches_header())]
        for domain in domains:
            out.append(self.applier(domain))
        out.append("}  // namespace quorel_store\n")
        return "".join(out)

    def applier(self, domain: Domain) -> str:
        name, patch = domain.name, f"{domain.name}Patch"
        fields = patch_fields(self.schema.records[name])
        out = [f"std::expected<{patch}, PatchError> {name}::apply_fields(const {patch}& patch) {{\n"]
        for f in fields:
            if f.kind == LIST:
                member = cpp_name(f.state)
                out.append(
                    f"    if (auto checked = check_list({member}, patch.{f.name}_linsert, patch.{f.name}_lremove, "
                    f'"{f.name}");\n'
                    "        !checked.has_value()) {\n"
                    "        return std::unexpected(std::move(checked.error()));\n    }\n"
                )
        out.append(f"    {patch} inverse;\n")
        for f in fields:
            member = cpp_name(f.state)
            if f.kind in (PLAIN, CLEARABLE):
                out.append(f"    apply_value({member}, patch.{member}, inverse.{member});\n")
            elif f.kind == MAP:
                out.append(
                    f"    apply_map({member}, patch.{member}, patch.{f.name}_minsert, patch.{f.name}_mremove,\n"
                    f"              inverse.{member}, inverse.{f.name}_minsert, inverse.{f.name}_mremove);\n"
                )
            else:
                out.append(
                    f"    apply_list({member}, patch.{f.name}_linsert, patch.{f.name}_lremove, patch.{f.name}_lappend,\n"
                    f"               patch.{member}, inverse.{f.name}_linsert, inverse.{f.name}_lremove,\n"
                    f"               inverse.{member});\n"
                )
        if not fields:
            out.append("    (void)patch;\n")
        out.append("    return inverse;\n}\n\n")
        return "".join(out)

    # Routing, scope ids and persistence.

    def routing(self) -> str:
        schema = self.schema
        if not self.domains:
            return HEADER
        root = self.domains[0].name
        out = [HEADER, PREAMBLE.format(header=self.patches_header())]
        out.append(self.scope_ids())
        out.append(self.scope_derivations())
        out.append("namespace {\n\n")
        out.append("// Each domain's record, found by the ids of the scope along its path; null\n")
        out.append("// when an id is missing from the scope or names no entry.\n\n")
        for domain in self.domains:
            out.append(self.finder(domain))
        out.append("}  // namespace\n\n")
        out.append(
            f"std::expected<std::optional<GenericPatch>, PatchError> {root}::apply_patch(const GenericPatch& patch) {{\n"
        )
        out.append("    switch (patch.kind.index()) {\n")
        for index, domain in enumerate(self.domains):
            out.append(
                f"    case {index}:\n"
                f"        return apply_to(find_{snake(domain.name)}(*this, patch.scope), "
                f"*patch.kind.get_if<{domain.name}Patch>(), patch.scope);\n"
            )
        out.append("    }\n    return std::optional<GenericPatch>{};\n}\n\n")
        out.append("bool PatchKind::affects_persistence() const {\n    switch (index_) {\n")
        for index, domain in enumerate(self.domains):
            counted = counted_fields(schema, domain)
            if not counted:
                continue
            by_name = {f.name: f for f in patch_fields(schema.records[domain.name])}
            listed = ", ".join(
                f"patch.{cpp_name(pf)}" for name in counted for pf in by_name[name].patch_fields()
            )
            out.append(f"    case {index}: {{\n        const {domain.name}Patch& patch = *get_if<{domain.name}Patch>();\n")
            out.append(f"        return count_set({listed}) > 0;\n    }}\n")
        out.append("    }\n    return false;\n}\n\n")
        out.append("}  // namespace quorel_store\n")
        return "".join(out)

    def scope_ids(self) -> str:
        out = []
        for identifier in ids_of(self.schema):
            out.append(f"const std::string* Scope::{identifier}() const {{\n    switch (index_) {{\n")
            for index, domain in enumerate(self.schema.domains):
                if identifier in domain.ids:
                    out.append(f"    case {index}: return &get_if<{domain.name}Scope>()->{identifier};\n")
            out.append("    }\n    return nullptr;\n}\n\n")
        return "".join(out)

    def scope_derivations(self) -> str:
        out = []
        for domain in self.domains:
            parent = parent_domain(self.schema, domain)
            if parent is None or not parent.ids:
                continue
            scope, parent_scope = f"{domain.name}Scope", f"{parent.name}Scope"
            arguments = f"const {parent_scope}& parent" + (f", std::string {domain.key}" if domain.key else "")
            ids = [f"parent.{i}" for i in parent.ids] + ([f"std::move({domain.key})"] if domain.key else [])
            out.append(f"{scope} {scope}::within({arguments}) {{\n    return {scope}{{{', '.join(ids)}}};\n}}\n\n")
        return "".join(out)

    def finder(self, domain: Domain) -> str:
        name, root = domain.name, self.domains[0].name
        out = [f"{name}* find_{snake(name)}({root}& root, const Scope& scope) {{\n"]
        if domain.parent is None:
            out.append("    (void)scope;\n    return &root;\n}\n\n")
            return "".join(out)
        parent = snake(domain.parent)
        out.append(f"    {domain.parent}* parent = find_{parent}(root, scope);\n")
        if domain.key:
            out.append(f"    return parent == nullptr ? nullptr : find_entry(parent->{domain.field}, scope.{domain.key}());\n")
        else:
            out.append(f"    return parent == nullptr ? nullptr : &parent->{domain.field};\n")
        out.append("}\n\n")
        return "".join(out)

    # Builders.

    def builders(self) -> str:
        out = [HEADER, "#pragma once\n\n"]
        out.append("// One builder per state domain: it fills the domain's patch for one record\n")
        out.append("// with the changes a reducer makes, and `finish` appends the patch with the\n")
        out.append("// record's scope to the command's list. Removes look at the record as it was\n")
        out.append("// before the command, which the builder borrows and never changes.\n\n")
        out.append("#include <optional>\n#include <string>\n#include <string_view>\n#include <utility>\n#include <vector>\n\n")
        out.append(f'#include "{self.patches_header()}"\n\nnamespace quorel_store {{\n\n')
        for domain in self.domains:
            out.append(self.builder(domain))
        out.append("}  // namespace quorel_store\n")
        return "".join(out)

    def builder(self, domain: Domain) -> str:
        name = domain.name
        cls, patch, scope = f"{name}PatchBuilder", f"{name}Patch", f"{name}Scope"
        fields = patch_fields(self.schema.records[name])
        has_maps = any(f.kind == MAP for f in fields)
        has_ids = bool(domain.ids)
        out = [f"class {cls} {{\npublic:\n"]
        parameters, initializers = [], []
        if has_maps:
            parameters.append(f"const {name}& current")
            initializers.append("current_(current)")
        if has_ids:
            parameters.append(f"{scope} scope")
            initializers.append("scope_(std::move(scope))")
        if parameters:
            explicit = "explicit " if len(parameters) == 1 else ""
            out.append(f"    {explicit}{cls}({', '.join(parameters)}) : {', '.join(initializers)} {{}}\n")
            if has_maps:
                # The record is borrowed: a temporary would be gone before `finish`.
                rest = "".join(f", {p.split()[0]}" for p in parameters[1:])
                out.append(f"    {cls}(const {name}&&{rest}) = delete;\n")
            out.append("\n")
        for f in fields:
            member = cpp_name(f.state)
            if f.kind == PLAIN:
                value_type = cpp_type(f.state.type)
                out.append(f"    void {member}({value_type} value) {{ patch_.{member} = std::move(value); }}\n")
            elif f.kind == CLEARABLE:
                value_type = cpp_type(f.state.type)
                out.append(f"    // An empty value clears the field.\n")
                out.append(f"    void {member}({value_type} value) {{ patch_.{member} = std::move(value); }}\n")
            elif f.kind == LIST:
                value_type = cpp_type(f.state.type)
                out.append(f"    // The whole list.\n")
                out.append(f"    void {member}({value_type} value) {{ patch_.{member} = std::move(value); }}\n")
            else:
                entry = cpp_type(f.state.type.inner)
                out.append(
                    f"    void {f.name}_minsert(Id id, {entry} value) {{\n"
                    f"        patch_.{f.name}_minsert.insert_or_assign(std::move(id), std::move(value));\n    }}\n"
                    f"    // Only an id the record held before the command is removed.\n"
                    f"    void {f.name}_mremove(std::string_view id) {{\n"
                    f"        if (current_.{member}.contains(id)) {{\n"
                    f"            patch_.{f.name}_mremove.emplace_back(id);\n        }}\n    }}\n"
                )
        scope_value = "std::move(scope_)" if has_ids else f"{scope}{{}}"
        out.append(
            f"\n    void finish(std::vector<GenericPatch>& patches) && {{\n"
            f"        patches.push_back(GenericPatch{{PatchKind{{std::move(patch_)}}, Scope{{{scope_value}}}}});\n    }}\n"
        )
        out.append(f"\nprivate:\n    {patch} patch_;\n")
        if has_maps:
            out.append(f"    const {name}& current_;\n")
        if has_ids:
            out.append(f"    {scope} scope_;\n")
        out.append("};\n\n")
        return "".join(out)
