"""The C++ spelling of the schema's names and types, shared by every emitter:
the generated files' first line, the types of fields and alternatives, the
names the language reserves.
"""

from __future__ import annotations

from .schema import Enum, Field, Type, Variant, kebab_case

HEADER = "// Generated from desktop/store/quorel-store/schema by tools/generate_store_model.py. Do not edit.\n"

CPP_SCALARS = {
    "string": "std::string",
    "id": "Id",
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


def held_member(enum: Enum, variant: Variant, owner: str = "") -> str:
    """The alternative held in an enumeration's storage member, as a reference."""
    member = f"{owner}storage_.{alternative_member(variant)}"
    if enum.box_large:
        return f"quorel_store::alternative_at<{alternative_type(enum, variant)}>(&{member})"
    return member
