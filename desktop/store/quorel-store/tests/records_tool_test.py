"""The persisted database records and the service records through the
developer tool: every record by the route its callers read it (stored column
texts from text, service records from the tree of a message), with the first
line the tool prints.

    records_tool_test.py <quorel-json binary>
"""

import subprocess
import sys

# (type, route, input, first line printed)
CASES = [
    # Column and row texts, read from text: errors carry their position.
    ("PersistedLayoutKind", "text", '{"kind":"Custom"}', "error: missing field `sources` at line 1 column 17"),
    ("PersistedLayoutSource", "text", '{"layer_index":1}', 'straight: {"content_kind":null,"layer_index":1}'),
    ("PersistedLayoutPosition", "text", '[{"kind":"BottomRight"},1,2]',
     'straight: {"anchor":{"kind":"BottomRight"},"x":1.0,"y":2.0}'),
    ("PersistedLayoutSize", "text", '{"width":1}', "error: missing field `height` at line 1 column 11"),
    ("PersistedCustomLayoutSource", "text", '{"id":"a","x":1,"y":2,"width":3,"height":4,"border_radius":1.0}',
     "error: invalid type: floating point `1.0`, expected i32 at line 1 column 62"),
    ("PersistedLayoutPositionAnchor", "text", '{"kind":"TopLeft"}', 'straight: {"kind":"TopLeft"}'),
    ("PersistedLayoutCorner", "text", '{"kind":"Bottom"}',
     "error: unknown variant `Bottom`, expected one of `TopLeft`, `TopRight`, `BottomRight`, `BottomLeft` "
     "at line 1 column 16"),
    ("PersistedLayoutSidePosition", "text", '{"kind":"After"}', 'straight: {"kind":"After"}'),
    ("PersistedVideoContentKind", "text", '"Camera"',
     'error: invalid type: string "Camera", expected internally tagged enum PersistedVideoContentKind '
     "at line 1 column 8"),
    ("PersistedAudioContentKind", "text", '{"kind":"Camera"}',
     "error: unknown variant `Camera`, expected `Microphone` at line 1 column 16"),
    ("PersistedSceneTimelineSegmentKind", "text", '{"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c"}',
     "error: missing field `clip_start` at line 1 column 63"),
    ("PersistedNoiseCancellingMode", "text", '{"kind":"Loud"}',
     "error: unknown variant `Loud`, expected one of `Auto`, `Speed`, `Quality` at line 1 column 14"),
    ("PersistedTranscriptionStatus", "text", '{"kind":"Pending"}', 'straight: {"kind":"Pending","progress":null}'),
    ("PersistedTranscription", "text", '{"segments":[]}', 'straight: {"segments":[]}'),
    ("PersistedTranscriptionSegment", "text", '{"tokens":null}',
     "error: invalid type: null, expected a sequence at line 1 column 14"),
    ("PersistedTranscriptionToken", "text", '{"end":1,"start":0,"text":"a"}',
     'straight: {"text":"a","start":0.0,"end":1.0}'),
    ("PersistedSourceKind", "text", '{"is_window":true,"kind":"Screen"}',
     'straight: {"kind":"Screen","is_window":true}'),
    ("PersistedSourceConfiguration", "text", '{"kind":"Camera","width":1920.0,"height":1080,"framerate":30}',
     "error: invalid type: floating point `1920.0`, expected i32 at line 1 column 61"),
    ("PersistedScreenRegion", "text", '{"x":0,"y":0,"width":1,"height":2}',
     'straight: {"x":0,"y":0,"width":1,"height":2}'),
    ("PersistedLatestProjectSourceConfig", "text", '{"project_source_kind":"Camera","preferred_source_affinities":[]}',
     'error: invalid type: string "Camera", expected internally tagged enum PersistedSourceKind at line 1 column 31'),
    ("PersistedMediaKind", "text", '{"kind":"Image"}',
     "error: unknown variant `Image`, expected `Video` or `Audio` at line 1 column 15"),
    ("PersistedMediaStatus", "text", '"Ready"',
     'error: invalid type: string "Ready", expected internally tagged enum PersistedMediaStatus at line 1 column 7'),
    ("PersistedVideoEncoderKind", "text", '{"kind":"FFmpeg"}', 'straight: {"kind":"FFmpeg"}'),
    ("PersistedPlaybackQuality", "text", "null",
     "error: invalid type: null, expected internally tagged enum PersistedPlaybackQuality at line 1 column 4"),
    # Service records, read from a message's tree: no position.
    ("LocalCaptureArgs", "tree", '{"queue_configuration":"Balanced"}', "error: missing field `sources`"),
    ("LocalCaptureSourceSpecRequest", "tree", '{"source":"s"}', 'tree: {"configuration":null,"source":"s"}'),
    ("LocalCaptureSourceConfiguration", "tree", '{"Camera":{"resolution":[1280,720],"framerate":30}}',
     'tree: {"Camera":{"framerate":30.0,"resolution":[1280,720]}}'),
    ("ScreenCaptureRegion", "tree", '{"x":1,"width":2}', "error: missing field `y`"),
    ("LocalCaptureQueueConfiguration", "tree", '"HighQuality"', 'tree: "HighQuality"'),
    ("PlaybackArgs", "tree", '{"project_id":"p","resolution":[-1,720],"quality":{"kind":"Best"}}',
     "error: invalid value: integer `-1`, expected u32"),
    ("PlayerArgs", "tree", '{"medias":[{"id":"m","kind":{"kind":"Audio"},"start_offset":1}]}',
     'tree: {"medias":[{"id":"m","kind":{"kind":"Audio"},"start_offset":1.0}]}'),
    ("SourceDetectArgs", "tree", "[1]", "error: invalid length 1, expected fewer elements in array"),
    ("TaskWorkerArgs", "tree", '{"x":1}', "tree: {}"),
    ("LocalCaptureRecordingContext", "tree", '["p","s","t"]', 'tree: {"project_id":"p","scene_id":"s","take_id":"t"}'),
    ("LocalCaptureRecordingOptions", "tree",
     '{"context":["p","s","t"],"destination_ids":{"s":"m"},"destination_paths":{"m":"/x/m.wav"},'
     '"preferred_video_encoder":{"kind":"FFmpeg"}}',
     "error: unknown variant `FFmpeg`, expected `Hardware` or `HardwareLegacy`"),
    ("MediaUpdate", "tree", '["s","m",null,1.5]', 'tree: {"duration":1.5,"media_id":"m","offset":null,"source_id":"s"}'),
    ("SourceMetadata", "tree",
     '{"id":"c","name":"Cam","kind":{"kind":"Camera"},"status":"Connected","authorized":true,'
     '"supported_configurations":[]}',
     "error: unknown variant `kind`, expected one of `Camera`, `Microphone`, `Screen`"),
    ("CaptureSourceKind", "tree", '{"Screen":{"is_window":false}}', 'tree: {"Screen":{"is_window":false}}'),
    ("CaptureSourceStatus", "tree", '{"Connected":null,"Disconnected":null}',
     "error: invalid value: map, expected map with a single key"),
    ("CaptureSupportedSourceConfiguration", "tree", '"Camera"',
     "error: invalid type: unit variant, expected struct variant"),
]


def main(tool: str) -> int:
    failures = 0
    for type_name, route, text, expected in CASES:
        run = subprocess.run(
            [tool, "read", type_name, "--from", route], input=text, capture_output=True, text=True
        )
        lines = run.stdout.splitlines()
        # The straight form is the second line of a read that succeeds.
        wanted = 1 if expected.startswith("straight: ") else 0
        got = lines[wanted] if len(lines) > wanted else run.stdout + run.stderr
        if got != expected or (run.returncode != 0) != expected.startswith("error: "):
            print(f"{type_name} {text}: got {got!r}, expected {expected!r}")
            failures += 1
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
