# The records the main process and its service processes exchange: the
# arguments record each service receives in its first frame, and the
# recording and source records of the local-capture and source-detect
# services. They travel as JSON trees, so their text lists every object's
# members in ascending order of their names. Their enumerations are keyed by
# the variant's name, unlike the store's. Kept out of model.hpp.
apart

record LocalCaptureArgs
  sources: list<LocalCaptureSourceSpecRequest>
  queue_configuration: LocalCaptureQueueConfiguration

record LocalCaptureSourceSpecRequest
  source: string
  configuration: optional<LocalCaptureSourceConfiguration>

# A camera's resolution is [width, height]; its frame rate frames per second.
enum LocalCaptureSourceConfiguration keyed
  Camera { resolution: pair<i32, i32>, framerate: f32 }
  Screen { region: optional<ScreenCaptureRegion> }

record ScreenCaptureRegion
  x: i32
  y: i32
  width: i32
  height: i32

# How deep the capture service's three packet queues are, per source.
enum LocalCaptureQueueConfiguration keyed
  HighQuality
  Balanced
  LowMemory

# The preview size is [width, height].
record PlaybackArgs
  project_id: string
  resolution: pair<u32, u32>
  quality: PlaybackQuality

record PlayerArgs
  medias: list<PlayerMedia>

record SourceDetectArgs

record TaskWorkerArgs

# The take a recording fills.
record LocalCaptureRecordingContext
  project_id: string
  scene_id: string
  take_id: string

# `destination_ids` maps a source id to its media id, `destination_paths` that
# media id to the file the service writes.
record LocalCaptureRecordingOptions
  context: LocalCaptureRecordingContext
  destination_ids: map<string>
  destination_paths: map<path>
  preferred_video_encoder: VideoEncoderKind

# Seconds, measured on the sources' sample times with pauses taken off.
record MediaUpdate
  source_id: string
  media_id: string
  offset: optional<f64>
  duration: optional<f64>

# One capturable source as source detection reports it.
record SourceMetadata
  id: string
  name: string
  kind: CaptureSourceKind
  status: CaptureSourceStatus
  authorized: bool
  supported_configurations: list<CaptureSupportedSourceConfiguration>

# The capture layer's own forms of the store's SourceKind, SourceStatus and
# SupportedSourceConfiguration, named like them in messages.
enum CaptureSourceKind keyed name=SourceKind
  Camera
  Microphone
  Screen { is_window: bool }

enum CaptureSourceStatus keyed name=SourceStatus
  Connected
  Disconnected

enum CaptureSupportedSourceConfiguration keyed name=SupportedSourceConfiguration
  Camera { resolution: pair<i32, i32>, framerate: f32 }
