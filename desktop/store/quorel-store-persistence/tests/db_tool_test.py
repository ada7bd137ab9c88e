"""The developer tool quorel-db: migrations, a fixture project saved and
loaded, settings and activity, and its errors.

    db_tool_test.py <quorel-db binary>
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

MIGRATIONS_TABLE = ("CREATE TABLE _quorel_migrations (\n            id INTEGER PRIMARY KEY,\n"
                    "            sql TEXT NOT NULL\n        )")
SCHEMAS = {
    "project": [
        MIGRATIONS_TABLE,
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
        "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
        "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
        "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, "
        "duration REAL)",
        "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, "
        "project_source TEXT, duration REAL, transcription_status TEXT)",
        "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
        "enabled INTEGER, preferred_source_affinities TEXT, preferred_source_configuration TEXT)",
        "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, "
        "edited INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
    ],
    "settings": [MIGRATIONS_TABLE, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"],
    "activity": [
        MIGRATIONS_TABLE,
        "CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
        "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)",
    ],
    "account": [MIGRATIONS_TABLE, "CREATE TABLE account_values (key TEXT PRIMARY KEY, value TEXT)"],
}
MIGRATION_COUNTS = {"project": 11, "settings": 1, "activity": 2, "account": 1}

failures = []


def run(args, stdin=""):
    done = subprocess.run([TOOL] + args, input=stdin, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def schema(path):
    with sqlite3.connect(path) as db:
        return [row[0] for row in db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")]


def run_sql(path, script):
    db = sqlite3.connect(path)
    try:
        db.executescript(script)
    finally:
        db.close()


def duplicate_clip_id(path, from_id, to_id):
    """One clip id on two rows, as a damaged index lets a file hold: the key's
    index is made a plain one for the change and then restored."""
    with sqlite3.connect(path) as db:
        table = db.execute("SELECT sql FROM sqlite_master WHERE name = 'clips'").fetchone()[0]
    plain = table.replace("id TEXT PRIMARY KEY", "id TEXT")

    def quoted(text):
        return "'" + text.replace("'", "''") + "'"
    run_sql(path, f"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = {quoted(plain)} WHERE name = 'clips'; "
                  "UPDATE sqlite_master SET name = 'clips_id', sql = 'CREATE INDEX clips_id ON clips(id)' "
                  "WHERE name = 'sqlite_autoindex_clips_1';")
    run_sql(path, f"UPDATE clips SET id = {quoted(to_id)} WHERE id = {quoted(from_id)};")
    run_sql(path, f"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = {quoted(table)} WHERE name = 'clips'; "
                  "UPDATE sqlite_master SET name = 'sqlite_autoindex_clips_1', sql = NULL WHERE name = 'clips_id';")


def persisted_part(project):
    """What a load gives back: the saved fields, the rest at their defaults."""
    with open(os.path.join(DATA, "project.json"), encoding="utf-8") as f:
        initial = {k: v for k, v in json.load(f).items()}
    out = dict(initial)
    out.update({
        "playback": {"time": 0.0, "duration": 0.0, "status": {"kind": "Paused"}, "video_metadata": None},
        "render_target": {"template": "youtube", "width": 1920, "height": 1080},
        "active_tool": {"kind": "Script"}, "active_scene": None, "active_edit_panel": None,
        "is_transcript_panel_active": True, "take_preview_dialog": None, "storage_status": {"kind": "New"},
        "timeline_selection": [], "timeline_range": None, "timeline_tool": {"kind": "Selection"},
        "recovery_dialog": None, "advices": {}, "export_timeline_dialog": None, "export_recordings_dialog": None,
        "closing": False,
    })
    for scene in out["scenes"].values():
        scene["last_script_update"] = None
    for source in out["sources"].values():
        source["binded_source"] = None
    for media in out["medias"].values():
        media["location"] = None
    return out


def normalised(value):
    """Numbers compared as floats, text nodes' unset marks as null."""
    if isinstance(value, dict):
        out = {k: normalised(v) for k, v in value.items()}
        if out.get("type") == "text":
            for mark in ("bold", "italic", "code", "strike"):
                out.setdefault(mark, None)
        return out
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    return value


