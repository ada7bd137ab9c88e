# The project side of the state.

# Only the members the application side relies on so far.
record Project placeholder
  id: string
  advices: map<Advice>

record Transcription
  segments: list<TranscriptionSegment>

record TranscriptionSegment
  tokens: list<TranscriptionToken>

record TranscriptionToken
  text: string
  start: f64
  end: f64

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
