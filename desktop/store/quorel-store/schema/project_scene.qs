# Scenes with their takes and clips, and the scene timelines with their
# segments and layout geometry. Times are seconds; time stamps are seconds
# since the Unix epoch with the fraction of the second.

record Scene
  id: id
  seq: LSeq
  name: optional<string>
  script: optional<RichText>
  last_script_update: optional<f64>
  takes: map<Take>
  timeline: SceneTimeline

# `ended_at` is empty while the take records.
record Take
  id: id
  name: optional<string>
  started_at: f64
  ended_at: optional<f64>
  clips: map<Clip>

# One recorded stream of a take: `media` holds the recording, `source` is the
# project source it was recorded for.
record Clip
  id: id
  media: string
  source: string
  start_offset: f64
  duration: optional<f64>

record SceneTimeline
  segments: map<SceneTimelineSegment>

# Segments are ordered by `order`, then by `start`.
record SceneTimelineSegment
  id: id
  start: f64
  duration: f64
  kind: SceneTimelineSegmentKind
  edited: bool
  group: optional<string>
  order: i32
  created_at: f64

record LayoutSource
  content_kind: optional<VideoContentKind>
  layer_index: i32

record CustomLayoutSource
  id: string
  x: i32
  y: i32
  width: i32
  height: i32
  border_radius: i32