with tempfile.TemporaryDirectory() as folder:
    for kind, expected in SCHEMAS.items():
        path = os.path.join(folder, kind + ".db")
        status, out = run(["migrate", path, kind])
        check(f"migrate {kind}", status == 0 and out == "", out)
        check(f"schema {kind}", schema(path) == expected, schema(path))
        with sqlite3.connect(path) as db:
            ids = [row[0] for row in db.execute("SELECT id FROM _quorel_migrations ORDER BY id")]
        check(f"ids {kind}", ids == list(range(MIGRATION_COUNTS[kind])), ids)

    # A changed recorded script is refused, and the file is not touched.
    path = os.path.join(folder, "project.db")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE _quorel_migrations SET sql = sql || ' ' WHERE id = 3")
    with open(path, "rb") as f:
        before = f.read()
    status, out = run(["migrate", path, "project"])
    check("inconsistent", (status, out) == (1, "error: Inconsistent migration\n"), (status, out))
    with open(path, "rb") as f:
        check("inconsistent unchanged", f.read() == before)

    # The fixture project through save and load.
    path = os.path.join(folder, "bundle.qxproj")
    with open(os.path.join(DATA, "project.json"), encoding="utf-8") as f:
        fixture = f.read()
    status, out = run(["project", "save", path], fixture)
    check("project save", (status, out) == (0, ""), out)
    status, out = run(["project", "load", path])
    check("project load status", status == 0, out)
    if status == 0:
        loaded = json.loads(out)
        expected = persisted_part(json.loads(fixture))
        check("project round trip", normalised(loaded) == normalised(expected),
              json.dumps(loaded, sort_keys=True) + "\n" + json.dumps(expected, sort_keys=True))
    # A file the program refuses on open: the tool runs the same check and
    # refuses it, for a load and a save alike, and leaves it as it was.
    damaged = os.path.join(folder, "damaged.qxproj")
    check("damaged save", run(["project", "save", damaged], fixture) == (0, ""))
    duplicate_clip_id(damaged, "c2", "c1")
    with open(damaged, "rb") as f:
        before = f.read()
    refusal = f"error: {damaged}: the database is damaged (non-unique entry in index sqlite_autoindex_clips_1)\n"
    for args, stdin in ((["project", "load", damaged], ""), (["project", "save", damaged], fixture)):
        status, out = run(args, stdin)
        check(f"damaged {args[1]}", (status, out) == (1, refusal), (status, out))
    with open(damaged, "rb") as f:
        check("damaged unchanged", f.read() == before)

    status, out = run(["project", "save", path], '{"id":"p"}')
    check("project bad input", status == 1 and out.startswith("error: missing field `name`"), out)
    status, out = run(["project", "load", os.path.join(folder, "empty.qxproj")])
    check("project empty", (status, out) == (1, "error: The project database holds no project\n"), out)
    status, out = run(["project", "load", os.path.join(folder, "missing", "x.qxproj")])
    check("project missing folder", status == 1 and out.startswith("error: Cannot open the database"), out)

    # Settings and activity.
    path = os.path.join(folder, "settings2.db")
    settings = ('{"loaded":false,"show_timeline_diagnostics":true,"use_source_timestamps_synchronization":false,'
                '"playback_quality":{"kind":"Fast"},"show_floating_recorder_labels":false,'
                '"show_recorder_preview_grid":true,"teleprompter_transparency":0.25,'
                '"preferred_video_encoder":{"kind":"Hardware"}}')
    check("settings save", run(["settings", "save", path], settings) == (0, ""))
    status, out = run(["settings", "load", path])
    expected = json.loads(settings)
    expected["loaded"] = True
    check("settings load", status == 0 and json.loads(out) == expected, out)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE settings SET value = '{\"kind\":\"Slow\"}' WHERE key = 'playback_quality'")
    status, out = run(["settings", "load", path])
    check("settings bad value", status == 1 and out.startswith(
        'error: Cannot read the settings key "playback_quality": unknown variant `Slow`'), out)

    path = os.path.join(folder, "activity2.db")
    activity = ('{"loaded":true,"has_clicked_get_started":true,"has_skipped_screen_recording_permissions":false,'
                '"has_skipped_camera_permissions":true,"has_skipped_microphone_permissions":false,'
                '"has_skipped_accessibility_permissions":false,'
                '"recent_projects":{"p1":{"id":"p1","name":null,"path":"/x/p1.qxprojbundle","last_opened_at":5.5}},'
                '"latest_project_sources_configs":[{"project_source_kind":{"kind":"Microphone"},'
                '"preferred_source_affinities":["mic"]}]}')
    check("activity save", run(["activity", "save", path], activity) == (0, ""))
    status, out = run(["activity", "load", path])
    check("activity load", status == 0 and json.loads(out) == json.loads(activity), out)

    check("usage", run(["frobnicate"])[0] == 1)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("db tool: all checks passed")
