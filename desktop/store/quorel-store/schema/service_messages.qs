# The messages the main process exchanges with its service processes, with a
# second instance of the program and with its pages, and the sample packets
# they carry. Service messages travel as JSON trees inside the IPC envelope
# (quorel_store/service_messages.hpp), so their text lists every object's
# members in ascending order of their names; they are keyed by the variant's
# name. Kept out of model.hpp.
apart

# Pushed into a page: the whole state, the patches that follow it, a project's
# undo and redo counts, the audio peak of a previewed source.
enum MainEventPayload
  StoreSnapshot { snapshot: StoreView }
  StorePatch { records: list<GenericPatchRecord> }
  HistoryUpdate(HistoryUpdate)
  AudioStatsUpdate { source_id: string, peak: f32 }

# From a second instance of the program, on a connection registered with id 0.
enum IpcExternalMessage keyed
  RequestOpenProject { project_path: path }
  RequestOpenDeepLink { deep_link: string }

# Main process to the playback service. The service renders nothing before
# the first snapshot; the only parameter it acts on is "skip_transitions".
enum PlaybackMainMessage keyed
  Play
  Pause
  Seek { time: f64 }
  SetParameter { key: string, value: string }
  StoreSnapshot { snapshot: StoreView }
  StorePatch { records: list<GenericPatchRecord> }

# Times in seconds; `metadata` places the layers in the rendered frame.
enum PlaybackServiceMessage keyed
  VideoPacket { packet: VideoSamplePacket }
  UpdatePlayback { status: PlaybackStatus, time: f64, duration: f64, metadata: optional<VideoMetadata> }

# Main process to a player service; one player keeps its medias together.
enum PlayerMainMessage keyed
  MediaUpdate { id: string, location: path, start_offset: f64, duration: f64 }
  Play
  Pause
  Seek { time: f64 }

enum PlayerServiceMessage keyed
  VideoPacket { media_id: string, packet: VideoSamplePacket }
  UpdatePlayer { status: PlayerStatus, time: f64, duration: f64 }

# The main process never sends the source-detect service a message.
enum SourceDetectMainMessage keyed

enum SourceDetectServiceMessage keyed
  SourcesUpdated(list<SourceMetadata>)

enum LocalCaptureMainMessage keyed
  StartRecording(source_ids: list<string>, options: LocalCaptureRecordingOptions)
  StopRecording
  PauseRecording
  ResumeRecording

enum LocalCaptureServiceMessage keyed
  SourceReady { source: string }
  MediaUpdates { context: LocalCaptureRecordingContext, updates: list<MediaUpdate> }
  StatusUpdate { status: LocalCaptureStatus }
  PreviewVideoPacket { source: string, packet: VideoSamplePacket }
  PreviewAudioPacket { source: string, packet: AudioSamplePacket }
  ErrorPacket { source: optional<string>, error: LocalCaptureError }

# `time`: seconds recorded so far, pauses not counted.
enum LocalCaptureStatus keyed
  Initializing
  Ready
  Recording { time: f64 }
  Paused { time: f64 }

# `SourceBelowRate`: a source kept less than its rate for a while; it goes on
# recording, so it is a diagnostic, not a failure of the take. `FileFailed`:
# the source's file could not be written (a full disk), `text` the system's
# cause; the source records no more and its file ends where it got.
enum LocalCaptureError keyed
  SourceNotFound
  InitializationSourceTimeout
  ReadySourcePacketTimeout
  Other(string)
  SourceBelowRate { text: string }
  FileFailed { text: string }

# One video frame. Read packets are checked: every shared plane lies inside
# its buffer.
record VideoSamplePacket checked
  width: u32
  height: u32
  time: Time
  data: VideoSamplePacketData

enum VideoSamplePacketData keyed
  Owned { format: VideoSampleFormat, planes: list<VideoSamplePacketOwnedDataPlane> }
  Shared { format: VideoSampleFormat, shared_ref: SharedBufferRef, planes: list<VideoSamplePacketSharedDataPlane> }

enum VideoSampleFormat keyed
  BGRA
  RGBA
  NV12

record VideoSamplePacketOwnedDataPlane
  data: list<u8>
  bytes_per_row: u32

# A byte range of the buffer's data area (after its version word).
record VideoSamplePacketSharedDataPlane
  offset: u32
  size: u32
  bytes_per_row: u32

# One buffer of a producer's shared pool: `size` bytes of data, the
# `index`-th buffer of that size, filled at `version`.
record SharedBufferRef
  scope: string
  size: u64
  index: u64
  version: u32

# One block of samples, `samples` per channel, channels interleaved. Read
# packets are checked: the samples fit the buffer, or are all present.
record AudioSamplePacket checked
  sample_rate: u32
  channel_layout: AudioSampleChannelLayout
  format: AudioSampleFormat
  time: Time
  samples: u64
  data: AudioSamplePacketData

enum AudioSamplePacketData keyed
  Owned(list<f32>)
  Shared(SharedBufferRef)

enum AudioSampleChannelLayout keyed
  Mono
  Stereo
  Custom(u32)

enum AudioSampleFormat keyed
  PackedF32
