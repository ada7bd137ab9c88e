# The records the project, settings and activity databases keep as JSON text.
# They are types of their own beside the store's, converted field for field
# when a project, the settings or the activity is saved and loaded
# (quorel-store-persistence), so the stored format never follows a change of
# the store's types by accident. Every enumeration is tagged by `kind`. Only
# the persistence code uses them, so they are kept out of model.hpp.
apart

# A layout segment's layout. Wider than the store's LayoutKind: the
# positions, sizes, radii, corner and side are read and kept, but nothing
# sets them; converting from the store writes none for each.
enum PersistedLayoutKind
  CameraFullscreen { camera_source: optional<PersistedLayoutSource>,
                     camera_position: optional<PersistedLayoutPosition>,
                     camera_size: optional<PersistedLayoutSize>, camera_radius: optional<f64> }
  ScreenFullscreen { screen_source: optional<PersistedLayoutSource>,
                     screen_position: optional<PersistedLayoutPosition>,
                     screen_size: optional<PersistedLayoutSize>, screen_radius: optional<f64> }
  ScreenWithCameraCorner { screen_source: optional<PersistedLayoutSource>,
                           camera_source: optional<PersistedLayoutSource>,
                           screen_position: optional<PersistedLayoutPosition>,
                           screen_size: optional<PersistedLayoutSize>, screen_radius: optional<f64>,
                           camera_corner: optional<PersistedLayoutCorner>,
                           camera_position: optional<PersistedLayoutPosition>,
                           camera_size: optional<PersistedLayoutSize>, camera_radius: optional<f64> }
  ScreenWithCameraSide { screen_source: optional<PersistedLayoutSource>,
                         camera_source: optional<PersistedLayoutSource>,
                         screen_position: optional<PersistedLayoutPosition>,
                         screen_size: optional<PersistedLayoutSize>, screen_radius: optional<f64>,
                         camera_side: optional<PersistedLayoutSidePosition>,
                         camera_position: optional<PersistedLayoutPosition>,
                         camera_size: optional<PersistedLayoutSize>, camera_radius: optional<f64> }
  Custom { sources: list<PersistedCustomLayoutSource> }

record PersistedLayoutSource
  content_kind: optional<PersistedVideoContentKind>
  layer_index: i32

record PersistedLayoutPosition
  anchor: PersistedLayoutPositionAnchor
  x: f64
  y: f64

record PersistedLayoutSize
  width: f64
  height: f64

record PersistedCustomLayoutSource
  id: string
  x: i32
  y: i32
  width: i32
  height: i32
  border_radius: i32

# Clockwise from the top left.
enum PersistedLayoutPositionAnchor
  TopLeft
  TopRight
  BottomRight
  BottomLeft

enum PersistedLayoutCorner
  TopLeft
  TopRight
  BottomRight
  BottomLeft

enum PersistedLayoutSidePosition
  Before
  After

enum PersistedVideoContentKind
  Camera
  Screen

enum PersistedAudioContentKind
  Microphone

# The `kind` column of a scene timeline segment. Times in seconds.
enum PersistedSceneTimelineSegmentKind
  VideoClip { scene_id: id, take_id: id, clip_id: id, clip_start: f64,
              collapse_group_id: optional<string>, content_kind: optional<PersistedVideoContentKind> }
  AudioClip { scene_id: id, take_id: id, clip_id: id, clip_start: f64,
              volume_filter: optional<f64>, noise_cancelling_filter: optional<f64>,
              noise_cancelling_mode: optional<PersistedNoiseCancellingMode>,
              collapse_group_id: optional<string>, content_kind: optional<PersistedAudioContentKind> }
  Layout { layout_kind: optional<PersistedLayoutKind> }

enum PersistedNoiseCancellingMode
  Auto
  Speed
  Quality

# A media's `transcription_status` column; the transcript lives inside it.
enum PersistedTranscriptionStatus
  Pending { progress: optional<f64> }
  Success { transcription: PersistedTranscription }
  Failed { error: string }
  Cancelled

record PersistedTranscription
  segments: list<PersistedTranscriptionSegment>

record PersistedTranscriptionSegment
  tokens: list<PersistedTranscriptionToken>

# Seconds from the start of the media.
record PersistedTranscriptionToken
  text: string
  start: f64
  end: f64

# A project source's `kind` and `preferred_source_configuration` columns.
enum PersistedSourceKind
  Camera
  Microphone
  Screen { is_window: bool }

enum PersistedSourceConfiguration
  Camera { width: i32, height: i32, framerate: f64 }
  Screen { region: optional<PersistedScreenRegion> }

record PersistedScreenRegion
  x: i32
  y: i32
  width: i32
  height: i32

# One entry of the activity's "latest_project_sources_configs" row.
record PersistedLatestProjectSourceConfig
  project_source_kind: PersistedSourceKind
  preferred_source_affinities: list<string>

# A media's `kind` and `status` columns.
enum PersistedMediaKind
  Video
  Audio

enum PersistedMediaStatus
  Recording
  Ready
  Recovering { progress: f64 }
  Error { error: string }

# The settings' "preferred_video_encoder" row. `FFmpeg` and `Native` are
# still read (older settings hold them) but never written.
enum PersistedVideoEncoderKind
  FFmpeg
  Native
  Hardware
  HardwareLegacy

# The settings' "playback_quality" row.
enum PersistedPlaybackQuality
  Best
  Balanced
  Fast
  Fastest
