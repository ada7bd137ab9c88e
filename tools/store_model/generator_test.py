"""Tests of the store model generator: run with
python3 -m unittest discover -s tools/store_model -p "*_test.py"."""

import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOOLS))

from store_model.emit_cpp import Emitter  # noqa: E402
from store_model.emit_patches import PatchEmitter  # noqa: E402
from store_model.routing import routing_of  # noqa: E402
from store_model.loader import load  # noqa: E402
from store_model.schema import SchemaError  # noqa: E402

SCHEMA = TOOLS.parent / "desktop" / "store" / "quorel-store" / "schema"
GENERATOR = TOOLS / "generate_store_model.py"


def files_of(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


class GeneratorTest(unittest.TestCase):
    def test_two_runs_give_identical_output(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            for folder in (first, second):
                subprocess.run([sys.executable, GENERATOR, SCHEMA, folder], check=True)
            self.assertEqual(files_of(Path(first)), files_of(Path(second)))
            self.assertIn("include/quorel_store/model.hpp", files_of(Path(first)))

    def test_listed_sources_are_the_written_ones(self):
        with tempfile.TemporaryDirectory() as folder:
            lines = subprocess.run(
                [sys.executable, GENERATOR, "--list", SCHEMA, folder], check=True, capture_output=True, text=True
            ).stdout.splitlines()
            listed = [line.split("\t")[0] for line in lines]
            self.assertEqual(files_of(Path(folder)), {})
            subprocess.run([sys.executable, GENERATOR, SCHEMA, folder], check=True)
            # The sources, and the headers of the files declared apart.
            written = [
                name
                for name in files_of(Path(folder))
                if name.endswith(".cpp") or name.startswith("include/quorel_store/model_")
            ]
            self.assertEqual(sorted(listed), sorted(written))

    def test_the_patches_go_into_the_header_of_the_file_apart_that_declares_generic_patch(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "a_state.qs").write_text(
                "record Root\n  name: string\n  items: map<Item>\nrecord Item\n  id: string\n"
                "domain Root\ndomain Item in Root.items[item_id]\n"
            )
            (Path(folder) / "b_changes.qs").write_text(
                "apart\nrecord GenericPatch\n  kind: PatchKind\n  scope: Scope\nrecord Log\n  patches: list<GenericPatch>\n"
            )
            schema = load(Path(folder))
        emitter = Emitter(schema)
        self.assertEqual(schema.apart_owners(), ["b_changes"])
        model, changes = emitter.header(), emitter.header("b_changes")
        for name in ("RootPatch", "ItemPatch", "PatchKind", "GenericPatch", "Log"):
            with self.subTest(name=name):
                self.assertIn(f"struct {name} {{", changes)
                self.assertNotIn(f"struct {name} {{", model)
        # The state records' appliers name the patches, which model.hpp declares.
        self.assertIn("struct ItemPatch;", model)
        self.assertIn("apply_fields(const ItemPatch& patch)", model)
        self.assertIn("struct Root {", model)
        self.assertIn("struct RootScope {", model)
        self.assertIn('#include "quorel_store/model_b_changes.hpp"', emitter.source("domain_patches"))
        self.assertIn('#include "quorel_store/model.hpp"', emitter.source("a_state"))
        patch_files = PatchEmitter(schema).outputs()
        self.assertIn('#include "quorel_store/model_b_changes.hpp"', patch_files["src/patch_routing.cpp"]())
        self.assertIn('#include "quorel_store/model_b_changes.hpp"', patch_files["include/quorel_store/patch_builders.hpp"]())

    def test_scope_ids_follow_the_domains(self):
        schema = load(SCHEMA)
        ids = {d.name: d.ids for d in schema.domains}
        self.assertEqual(ids["Clip"], ["project_id", "scene_id", "take_id", "clip_id"])
        self.assertEqual(ids["SceneTimelineSegment"], ["project_id", "scene_id", "scene_timeline_segment_id"])
        self.assertEqual(ids["Source"], ["source_id"])
        self.assertEqual(ids["Playback"], ["project_id"])
        self.assertEqual(ids["Settings"], [])
        self.assertEqual([v.name for v in schema.enums["Scope"].variants][:3], ["Root", "App", "Settings"])
        self.assertEqual(len(schema.enums["Scope"].variants), 25)

    def test_patch_fields_follow_the_state_fields(self):
        schema = load(SCHEMA)
        activity = schema.records["ActivityPatch"]
        self.assertEqual(
            [(f.name, str(f.type)) for f in activity.fields[5:]],
            [
                ("has_skipped_accessibility_permissions", "optional<bool>"),
                ("recent_projects", "optional<map<RecentProject>>"),
                ("recent_projects_minsert", "map<RecentProject>"),
                ("recent_projects_mremove", "list<string>"),
                ("latest_project_sources_configs_linsert", "list<insert<LatestProjectSourceConfig>>"),
                ("latest_project_sources_configs_lremove", "list<u32>"),
                ("latest_project_sources_configs_lappend", "list<LatestProjectSourceConfig>"),
                ("latest_project_sources_configs", "optional<list<LatestProjectSourceConfig>>"),
            ],
        )
        self.assertEqual(str(schema.records["ScenePatch"].fields[3].type), "clearable<RichText>")
        kinds = schema.enums["PatchKind"]
        self.assertEqual([v.name for v in kinds.variants], [v.name for v in schema.enums["Scope"].variants])
        self.assertEqual(kinds.tag, "__patch_kind")

    def test_command_names_come_from_their_tags(self):
        schema = load(SCHEMA)
        names = {v.tag: v.name for v in schema.enums["CommandKind"].variants}
        self.assertEqual(names["request.project.export_video.cancel"], "RequestProjectExportVideoCancel")
        self.assertEqual(names["exit"], "Exit")


# Every shape the generator knows, in a small schema of its own.
ALL_SHAPES = """
record Session initial
  token: string [secret]
  bound: optional<string> [json=binded_source]
  box: optional<box<Message>>
  counts: map<list<u64>>
  ratio: f32
  shown: optional<bool> = true
  preset: optional<string> = youtube

enum Message tag=type case=kebab
  ToggleMaximize
  UpdateViews { views: list<string>, secret: string [secret] }
  Held(Session)

extend Message
  StartDragging { x: i64 }

enum Keyed keyed name=Shown
  Bare
  Fields { size: pair<i32, u32>, file: optional<path> }
  Held(Key)

enum KeyedBare keyed
  One
  Two

record Destinations
  paths: map<path>
  keyed: list<Keyed>

record Key wrapper
  value: string

enum Update keyed
  Progress { done: f64, file: path }
  Ratio(f32)
  Idle

enum Nothing keyed

enum Wire keyed
  Start(ids: list<string>, bytes: Bytes)
  Samples(list<f32>)
  Status(Update)
  Window {}
  Stop

record Checked checked
  size: u32

record Bytes
  data: list<u8>
  update: optional<Update>

record Tree initial
  name: optional<string>
  leaves: map<Leaf>
  tags: list<string>
  template: string

record Leaf
  id: id
  delete: optional<bool>
  sizes: list<u32>
  seq: Key

record GenericPatch
  kind: PatchKind
  scope: Scope

domain Tree
domain Leaf in Tree.leaves[leaf_id] saves all but delete
"""

# Enough commands for the out-of-line members, with a gap in the integer tags
# and the routing attributes.
ALL_SHAPES += (
    "commands Cmd\n"
    + "".join(f"  group.command_{i} {{ n: i32 }}\n" for i in range(30))
    + "  unused 30\n"
    + '  request.go { target: optional<string> } [needs=project_scope "None given" "Not a project"]\n'
    + "  request.stay [store after]\n  sources.seen [effect]\n"
)


class GeneratedCodeTest(unittest.TestCase):
    @unittest.skipIf(shutil.which("g++") is None, "no compiler")
    def test_every_shape_compiles_without_warnings(self):
        root = TOOLS.parent
        with tempfile.TemporaryDirectory() as schema, tempfile.TemporaryDirectory() as out:
            (Path(schema) / "all.qs").write_text(ALL_SHAPES)
            subprocess.run([sys.executable, GENERATOR, schema, out], check=True)
            includes = [
                f"-I{out}/include",
                f"-I{root}/desktop/store/quorel-store/include",
                f"-I{root}/desktop/store/quorel-store/src",
                f"-I{root}/desktop/foundation/quorel-json/include",
                f"-I{root}/desktop/foundation/quorel-time/include",
            ]
            builders = Path(out, "src", "patch_builders.cpp")
            builders.write_text('#include "quorel_store/patch_builders.hpp"\n')
            for source in sorted(Path(out, "src").glob("*.cpp")):
                with self.subTest(source=source.name):
                    result = subprocess.run(
                        ["g++", "-std=c++23", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", *includes, str(source)],
                        capture_output=True,
                        text=True,
                    )
                    self.assertEqual(result.returncode, 0, result.stderr)


class SchemaErrorTest(unittest.TestCase):
    def load_text(self, text: str):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "test.qs").write_text(textwrap.dedent(text))
            return load(Path(folder))

    def assert_refused(self, text: str, message: str):
        with self.assertRaises(SchemaError) as caught:
            self.load_text(text)
        self.assertIn(message, str(caught.exception))

    def test_refusals(self):
        cases = [
            ("record A\n  b: Missing\n", "unknown type Missing"),
            ("record A\n  b: string\n  b: bool\n", "field declared twice"),
            ("record A initial\n  e: E\nenum E\n  X\n", "needs an initial value"),
            ("record A initial\n  e: E = Y\nenum E\n  X\n", "Y is no variant of E"),
            ("record A initial\n  e: optional<E> = Y\nenum E\n  X\n", "Y is no variant of E"),
            ("record A initial\n  b: optional<B> = X\nrecord B\n", "only scalars and enumerations"),
            ("enum E\n  X { kind: string }\n", "named like the tag"),
            ("record A\n  b: optional<B>\nrecord B\n  a: A\n", "hold one in a box<>"),
            ("record A\n  a: optional<A>\n", "hold one in a box<>"),
            ("record A\n  b: string [hidden]\n", "unknown field attribute"),
            ("record A\nrecord A\n", "declared twice"),
            ("enum E keyed tag=type\n  X\n", "a keyed enumeration has no tag member"),
            ("record A\napart\n", "`apart` stands alone, before the file's declarations"),
            ("record A\n  b: pair<i32>\n", "a pair holds two types"),
            ("record A\n  b: pair<i32, Missing>\n", "unknown type Missing"),
            ("enum E\n  X {\n", "unclosed brace"),
            ("record R\n  a: string\ndomain R\n", "GenericPatch record, which is not declared"),
            ("domain R\n", "domain R has no record of that name"),
            (
                "record R\n  a: string\nrecord GenericPatch\n  kind: PatchKind\n  scope: Scope\ndomain R saves b\n",
                "saves names fields it does not have",
            ),
            ("record K wrapper\n  a: string\n  b: string\n", "a wrapper holds exactly one field"),
            ("record P\n  a: map<A>\nrecord A\n  id: string\ndomain P\ndomain A in P.b[a_id]\n", "P has no field b"),
            ("record P\n  a: A\nrecord A\n  id: string\ndomain P\ndomain A in P.a[a_id]\n", "P.a is no map"),
            ("record P\n  a: map<A>\nrecord A\n  id: string\ndomain P\ndomain A in P.a\n", "P.a is no A"),
            ("enum E\n  X(u32)\n", "only a keyed enumeration's variant holds a scalar"),
            ("enum E\n", "E has no variants"),
            ("enum E\n  X(list<u32>)\n", "only a keyed enumeration's variant holds a list or several values"),
            ("enum E\n  X(a: u32, b: u32)\n", "only a keyed enumeration's variant holds a list or several values"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.assert_refused(text, message)

    def test_keyed_variant_shapes_and_apart_headers_that_need_each_other(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "a_records.qs").write_text("apart\nrecord Plane\n  size: u32\n")
            (Path(folder) / "b_messages.qs").write_text(
                "apart\nenum M keyed\n  Start(ids: list<string>, plane: Plane)\n  Planes(list<Plane>)\n"
                "  Empty {}\n  Stop\nrecord Packet checked\n  plane: Plane\n"
            )
            schema = load(Path(folder))
            start, planes, empty, stop = schema.enums["M"].variants
            self.assertTrue(start.tuple)
            self.assertEqual([f.name for f in start.fields], ["ids", "plane"])
            self.assertEqual(str(planes.held), "list<Plane>")
            self.assertTrue(empty.has_data and empty.has_fields)
            self.assertFalse(stop.has_data)
            self.assertTrue(schema.records["Packet"].checked)
            emitter = Emitter(schema)
            header = emitter.header("b_messages")
            self.assertIn('#include "quorel_store/model_a_records.hpp"', header)
            self.assertIn("check_read(const quorel_json::Source& source, const Packet& value)", header)
            self.assertNotIn("model_b_messages.hpp", header)
            source = emitter.source("b_messages")
            self.assertIn('"tuple variant M::Start"', source)
            self.assertIn("quorel_json::read_tuple_variant(", source)
            self.assertIn("VariantShape::Tuple, quorel_json::VariantShape::Newtype, quorel_json::VariantShape::Struct", source)

    def test_extensions_append_variants_in_file_order(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "commands.qs").write_text("commands C\n  a.b\n")
            (Path(folder) / "commands_more.qs").write_text("extend C\n  c.d_e { x: i32 }\n")
            schema = load(Path(folder))
        variants = schema.enums["C"].variants
        self.assertEqual([(v.name, v.tag, v.file) for v in variants],
                         [("AB", "a.b", "commands"), ("CDE", "c.d_e", "commands_more")])
        self.assert_refused("extend Missing\n  X\n", "extend names an enumeration declared before")

    def test_integer_tags_and_their_gaps(self):
        schema = self.load_text("commands C\n  a.b\n  unused 1 2\n  c.d\n")
        self.assertEqual([v.index for v in schema.enums["C"].variants], [0, 3])
        self.assertEqual(schema.enums["C"].unused, [1, 2])
        self.assert_refused("commands C\n  a.b\n  unused 2\n", "the next integer tag is 1, not 2")
        self.assert_refused("enum E\n  X [store]\n", "only commands take attributes")

    def test_routing_facts(self):
        schema = load(SCHEMA)
        commands = schema.enums["CommandKind"]
        routes = {v.tag: routing_of(commands, v) for v in commands.variants}
        self.assertEqual(routes["request.undo"].route, "effect")
        self.assertEqual(routes["request.undo"].messages, ("No project scope in undo command",))
        self.assertEqual(routes["request.update"].route, "store_after")
        self.assertEqual(routes["sources.update"].route, "effect_store")
        self.assertEqual(routes["exit"].route, "store")
        refused = [
            ('commands C\n  a.b [store]\n', "only a request is sent to the store"),
            ('commands C\n  request.b [effect]\n', "a request has its effect by its tag"),
            ('commands C\n  request.b [needs=moon "x"]\n', "unknown need"),
            ('commands C\n  request.b [needs=project_scope "x"]\n', "takes 2 message(s)"),
            ('commands C\n  a.b [needs=window "x"]\n', "a command without an effect needs nothing"),
            ('commands C\n  request.b [after]\n', "only a command the store applies"),
            ('commands C\n  request.b [soon]\n', "unknown command attribute"),
        ]
        for text, message in refused:
            with self.subTest(text=text):
                with self.assertRaises(SchemaError) as caught:
                    Emitter(self.load_text(text))
                self.assertIn(message, str(caught.exception))

    def test_field_attributes(self):
        schema = self.load_text(
            """
            record AccountSession
              token: string [secret]
              bound: optional<string> [json=binded_source]
            """
        )
        token, bound = schema.records["AccountSession"].fields
        self.assertTrue(token.secret)
        self.assertEqual((bound.name, bound.member), ("bound", "binded_source"))

    def test_kebab_case_tags(self):
        schema = self.load_text(
            """
            enum ControlRequest tag=type case=kebab
              ToggleMaximize
              UpdateFramebufferViews { updates: list<string> }
            """
        )
        enum = schema.enums["ControlRequest"]
        self.assertEqual(enum.tag, "type")
        self.assertEqual([(v.name, v.tag) for v in enum.variants],
                         [("ToggleMaximize", "toggle-maximize"), ("UpdateFramebufferViews", "update-framebuffer-views")])

    def test_a_box_or_list_breaks_a_cycle(self):
        schema = self.load_text(
            """
            record A
              b: optional<box<B>>
            record B
              a: A
              more: list<B>
            """
        )
        self.assertEqual(sorted(schema.records), ["A", "B"])


if __name__ == "__main__":
    unittest.main()
