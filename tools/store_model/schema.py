"""Reading the store's schema files into a model the emitters walk.

The format is described in desktop/store/quorel-store/schema/README.md.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

SCALARS = {"string", "id", "bool", "u8", "i32", "u32", "i64", "u64", "f64", "f32", "path"}
WRAPPERS = {"optional", "list", "map", "box", "shared", "clearable", "insert", "pair"}


class SchemaError(Exception):
    pass


@dataclass(frozen=True)
class Type:
    """A field's type: a scalar, a declared name, or a wrapper around one."""

    name: str
    inner: "Type | None" = None
    # The second element of a pair.
    second: "Type | None" = None

    @property
    def is_optional(self) -> bool:
        return self.name == "optional"

    def named(self) -> str | None:
        """The declared type at the bottom of the wrappers, if any (a pair's
        first element's)."""
        if self.inner is not None:
            return self.inner.named() or (self.second.named() if self.second else None)
        return None if self.name in SCALARS else self.name

    def all_named(self) -> list[str]:
        """Every declared type the type holds."""
        if self.inner is not None:
            return self.inner.all_named() + (self.second.all_named() if self.second else [])
        return [] if self.name in SCALARS else [self.name]

    def __str__(self) -> str:
        if self.second is not None:
            return f"{self.name}<{self.inner}, {self.second}>"
        return f"{self.name}<{self.inner}>" if self.inner else self.name


@dataclass
class Field:
    name: str
    type: Type
    initial: str | None = None
    secret: bool = False
    json_name: str | None = None
    line: int = 0

    @property
    def member(self) -> str:
        return self.json_name or self.name


@dataclass
class Variant:
    name: str  # the C++ name and the name in messages and diagnostic text
    tag: str  # the tag value written in JSON
    fields: list[Field] | None = None  # named fields, or None
    record: str | None = None  # the record (or, keyed, the scalar) a variant holds, or None
    file: str = ""  # the schema file that declares it
    index: int = 0  # the integer tag: its position plus the unused tags before it
    attributes: str = ""  # the text in brackets after a command, read by routing.py
    # Keyed only: the type a variant holds when it is not a plain record or
    # scalar (`Owned(list<f32>)`, `Success(ScreenPickerSelection)`).
    held: Type | None = None
    # Keyed only: the fields are written as an array of their values, in
    # order (`StartRecording(source_ids: list<string>, options: ...)`).
    tuple: bool = False
    # Keyed only: `Screen {}`, a variant with data that has no fields (an
    # object, never a bare string).
    empty_struct: bool = False

    @property
    def has_data(self) -> bool:
        return self.record is not None or self.held is not None or bool(self.fields) or self.empty_struct

    @property
    def has_fields(self) -> bool:
        """A struct or tuple variant: a type of its own inside the enumeration."""
        return bool(self.fields) or self.empty_struct

    @property
    def holds_scalar(self) -> bool:
        return self.record in SCALARS


@dataclass
class Record:
    name: str
    fields: list[Field]
    file: str
    initial: bool = False
    placeholder: bool = False
    wrapper: bool = False
    external: str | None = None
    header: str | None = None
    # Read values pass a hand-written check, `check_read(source, value)`.
    checked: bool = False
    # A patch record: fields are written only when they change something.
    patch: bool = False
    line: int = 0
    comment: list[str] = field(default_factory=list)
    # C++ member declarations added to the struct, by other emitters.
    methods: list[str] = field(default_factory=list)


