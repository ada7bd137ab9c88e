"""The schema of a folder as the emitters take it: its files read, the scopes
and patches the domains give added, and every rule checked.

A module of its own, so that reading (schema.py) and the patches derived from
what it read (patches.py) depend one way: patches on schema.
"""

from __future__ import annotations

from pathlib import Path

from .patches import add_patches
from .schema import Schema, add_scopes, check, check_apart, definition_order, parse_file, resolve_domains


def load(directory: Path) -> Schema:
    schema = Schema()
    for path in sorted(directory.glob("*.qs")):
        parse_file(schema, path)
    resolve_domains(schema)
    add_scopes(schema)
    add_patches(schema)
    check(schema)
    definition_order(schema)
    check_apart(schema)
    return schema
