"""Every command form of tests/data/commands.txt through the developer tool,
`quorel-json read GenericCommand`, as a page's envelope holding it.

    command_forms_tool_test.py <quorel-json binary>
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TABLE = Path(__file__).resolve().parent / "data" / "commands.txt"


def forms():
    """(line, input, expected tree, expected diagnostic text) of each form."""
    current = None
    for number, line in enumerate(TABLE.read_text().splitlines(), 1):
        if line.startswith("< "):
            current = [number, line[2:], None, None]
        elif line.startswith("> "):
            current[2] = line[2:]
        elif line.startswith("~ "):
            current[3] = line[2:]
            yield tuple(current)


def check(tool: str, form) -> str | None:
    number, command, tree, debug = form
    run = subprocess.run(
        [tool, "read", "GenericCommand", "--from", "tree"],
        input='{"kind":' + command + "}",
        capture_output=True,
        text=True,
    )
    expected = (
        '{"interaction":null,"kind":' + tree + ',"scope":null,"source_window":null,"transaction":null}',
        "GenericCommand { kind: " + debug + ", scope: None, transaction: None, interaction: None, source_window: None }",
    )
    lines = run.stdout.splitlines()
    if run.returncode != 0 or len(lines) != 3:
        return f"commands.txt:{number}: {run.stdout.strip()} {run.stderr.strip()}"
    if (lines[0].removeprefix("tree: "), lines[2].removeprefix("debug: ")) != expected:
        return f"commands.txt:{number}: got {lines[0]} / {lines[2]}"
    return None


def main(tool: str) -> int:
    table = list(forms())
    with ThreadPoolExecutor(max_workers=8) as pool:
        failures = [f for f in pool.map(lambda form: check(tool, form), table) if f is not None]
    for failure in failures:
        print(failure)
    print(f"{len(table) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or len(table) < 200 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
