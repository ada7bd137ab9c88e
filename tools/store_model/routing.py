"""The routing facts of commands: how the command dispatch treats each one.

A command's attributes, in brackets after it in the schema, say where its
route departs from the rule of its tag, and what its effect needs:

    request.update [store after]
    request.menu.show [needs=window "No window scope in menu show command"]

By the rule, a command whose tag begins with "request." is consumed by its
effect handler before the store, and every other command is applied to the
store only. `store` makes a request reach the store instead, `effect` runs a
handler before the store for a command that then reaches the store as well,
and `after` runs an effect once the store has applied the command. `needs=`
names what the effect requires of the envelope, followed by the messages of
its failures: one, or two for `project_scope` (none, another variant) and
`project_and_scene` (no project, no scene).
"""

from __future__ import annotations

import shlex
from dataclasses import dataclass

from .schema import Enum, SchemaError, Variant

REQUEST = "request."

ROUTES = {
    "store": "CommandRoute::Store",
    "effect": "CommandRoute::Effect",
    "effect_store": "CommandRoute::EffectThenStore",
    "store_after": "CommandRoute::StoreThenEffect",
}

# What an effect needs, with the number of failure messages.
NEEDS = {
    "window": ("CommandNeed::Window", 1),
    "project_scope": ("CommandNeed::ProjectScope", 2),
    "project": ("CommandNeed::Project", 1),
    "project_source": ("CommandNeed::ProjectSource", 1),
    "project_and_scene": ("CommandNeed::ProjectAndScene", 2),
}


@dataclass
class Routing:
    route: str = "store"
    need: str | None = None
    messages: tuple[str, ...] = ()


def routing_of(enum: Enum, variant: Variant) -> Routing:
    where = f"{variant.file}.qs: {enum.name}::{variant.name}"
    try:
        words = shlex.split(variant.attributes)
    except ValueError as error:
        raise SchemaError(f"{where}: {error}") from None
    request = variant.tag.startswith(REQUEST)
    routing = Routing(route="effect" if request else "store")
    after = False
    index = 0
    while index < len(words):
        word = words[index]
        index += 1
        if word == "store":
            if not request:
                raise SchemaError(f"{where}: only a request is sent to the store by attribute")
            routing.route = "store"
        elif word == "effect":
            if request:
                raise SchemaError(f"{where}: a request has its effect by its tag")
            routing.route = "effect_store"
        elif word == "after":
            after = True
        elif word.startswith("needs="):
            need = word.removeprefix("needs=")
            if need not in NEEDS:
                raise SchemaError(f"{where}: unknown need {need!r}, expected one of {sorted(NEEDS)}")
            count = NEEDS[need][1]
            messages = tuple(words[index : index + count])
            if len(messages) != count or any(m in ("store", "effect", "after") or "=" in m for m in messages):
                raise SchemaError(f"{where}: needs={need} takes {count} message(s)")
            index += count
            routing.need, routing.messages = need, messages
        else:
            raise SchemaError(f"{where}: unknown command attribute {word!r}")
    if after:
        if routing.route != "store":
            raise SchemaError(f"{where}: only a command the store applies has an effect after it")
        routing.route = "store_after"
    if routing.need is not None and routing.route == "store":
        raise SchemaError(f"{where}: a command without an effect needs nothing")
    return routing


def check(enum: Enum) -> None:
    for variant in enum.variants:
        routing_of(enum, variant)


def string_literal(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def facts_table(enum: Enum) -> str:
    """The table of the commands' facts, in declaration order, and the
    functions that look a command up in it."""
    name = enum.name
    out = [f"namespace {{\n\nconstexpr CommandFacts k{name}Facts[] = {{\n"]
    for variant in enum.variants:
        routing = routing_of(enum, variant)
        need = NEEDS[routing.need][0] if routing.need else "CommandNeed::None"
        messages = list(routing.messages) + [""] * (2 - len(routing.messages))
        out.append(
            f"    {{{string_literal(variant.tag)}, {string_literal(variant.name)}, {variant.index}, "
            f"{ROUTES[routing.route]}, {need}, {string_literal(messages[0])}, {string_literal(messages[1])}}},\n"
        )
    out.append("};\n\n}  // namespace\n\n")
    out.append(f"std::span<const CommandFacts> command_facts() {{ return k{name}Facts; }}\n\n")
    out.append(f"const CommandFacts& facts(const {name}& value) {{ return k{name}Facts[value.index()]; }}\n\n")
    out.append(f"std::string_view as_str(const {name}& value) {{ return k{name}Facts[value.index()].tag; }}\n\n")
    return "".join(out)


def declarations(enum: Enum) -> str:
    name = enum.name
    return (
        f"// Every command's tags, name and route, in declaration order.\n"
        f"std::span<const CommandFacts> command_facts();\n"
        f"const CommandFacts& facts(const {name}& value);\n"
        f"// The command's dotted tag, as static text.\n"
        f"std::string_view as_str(const {name}& value);\n\n"
    )