@dataclass
class Enum:
    name: str
    variants: list[Variant]
    file: str
    tag: str = "kind"
    kebab: bool = False
    commands: bool = False
    # Keyed by the variant's name: a bare string for a variant without data,
    # else an object whose single key is the name; no tag member.
    keyed: bool = False
    # The name messages give the type, when it differs from its C++ name.
    display: str | None = None
    line: int = 0
    comment: list[str] = field(default_factory=list)
    methods: list[str] = field(default_factory=list)
    unused: list[int] = field(default_factory=list)  # integer tags no variant has
    # Alternatives far larger than the rest are kept on the heap (see
    # `boxed_alternative` in model_support.hpp), so the enumeration's size
    # follows its small alternatives.
    box_large: bool = False

    @property
    def has_data(self) -> bool:
        return any(v.has_data for v in self.variants)

    @property
    def message_name(self) -> str:
        return self.display or self.name

    @property
    def next_index(self) -> int:
        return len(self.variants) + len(self.unused)


@dataclass
class Domain:
    name: str
    parent: str | None
    field: str | None
    key: str | None
    # The state fields that belong to the saved project: None when the domain
    # is not saved, else the listed fields, or every field but the excluded.
    saves: list[str] | None = None
    saves_all_but: list[str] | None = None
    ids: list[str] = field(default_factory=list)


@dataclass
class Schema:
    files: list[str] = field(default_factory=list)
    records: dict[str, Record] = field(default_factory=dict)
    enums: dict[str, Enum] = field(default_factory=dict)
    domains: list[Domain] = field(default_factory=list)
    # Declarations in the order they were read, per file.
    order: dict[str, list[str]] = field(default_factory=dict)
    # Files whose types go into a header of their own (`apart`).
    apart: set[str] = field(default_factory=set)
    # Generated files whose types go into the header of another file apart
    # (the patches, into the header of the file that declares GenericPatch).
    apart_with: dict[str, str] = field(default_factory=dict)

    def header_stem(self, stem: str) -> str | None:
        """The file whose header holds a file's types, or None for model.hpp."""
        if stem not in self.apart:
            return None
        return self.apart_with.get(stem, stem)

    def header_of_file(self, stem: str) -> str:
        owner = self.header_stem(stem)
        return "quorel_store/model.hpp" if owner is None else f"quorel_store/model_{owner}.hpp"

    def header_of(self, name: str) -> str:
        """The header that declares a type: model.hpp, or its file's own."""
        stem = self.records[name].file if name in self.records else self.enums[name].file
        return self.header_of_file(stem)

    def apart_owners(self) -> list[str]:
        """The files apart that have a header of their own, in file order."""
        return [stem for stem in self.files if stem in self.apart and stem not in self.apart_with]

    def sharing_header(self, owner: str) -> list[str]:
        """The files whose types go into the header of `owner`, in file order."""
        return [stem for stem in self.files if self.header_stem(stem) == owner]

    def kind_of(self, name: str) -> str:
        if name in self.records:
            return "record"
        if name in self.enums:
            return "enum"
        raise SchemaError(f"unknown type {name}")


def parse_type(text: str, where: str) -> Type:
    text = text.strip()
    match = re.fullmatch(r"(\w+)<(.+)>", text)
    if match:
        wrapper, inner = match.groups()
        if wrapper not in WRAPPERS:
            raise SchemaError(f"{where}: unknown wrapper {wrapper}")
        if wrapper == "pair":
            parts = split_fields(inner)
            if len(parts) != 2:
                raise SchemaError(f"{where}: a pair holds two types")
            return Type(wrapper, parse_type(parts[0], where), parse_type(parts[1], where))
        return Type(wrapper, parse_type(inner, where))
    if not re.fullmatch(r"\w+", text):
        raise SchemaError(f"{where}: bad type {text!r}")
    return Type(text)


def parse_attributes(text: str, where: str) -> dict[str, str]:
    attributes: dict[str, str] = {}
    for word in text.split():
        name, _, value = word.partition("=")
        attributes[name] = value
    return attributes


