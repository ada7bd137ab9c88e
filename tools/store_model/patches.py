"""The change language of the store, derived from the state domains: one patch
record per domain, the `PatchKind` union of them, and the facts the emitters
of patch application and builders need.

A state field of a domain record gives patch fields by its kind:

    plain T        f: optional<T>                  (absent: no change)
    optional<T>    f: clearable<T>                 (absent, none, or a value)
    map<V>         f: optional<map<V>>, f_minsert: map<V>, f_mremove: list<string>
    list<E>        f_linsert: list<insert<E>>, f_lremove: list<u32>,
                   f_lappend: list<E>, f: optional<list<E>>

A map's own field comes before its operations, a list's after them; they act
on the state in this order.
"""

from __future__ import annotations

from dataclasses import dataclass

from .schema import Domain, Enum, Field, Record, Schema, SchemaError, Type, Variant

STEM = "domain_patches"
# The patches of a project's own domains, in a source file of their own: the
# two halves compile in parallel.
PROJECT_STEM = "project_patches"

# Patch field kinds.
PLAIN, CLEARABLE, MAP, LIST = "plain", "clearable", "map", "list"


@dataclass
class PatchField:
    """One state field and the patch fields it gives."""

    state: Field
    kind: str

    @property
    def name(self) -> str:
        return self.state.name

    def patch_fields(self) -> list[Field]:
        state, kind = self.state, self.kind
        inner = state.type.inner

        def derived(suffix: str, type_: Type) -> Field:
            json_name = state.json_name + suffix if state.json_name else None
            return Field(state.name + suffix, type_, secret=state.secret, json_name=json_name)

        if kind == PLAIN:
            return [derived("", Type("optional", state.type))]
        if kind == CLEARABLE:
            return [derived("", Type("clearable", inner))]
        if kind == MAP:
            return [
                derived("", Type("optional", state.type)),
                derived("_minsert", state.type),
                derived("_mremove", Type("list", Type("string"))),
            ]
        return [
            derived("_linsert", Type("list", Type("insert", inner))),
            derived("_lremove", Type("list", Type("u32"))),
            derived("_lappend", state.type),
            derived("", Type("optional", state.type)),
        ]


def field_kind(state: Field) -> str:
    return {"optional": CLEARABLE, "map": MAP, "list": LIST}.get(state.type.name, PLAIN)


def patch_fields(record: Record) -> list[PatchField]:
    return [PatchField(f, field_kind(f)) for f in record.fields]


def patched_domains(schema: Schema) -> list[Domain]:
    """The domains, in the order of the Scope union; each has a patch."""
    for domain in schema.domains:
        if domain.name not in schema.records:
            raise SchemaError(f"domain {domain.name} has no record of that name")
    return schema.domains


def counted_fields(schema: Schema, domain: Domain) -> list[str]:
    """The state fields whose change marks the project as needing a save."""
    names = [f.name for f in schema.records[domain.name].fields]
    if domain.saves is not None:
        listed = domain.saves
    elif domain.saves_all_but is not None:
        listed = domain.saves_all_but
    else:
        return []
    unknown = [f for f in listed if f not in names]
    if unknown:
        raise SchemaError(f"domain {domain.name}: saves names fields it does not have: {unknown}")
    if domain.saves is not None:
        return [n for n in names if n in domain.saves]
    return [n for n in names if n not in domain.saves_all_but]


def ids_of(schema: Schema) -> list[str]:
    """Every scope id, in the order the domains first name them."""
    seen: list[str] = []
    for domain in schema.domains:
        for identifier in domain.ids:
            if identifier not in seen:
                seen.append(identifier)
    return seen


def parent_domain(schema: Schema, domain: Domain) -> Domain | None:
    return next((d for d in schema.domains if d.name == domain.parent), None)


def add_patches(schema: Schema) -> None:
    schema.files += [STEM, PROJECT_STEM]
    schema.order[STEM] = []
    schema.order[PROJECT_STEM] = []
    domains = patched_domains(schema)
    if not domains:
        return
    variants = []
    for domain in domains:
        record = schema.records[domain.name]
        name = f"{domain.name}Patch"
        fields = [f for pf in patch_fields(record) for f in pf.patch_fields()]
        stem = PROJECT_STEM if "project_id" in domain.ids else STEM
        schema.records[name] = Record(name, fields, stem, patch=True)
        schema.order[stem].append(name)
        variants.append(Variant(domain.name, domain.name, None, name))
        counted_fields(schema, domain)
        record.methods.append(
            f"// Applies the fields of a {name} and returns its inverse; a list position\n"
            f"    // out of range refuses the patch and leaves the record as it was.\n"
            f"    std::expected<{name}, PatchError> apply_fields(const {name}& patch);\n"
        )
        scope = schema.records[f"{domain.name}Scope"]
        parent = parent_domain(schema, domain)
        if parent is not None and parent.ids:
            arguments = f"const {parent.name}Scope& parent" + (f", std::string {domain.key}" if domain.key else "")
            scope.methods.append(f"static {scope.name} within({arguments});\n")
    schema.enums["PatchKind"] = Enum(
        "PatchKind",
        variants,
        STEM,
        tag="__patch_kind",
        comment=["A change of one state domain: one variant per domain, in the order of Scope."],
        methods=["// Whether the patch changes data that belongs to the saved project.\n    bool affects_persistence() const;\n"],
        # The patches of the root, the app and a project hold every field of
        # theirs; the history keeps the patches of small edits for a session.
        box_large=True,
    )
    schema.order[STEM].append("PatchKind")
    scope_union = schema.enums["Scope"]
    scope_union.methods.append("// The ids the scope carries: null for a variant without one of that name.\n")
    for identifier in ids_of(schema):
        scope_union.methods.append(f"const std::string* {identifier}() const;\n")
    if "GenericPatch" not in schema.records:
        raise SchemaError("the domains' patches travel in a GenericPatch record, which is not declared")
    # The patches go where GenericPatch goes: into the header of its file when
    # that file is declared apart, so code that uses no patch never parses them.
    owner = schema.records["GenericPatch"].file
    if owner in schema.apart:
        for stem in (STEM, PROJECT_STEM):
            schema.apart.add(stem)
            schema.apart_with[stem] = owner
    schema.records[domains[0].name].methods.append(
        "// Applies a patch to the record its kind and scope name, and returns the\n"
        "    // inverse patch, or none when the scope names no record (nothing changes).\n"
        "    std::expected<std::optional<GenericPatch>, PatchError> apply_patch(const GenericPatch& patch);\n"
    )
