# The payloads of the background tasks: each task kind's arguments, result and
# progress update. Between processes and in the task result cache each travels
# as a typed payload that names its type (quorel_store/task_payloads.hpp).
# Paths are text; times are seconds; progress values are fractions of 1.

# The three exports carry a whole copy of the project, taken when the export
# was asked for.
record ExportVideoTaskArgs
  project: Project
  output_path: path
  preferred_video_encoder: VideoEncoderKind

# The video file is complete at `output_path`: the path the export was
# given, or the next free name when that one was taken meanwhile.
record ExportVideoTaskResult
  output_path: path

# `time`: seconds rendered so far; `total_time`: the whole video's length.
enum ExportVideoTaskUpdate keyed
  Progress { time: f64, total_time: f64 }

record ExportTimelineTaskArgs
  project: Project
  output_dir: path

# The folder made inside `output_dir`, holding the timeline and its media.
record ExportTimelineTaskResult
  export_dir: path

enum ExportTimelineTaskUpdate keyed
  Progress { percentage: f64 }

record ExportRecordingsTaskArgs
  project: Project
  output_dir: path
  options: ExportRecordingsOptions
  preferred_video_encoder: VideoEncoderKind

record ExportRecordingsTaskResult
  export_dir: path

enum ExportRecordingsTaskUpdate keyed
  Progress { percentage: f64 }

# A still frame of the media at `path`, `time` seconds in (0 or less: the
# first frame).
record ComputeThumbnailTaskArgs
  path: path
  time: f64

record ComputeThumbnailTaskResult
  thumbnail: Thumbnail

enum ComputeThumbnailTaskUpdate keyed

enum ThumbnailFormat keyed
  Jpeg

# An encoded image; `bytes` is the whole image file.
record Thumbnail
  format: ThumbnailFormat
  bytes: list<u8>
  width: u32
  height: u32

record ComputeWaveformTaskArgs
  path: path

# Two bytes per hundredth of a second: the lowest and the highest sample.
record ComputeWaveformTaskResult
  waveform: list<u8>

enum ComputeWaveformTaskUpdate keyed

# A capture source's id, as the capture layer lists its sources.
record SourceThumbnailTaskArgs
  source_id: string

# A PNG file of the source's screenshot.
record SourceThumbnailTaskResult
  data: list<u8>

enum SourceThumbnailTaskUpdate keyed

# The damaged recording to repair in place.
record RecoverMediaTaskArgs
  path: path

# `warning`: set when the recovery ended short of the file's data; says how
# much was recovered and where the original was kept.
record RecoverMediaTaskResult
  duration: f64
  warning: optional<string>

# The fraction of the stream copied so far.
enum RecoverMediaTaskUpdate keyed
  Progress(f32)

# `whisper_model_sha256`: the digest the model file was verified against,
# checked again before the model is loaded.
record TranscribeMediaTaskArgs
  media_path: path
  whisper_model_path: path
  silero_vad_model_path: path
  whisper_model_sha256: optional<string>

record TranscribeMediaTaskResult
  transcription: Transcription

# `percentage` is a fraction of 1, in steps of 0.01.
enum TranscribeMediaTaskUpdate keyed
  Progress { percentage: f32 }

record CheckPermissionsTaskArgs

record CheckPermissionsTaskResult
  camera: bool
  microphone: bool
  screen: bool
  accessibility: bool

enum CheckPermissionsTaskUpdate keyed

# The one kind of access asked for.
enum RequestPermissionsTaskArgs keyed
  Screen
  Camera
  Microphone
  Accessibility

record RequestPermissionsTaskResult
  granted: bool

enum RequestPermissionsTaskUpdate keyed
