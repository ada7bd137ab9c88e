#!/usr/bin/env python3
"""Generates the store's model from its schema.

    generate_store_model.py <schema folder> <output folder>

Writes include/quorel_store/model.hpp (and model_<schema file>.hpp for each file
declared `apart`), src/model_<schema file>.cpp for each
schema file and src/model_types.cpp into the output folder, and the patch
code of store_model/emit_patches.py and the tests' random values of
store_model/emit_random.py (under tests/). A file whose
content would not change is left untouched, so a rebuild recompiles only what
the schema change touched. With --list, prints the source files it would
write (and the headers of files declared apart), one per line, and writes nothing; a source that the library compiles
together with others is followed by a tab and the name of its unit.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from store_model.emit_cpp import Emitter  # noqa: E402
from store_model.emit_patches import PatchEmitter  # noqa: E402
from store_model.emit_random import RandomEmitter  # noqa: E402
from store_model.loader import load  # noqa: E402
from store_model.schema import SchemaError  # noqa: E402


def outputs(schema) -> dict[str, callable]:
    emitter = Emitter(schema)
    files = {"include/quorel_store/model.hpp": emitter.header}
    # Files declared apart have a header of their own.
    for stem in schema.apart_owners():
        files[f"include/quorel_store/model_{stem}.hpp"] = lambda stem=stem: emitter.header(stem)
    # One source per schema file, also when it declares nothing to compile, so
    # the list of sources changes only when schema files come or go.
    for stem in schema.files:
        files[f"src/model_{stem}.cpp"] = lambda stem=stem: emitter.source(stem)
    files["src/model_types.cpp"] = emitter.registry
    files.update(PatchEmitter(schema).outputs())
    # Random values for the store's tests, which compile them alone.
    files.update(RandomEmitter(schema).outputs())
    return files


# What a unit of sources compiled together may weigh, in lines of plain
# generated code. Every compiler run pays a few seconds for the model's header
# before it compiles anything, so small sources are compiled in units; a unit
# stays well below the time any one compiler run may take.
UNIT_WEIGHT = 5000


def weight(name: str, text: str) -> int:
    """A source's compile time, roughly, in lines of plain generated code: the
    field appliers and the type table instantiate far more per line."""
    lines = text.count("\n")
    stem = name.rsplit("/", 1)[-1]
    if stem.startswith("apply_") or stem == "model_types.cpp":
        return lines * 12
    if stem == "patch_routing.cpp":
        return lines * 3
    return lines


def units(texts: dict[str, str]) -> dict[str, str]:
    """The unit of each library source that shares one, packed in order."""
    result, unit, filled = {}, 0, 0
    for name, text in texts.items():
        if not name.endswith(".cpp") or name.startswith("tests/"):
            continue
        cost = weight(name, text)
        if cost >= UNIT_WEIGHT:
            continue
        if filled + cost > UNIT_WEIGHT:
            unit, filled = unit + 1, 0
        result[name] = f"unit_{unit}"
        filled += cost
    return result


def write_if_changed(path: Path, text: str) -> None:
    if path.exists() and path.read_text() == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def main(arguments: list[str]) -> int:
    listing = "--list" in arguments
    arguments = [a for a in arguments if a != "--list"]
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    schema_folder, output_folder = Path(arguments[0]), Path(arguments[1])
    try:
        schema = load(schema_folder)
        files = outputs(schema)
        texts = {name: produce() for name, produce in files.items()}
        if listing:
            grouped = units(texts)
            for name in files:
                if name.endswith(".cpp"):
                    print(f"{name}\t{grouped[name]}" if name in grouped else name)
                elif name.startswith("include/quorel_store/model_"):
                    print(name)
            return 0
    except SchemaError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    for name, text in texts.items():
        write_if_changed(output_folder / name, text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