def parse_field(text: str, where: str) -> Field:
    attributes: dict[str, str] = {}
    match = re.fullmatch(r"(.*?)\s*\[([^\]]*)\]\s*", text)
    if match:
        text, attribute_text = match.groups()
        attributes = parse_attributes(attribute_text, where)
    initial = None
    if "=" in text:
        text, initial = (part.strip() for part in text.split("=", 1))
    name, colon, type_text = text.partition(":")
    if not colon or not re.fullmatch(r"[a-z_][a-z0-9_]*", name.strip()):
        raise SchemaError(f"{where}: bad field {text!r}")
    for attribute in attributes:
        if attribute not in ("secret", "json"):
            raise SchemaError(f"{where}: unknown field attribute {attribute}")
    return Field(
        name=name.strip(),
        type=parse_type(type_text, where),
        initial=initial,
        secret="secret" in attributes,
        json_name=attributes.get("json") or None,
    )


def split_fields(text: str) -> list[str]:
    """Splits `a: x, b: list<y>` at the commas outside angle and square brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "<[":
            depth += 1
        elif char in ">]":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current)
    return [part.strip() for part in parts]


def kebab_case(name: str) -> str:
    """`UpdateFramebufferViews` -> `update-framebuffer-views`."""
    return re.sub(r"(?<!^)(?=[A-Z])", "-", name).lower()


def command_variant_name(tag: str) -> str:
    return "".join(word.capitalize() for word in re.split(r"[._]", tag))


def logical_lines(path: Path):
    """Yields (line number, indented, text) with comments dropped and brace
    groups that span lines joined into one."""
    pending, start = None, 0
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        if raw.startswith("#"):
            yield number, None, raw[1:].strip()
            continue
        line = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if not line.strip():
            if pending is None:
                yield number, None, ""
            continue
        if pending is not None:
            pending += " " + line.strip()
            if "}" in line:
                yield start, True, pending
                pending = None
            continue
        indented = line[0] in " \t"
        if "{" in line and "}" not in line:
            pending, start = line.strip(), number
            continue
        yield number, indented, line.strip()
    if pending is not None:
        raise SchemaError(f"{path.name}:{start}: unclosed brace")


def parse_file(schema: Schema, path: Path) -> None:
    stem = path.stem
    schema.files.append(stem)
    schema.order[stem] = []
    current: Record | Enum | None = None
    # The comment lines right above a declaration go with it into the header.
    comment: list[str] = []
    for number, indented, text in logical_lines(path):
        where = f"{path.name}:{number}"
        if indented is None:
            comment = comment + [text] if text else []
            continue
        if not indented:
            current = None
            words = text.split()
            keyword, rest = words[0], words[1:]
            if keyword == "domain":
                match = re.fullmatch(r"domain (\w+)(?: in (\w+)\.(\w+)(?:\[(\w+)\])?)?(?: saves( [\w ]+))?", text)
                if not match:
                    raise SchemaError(f"{where}: bad domain {text!r}")
                domain = Domain(*match.groups()[:4])
                if match.group(5) is not None:
                    saved = match.group(5).split()
                    if saved[:2] == ["all", "but"]:
                        domain.saves_all_but = saved[2:]
                    elif saved == ["all"]:
                        domain.saves_all_but = []
                    else:
                        domain.saves = saved
                schema.domains.append(domain)
                continue
            if keyword == "apart":
                if rest or schema.order[stem]:
                    raise SchemaError(f"{where}: `apart` stands alone, before the file's declarations")
                schema.apart.add(stem)
                continue
            if keyword == "extend":
                if len(rest) != 1 or rest[0] not in schema.enums:
                    raise SchemaError(f"{where}: extend names an enumeration declared before, got {text!r}")
                current = schema.enums[rest[0]]
                comment = []
                continue
            if keyword not in ("record", "enum", "commands") or not rest:
                raise SchemaError(f"{where}: expected a declaration, got {text!r}")
            name, attributes = rest[0], parse_attributes(" ".join(rest[1:]), where)
            if name in schema.records or name in schema.enums:
                raise SchemaError(f"{where}: {name} is declared twice")
            if keyword == "record":
                unknown = set(attributes) - {"initial", "placeholder", "wrapper", "external", "header", "checked"}
                if unknown:
                    raise SchemaError(f"{where}: unknown record attribute {sorted(unknown)}")
                current = Record(
                    name,
                    [],
                    stem,
                    initial="initial" in attributes,
                    placeholder="placeholder" in attributes,
                    wrapper="wrapper" in attributes,
                    external=attributes.get("external") or None,
                    header=attributes.get("header") or None,
                    checked="checked" in attributes,
                    line=number,
                    comment=comment,
                )
                schema.records[name] = current
            else:
                unknown = set(attributes) - {"tag", "case", "keyed", "name"}
                if unknown:
                    raise SchemaError(f"{where}: unknown enum attribute {sorted(unknown)}")
                if "keyed" in attributes and ("tag" in attributes or "case" in attributes):
                    raise SchemaError(f"{where}: a keyed enumeration has no tag member")
                if attributes.get("case", "kebab") != "kebab":
                    raise SchemaError(f"{where}: the only other case is kebab")
                current = Enum(
                    name,
                    [],
                    stem,
                    tag=attributes.get("tag", "kind"),
                    kebab="case" in attributes,
                    commands=keyword == "commands",
                    keyed="keyed" in attributes,
                    display=attributes.get("name") or None,
                    line=number,
                    comment=comment,
                )
                schema.enums[name] = current
            schema.order[stem].append(name)
            comment = []
            continue
        comment = []
        if current is None:
            raise SchemaError(f"{where}: member outside a declaration")
        if isinstance(current, Record):
            member = parse_field(text, where)
            member.line = number
            current.fields.append(member)
            continue
        unused = re.fullmatch(r"unused((?: \d+)+)", text)
        if unused:
            # Integer tags left out, which must be the next ones in turn.
            for index in (int(word) for word in unused.group(1).split()):
                if index != current.next_index:
                    raise SchemaError(f"{where}: the next integer tag is {current.next_index}, not {index}")
                current.unused.append(index)
            continue
        match = re.fullmatch(r"([\w.]+)\s*(?:\((.+)\)|\{(.*)\})?\s*(?:\[(.*)\])?", text)
        if not match:
            raise SchemaError(f"{where}: bad variant {text!r}")
        tag, record, field_text, attribute_text = match.groups()
        if attribute_text is not None and not current.commands:
            raise SchemaError(f"{where}: only commands take attributes")
        fields, held, is_tuple = None, None, False
        if record is not None and not re.fullmatch(r"\w+", record.strip()):
            if not current.keyed:
                raise SchemaError(f"{where}: only a keyed enumeration's variant holds a list or several values")
            if ":" in record:
                fields, is_tuple = [parse_field(part, where) for part in split_fields(record)], True
            else:
                held = parse_type(record, where)
            record = None
        elif record is not None:
            record = record.strip()
        if field_text is not None:
            fields = [parse_field(part, where) for part in split_fields(field_text)]
            if any(f.initial is not None for f in fields):
                raise SchemaError(f"{where}: variant fields take no initial value")
        name = command_variant_name(tag) if current.commands else tag
        if not re.fullmatch(r"[A-Z]\w*", name):
            raise SchemaError(f"{where}: bad variant name {name!r}")
        if current.kebab:
            tag = kebab_case(name)
        current.variants.append(
            Variant(
                name,
                tag,
                fields,
                record,
                stem,
                index=current.next_index,
                attributes=attribute_text or "",
                held=held,
                tuple=is_tuple,
                empty_struct=current.keyed and fields == [],
            )
        )


def check(schema: Schema) -> None:
    known = set(schema.records) | set(schema.enums)

    def check_type(kind: Type, where: str) -> None:
        for named in kind.all_named():
            if named not in known:
                raise SchemaError(f"{where}: unknown type {named}")

    for record in schema.records.values():
        names = set()
        for member in record.fields:
            where = f"{record.file}.qs:{member.line}: {record.name}.{member.name}"
            if member.name in names:
                raise SchemaError(f"{where}: field declared twice")
            names.add(member.name)
            check_type(member.type, where)
        if record.wrapper and len(record.fields) != 1:
            raise SchemaError(f"{record.file}.qs:{record.line}: {record.name}: a wrapper holds exactly one field")
        if bool(record.external) != bool(record.header):
            raise SchemaError(f"{record.file}.qs:{record.line}: {record.name}: external= goes with header=")
        if record.initial:
            for member in record.fields:
                check_initial(schema, record, member)
    for enum in schema.enums.values():
        # A keyed enumeration may have no variants: it has no values, and
        # reading one always fails.
        if not enum.variants and not enum.keyed:
            raise SchemaError(f"{enum.file}.qs:{enum.line}: {enum.name} has no variants")
        tags, held = set(), set()
        for variant in enum.variants:
            where = f"{enum.file}.qs:{enum.line}: {enum.name}::{variant.name}"
            if enum.keyed and variant.record in schema.enums:
                # A keyed variant may hold an enumeration as well as a record.
                variant.held, variant.record = Type(variant.record), None
            if variant.held is not None:
                check_type(variant.held, where)
            if variant.tag in tags:
                raise SchemaError(f"{where}: variant declared twice")
            tags.add(variant.tag)
            for member in variant.fields or []:
                if member.name == enum.tag:
                    raise SchemaError(f"{where}: a field may not be named like the tag")
                check_type(member.type, where)
            if variant.holds_scalar:
                if not enum.keyed:
                    raise SchemaError(f"{where}: only a keyed enumeration's variant holds a scalar")
                if variant.record in held:
                    raise SchemaError(f"{where}: two variants hold {variant.record}")
                held.add(variant.record)
            elif variant.record is not None:
                if variant.record not in schema.records:
                    raise SchemaError(f"{where}: unknown record {variant.record}")
                if variant.record in held:
                    raise SchemaError(f"{where}: two variants hold {variant.record}")
                held.add(variant.record)


def check_initial(schema: Schema, record: Record, member: Field) -> None:
    where = f"{record.file}.qs:{member.line}: {record.name}.{member.name}"
    kind = member.type
    if member.initial is not None:
        # An optional field may start with a value.
        if kind.is_optional:
            kind = kind.inner
        if kind.name in SCALARS:
            return
        if kind.name in schema.enums:
            names = [v.name for v in schema.enums[kind.name].variants]
            if member.initial not in names:
                raise SchemaError(f"{where}: {member.initial} is no variant of {kind.name}")
            variant = schema.enums[kind.name].variants[names.index(member.initial)]
            if variant.has_data:
                raise SchemaError(f"{where}: an initial variant must be without data")
            return
        raise SchemaError(f"{where}: only scalars and enumerations take an initial value")
    if kind.name in SCALARS or kind.name in ("optional", "list", "map"):
        return
    nested = schema.records.get(kind.name)
    if nested is not None and nested.initial:
        return
    raise SchemaError(f"{where}: the field needs an initial value")


def resolve_domains(schema: Schema) -> None:
    by_name: dict[str, Domain] = {}
    for domain in schema.domains:
        if domain.name in by_name:
            raise SchemaError(f"domain {domain.name} is declared twice")
        if domain.parent is None:
            domain.ids = []
        else:
            parent = by_name.get(domain.parent)
            if parent is None:
                raise SchemaError(f"domain {domain.name}: its parent {domain.parent} comes later")
            record = schema.records.get(parent.name)
            # Records still to be written are not checked.
            if record is not None and not record.placeholder:
                member = next((f for f in record.fields if f.name == domain.field), None)
                if member is None:
                    raise SchemaError(f"domain {domain.name}: {parent.name} has no field {domain.field}")
                expected = "map" if domain.key else None
                if expected == "map" and member.type.name != "map":
                    raise SchemaError(f"domain {domain.name}: {parent.name}.{domain.field} is no map")
                if expected is None and member.type.name != domain.name:
                    raise SchemaError(f"domain {domain.name}: {parent.name}.{domain.field} is no {domain.name}")
            domain.ids = parent.ids + ([domain.key] if domain.key else [])
        by_name[domain.name] = domain


def add_scopes(schema: Schema) -> None:
    """The scope records and the `Scope` union follow from the domains."""
    stem = "scopes"
    schema.files.append(stem)
    schema.order[stem] = []
    if not schema.domains:
        return
    variants = []
    for domain in schema.domains:
        name = f"{domain.name}Scope"
        schema.records[name] = Record(name, [Field(i, Type("string")) for i in domain.ids], stem)
        schema.order[stem].append(name)
        variants.append(Variant(domain.name, domain.name, None, name))
    schema.enums["Scope"] = Enum(
        "Scope", variants, stem, comment=["The entity a command or a patch acts on: one variant per state domain."]
    )
    schema.order[stem].append("Scope")


def complete_dependencies(kind: Type) -> list[str]:
    """The declared types that must be complete before a member of this type
    in C++. A list and a box hold their elements on the heap and need them
    only later."""
    if kind.name in ("list", "box", "shared"):
        return []
    if kind.second is not None:
        return complete_dependencies(kind.inner) + complete_dependencies(kind.second)
    if kind.inner is not None:
        return complete_dependencies(kind.inner)
    return [] if kind.name in SCALARS else [kind.name]


def dependencies(schema: Schema, name: str) -> list[str]:
    if name in schema.records:
        fields = schema.records[name].fields
        held: list[str] = []
    else:
        enum = schema.enums[name]
        fields = [f for v in enum.variants for f in (v.fields or [])]
        held = [v.record for v in enum.variants if v.record and not v.holds_scalar]
        held += [d for v in enum.variants if v.held is not None for d in complete_dependencies(v.held)]
    return held + [d for f in fields for d in complete_dependencies(f.type)]


def definition_order(schema: Schema) -> list[str]:
    """Every type after the types it holds by value; a type that holds itself
    by value, directly or through others, is refused."""
    order: list[str] = []
    state: dict[str, str] = {}

    def visit(name: str, path: list[str]) -> None:
        if state.get(name) == "done":
            return
        if state.get(name) == "visiting":
            cycle = " -> ".join(path + [name])
            raise SchemaError(f"types contain each other by value ({cycle}); hold one in a box<>")
        state[name] = "visiting"
        for dependency in dependencies(schema, name):
            visit(dependency, path + [name])
        state[name] = "done"
        order.append(name)

    for stem in schema.files:
        for name in schema.order[stem]:
            visit(name, [])
    return order


def check_apart(schema: Schema) -> None:
    """The types of model.hpp never need a type of a header of its own, which
    includes model.hpp; an apart file neither declares domains nor extends."""
    for name in definition_order(schema):
        if schema.header_of(name) != "quorel_store/model.hpp":
            continue
        for dependency in dependencies(schema, name) + [
            n for f in fields_of(schema, name) for n in f.type.all_named()
        ]:
            if schema.header_of(dependency) != "quorel_store/model.hpp":
                raise SchemaError(f"{name} holds {dependency}, which is declared apart")
    for enum in schema.enums.values():
        if enum.file not in schema.apart and any(v.file in schema.apart for v in enum.variants):
            raise SchemaError(f"{enum.name} is extended in a file declared apart")
    for domain in schema.domains:
        if schema.header_of(domain.name) != "quorel_store/model.hpp":
            raise SchemaError(f"domain {domain.name} is declared apart")


def fields_of(schema: Schema, name: str) -> list[Field]:
    if name in schema.records:
        return schema.records[name].fields
    return [f for v in schema.enums[name].variants for f in (v.fields or [])] + [
        Field(v.record, Type(v.record)) for v in schema.enums[name].variants if v.record
    ] + [Field(v.name, v.held) for v in schema.enums[name].variants if v.held is not None]
