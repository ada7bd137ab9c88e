#!/usr/bin/env python3
"""Parse and write throughput of a synthetic 10 MB store snapshot: the JSON
core's benchmark and Python's json module round-tripping the same file, run
side by side.

    python3 bench/json_throughput.py build/bench/bin/quorel-json-bench
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid


def snapshot(target_bytes):
    """A store-shaped document: projects with scenes, takes, clips and medias
    holding transcriptions, keyed by random ids, members in name order."""
    rng = random.Random(7)

    def uid():
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))

    projects = {}
    size = 0
    while size < target_bytes:
        medias = {}
        for _ in range(20):
            media_id = uid()
            medias[media_id] = {
                "id": media_id,
                "kind": {"kind": rng.choice(["Video", "Audio"])},
                "status": {"kind": "Recovering", "progress": rng.random()},
                "source": uid(),
                "project_source": uid(),
                "duration": rng.uniform(0, 3600) if rng.random() < 0.9 else None,
                "transcription_status": None,
                "location": "/home/user/Quorel Projects/Demo \"%d\".qxprojbundle/%s.mp4" % (rng.randrange(100), media_id),
                "transcription": {"segments": [{"tokens": [
                    {"text": rng.choice([" the", " take", " caf\u00e9", " \u3053\u3093", "\tx"]),
                     "start": rng.uniform(0, 60), "end": rng.uniform(0, 60)}
                    for _ in range(12)]} for _ in range(4)]},
            }
        scenes = {}
        for _ in range(5):
            scene_id = uid()
            scenes[scene_id] = {
                "id": scene_id,
                "name": "Scene %d" % rng.randrange(1000),
                "takes": {uid(): {"clips": {uid(): {"start_offset": rng.random() * 10, "layer_index": rng.randrange(8),
                                                     "volume": 1.0, "muted": rng.random() < 0.5}
                                             for _ in range(4)}, "seq": rng.randrange(1 << 40)}
                          for _ in range(3)},
            }
        project_id = uid()
        projects[project_id] = {"id": project_id, "medias": medias, "scenes": scenes, "window_id": -1}
        size += len(json.dumps(projects[project_id], separators=(",", ":")))
    return {"root": {"projects": projects, "app": {"active_screen": {"kind": "Editor"}}}}


def best_of(runs, action):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bin/quorel-json-bench"
    text = json.dumps(snapshot(10_000_000), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    data = text.encode()
    mb = len(data) / 1e6
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "snapshot.json")
        with open(path, "wb") as f:
            f.write(data)
        value = json.loads(text)
        parse = best_of(5, lambda: json.loads(data))
        write = best_of(5, lambda: json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        print("document: %.1f MB" % mb)
        print("python json.loads: %.0f MB/s" % (mb / parse))
        print("python json.dumps (sorted, compact): %.0f MB/s" % (mb / write))
        sys.stdout.flush()
        env = dict(os.environ, QUOREL_JSON_BENCH_FILE=path)
        subprocess.run([bench, "--benchmark_counters_tabular=true"], env=env, check=True)


if __name__ == "__main__":
    main()
