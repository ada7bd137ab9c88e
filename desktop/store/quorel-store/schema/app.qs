# The application side of the state: Root, App and the records they hold.

record Root initial
  app: App
  recorder: Recorder
  capture: Capture
  teleprompter: Teleprompter
  player: Player
  settings: Settings
  projects: map<Project>
  project_loading_sessions: map<ProjectLoadingSession>
  logs_dialog: optional<LogsDialog>
  windows: Windows
  account: Account
  feedback_reporting: FeedbackReporting

record App initial
  active_screen: ActiveScreen = NewProject
  sources: map<Source>
  notifications: map<Notification>
  permissions: Permissions
  activity: Activity
  wizard_dialog: optional<WizardDialog>
  advices: map<Advice>
  framebuffers: map<FramebufferMetadata>

record Permissions initial
  loaded: bool
  has_camera_permission: bool
  has_microphone_permission: bool
  has_accessibility_permission: bool
  has_screen_capture_permission: bool

record Activity initial
  loaded: bool
  has_clicked_get_started: bool
  has_skipped_screen_recording_permissions: bool
  has_skipped_camera_permissions: bool
  has_skipped_microphone_permissions: bool
  has_skipped_accessibility_permissions: bool
  recent_projects: map<RecentProject>
  latest_project_sources_configs: list<LatestProjectSourceConfig>

record RecentProject
  id: string
  name: optional<string>
  path: string
  last_opened_at: f64

record LatestProjectSourceConfig
  project_source_kind: SourceKind
  preferred_source_affinities: list<string>

record WizardDialog

record Advice
  id: string
  message: optional<string>
  element_tour_id: optional<string>

record FramebufferMetadata
  id: string
  width: f64
  height: f64

# A rectangle of a page in which a framebuffer channel is drawn. Declared by
# hand so that the window library can use it without the model header.
record FramebufferView external=quorel_store::FramebufferView header=quorel_store/framebuffer_view.hpp
  channel: string
  x: i32
  y: i32
  width: u32
  height: u32

record Settings initial
  loaded: bool
  show_timeline_diagnostics: bool
  use_source_timestamps_synchronization: bool = true
  playback_quality: PlaybackQuality = Balanced
  show_floating_recorder_labels: bool = true
  show_recorder_preview_grid: bool
  teleprompter_transparency: optional<f64>
  preferred_video_encoder: VideoEncoderKind = HardwareLegacy

record Windows initial
  teleprompter_window: optional<WindowState>

record WindowState
  id: i32
  visible: bool

record Teleprompter initial
  font_size: f64 = 16.0

record LogsDialog
  session_id: optional<string>
