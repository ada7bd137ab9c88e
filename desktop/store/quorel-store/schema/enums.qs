# The enumerations of the state, tagged by `kind`.

# Screen, recorder and source.

enum ActiveScreen
  NewProject
  ProjectLoading { session_id: string }
  Project { id: string }
  Settings

enum RecorderKind
  Floating
  Full

enum RecorderStatus
  Initializing
  Ready
  Recording { time: f64 }
  Paused { time: f64 }

enum SourceKind
  Camera
  Microphone
  Screen { is_window: bool }

enum SourceStatus
  Connected
  Disconnected

enum VideoEncoderKind
  Hardware
  HardwareLegacy

# Editor tool, playback and project status.

enum ActiveProjectTool
  Script
  Record
  Edit

enum ActiveEditPanel
  Layout
  Audio

enum TimelineTool
  Selection
  Cut

enum PlaybackStatus
  Playing
  Paused
  End

enum PlaybackQuality
  Best
  Balanced
  Fast
  Fastest

enum PlayerStatus
  Idle
  Loading
  Playing
  Paused
  End

enum ProjectStorageStatus
  New
  Dirty
  Saving
  Saved
  Error

enum ProjectLoadingSessionStatus
  Loading { progress: optional<f64> }
  Error { error: string }

enum ExportTimelineFormat
  DaVinciXML
  PremiereProXML
  FinalCutProXML
  OtherXML

# Media, content and transcription.

enum MediaKind
  Video
  Audio

enum MediaStatus
  Recording
  Ready
  Recovering { progress: f64 }
  Error { error: string }

enum TranscriptionStatus
  Pending { progress: optional<f64> }
  Success { transcription: Transcription }
  Failed { error: string }
  Cancelled

enum NoiseCancellingMode
  Auto
  Speed
  Quality

enum AudioContentKind
  Microphone

enum VideoContentKind
  Camera
  Screen

# Timeline segment kinds and layouts.

enum SceneTimelineSegmentKind
  VideoClip { scene_id: id, take_id: id, clip_id: id, clip_start: f64,
              collapse_group_id: optional<string>, content_kind: optional<VideoContentKind> }
  AudioClip { scene_id: id, take_id: id, clip_id: id, clip_start: f64,
              collapse_group_id: optional<string>, volume_filter: optional<f64>,
              noise_cancelling_filter: optional<f64>,
              noise_cancelling_mode: optional<NoiseCancellingMode>,
              content_kind: optional<AudioContentKind> }
  Layout { layout_kind: optional<LayoutKind> }

enum LayoutKind
  Custom { sources: list<CustomLayoutSource> }
  CameraFullscreen { camera_source: optional<LayoutSource> }
  ScreenFullscreen { screen_source: optional<LayoutSource> }
  ScreenWithCameraCorner { screen_source: optional<LayoutSource>, camera_source: optional<LayoutSource> }
  ScreenWithCameraSide { screen_source: optional<LayoutSource>, camera_source: optional<LayoutSource> }

# Account, notification and feedback.

enum AccountStatus
  LoggedOut
  LoggedIn
  Offline

enum NotificationKind
  Info
  Success
  Failure
  Warning

enum FeedbackReportKind
  Idea
  Bug
  UrgentBug

enum FeedbackReportingStatus
  Pending { progress: optional<f64> }
  Success
  Failure { error: string }
