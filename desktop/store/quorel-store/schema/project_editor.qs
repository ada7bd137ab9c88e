# The editor's state of a project: the timeline's selection and range, and the
# project's dialogs, each present in the project while it is open.

record TimelineSelection
  scene_id: string
  segment_id: string

# `source` is a text that travels with the range, set by its sender.
record TimelineRange
  start: TimelinePosition
  end: TimelinePosition
  source: optional<string>

# A time within one scene's timeline, or on the whole project's timeline.
enum TimelinePosition
  Relative { scene_id: string, scene_time: f64 }
  Absolute { project_time: f64 }

record TakePreviewDialog
  scene_id: string
  take_id: string
  main_clip_id: optional<string>

# Media ids in the order they were offered; one may stand more than once.
record RecoveryDialog
  medias: list<string>

# What the dialog opens with: the DaVinci format, with the layouts.
record ExportTimelineDialog initial
  format: ExportTimelineFormat = DaVinciXML
  export_layouts: bool = true

# What a timeline export is asked for; unlike the dialog, it may leave
# `export_layouts` unsaid.
record ExportTimelineOptions
  format: ExportTimelineFormat
  export_layouts: optional<bool>

record ExportRecordingsDialog initial
  options: ExportRecordingsOptions

# The export merges audio and video only when `merge_audio_and_video` is true;
# the dialog opens with it set.
record ExportRecordingsOptions initial
  merge_audio_and_video: optional<bool> = true
