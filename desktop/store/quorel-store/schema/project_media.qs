# The recorded files of a project and their transcripts.

# `location` is not stored with the project: it is found again in the bundle
# when the project loads.
record Media
  id: id
  kind: MediaKind
  status: MediaStatus
  source: string
  project_source: string
  duration: optional<f64>
  transcription_status: optional<TranscriptionStatus>
  location: optional<string>

record Transcription
  segments: list<TranscriptionSegment>

record TranscriptionSegment
  tokens: list<TranscriptionToken>

# Times within the media, in seconds (whole ticks of 1/10000 s).
record TranscriptionToken
  text: string
  start: f64
  end: f64
