# Records that report running work, notifications and menus.

record Recorder initial
  status: RecorderStatus = Initializing
  active_target: optional<RecorderTarget>
  active_take: optional<string>
  main_preview_source: optional<string>
  countdown: optional<i32>

record RecorderTarget
  project_id: string
  scene_id: string
  sources: list<string>

record Capture initial
  diagnostics: map<CaptureDiagnostics>

record CaptureDiagnostics
  ready: optional<bool>
  error: optional<string>

record Player initial
  session_id: string
  time: f64
  duration: f64
  status: PlayerStatus = Idle

record PlayerMedia
  id: string
  kind: MediaKind
  start_offset: optional<f64>

# A media time: `value` ticks of 1/`timescale` second.
record Time external=quorel_time::Time header=quorel_time/time.hpp
  value: i64
  timescale: i32

record FeedbackReporting initial
  is_dialog_open: bool
  draft: optional<FeedbackReportDraft>
  status: optional<FeedbackReportingStatus>

record FeedbackReportDraft
  kind: optional<FeedbackReportKind>
  description: optional<string>
  email: optional<string>
  attachment_paths: list<string>

record ProjectLoadingSession
  id: string
  status: ProjectLoadingSessionStatus

record Account initial
  status: AccountStatus = LoggedOut
  account_id: optional<string>
  email: optional<string>
  picture_url: optional<string>

record Notification
  id: string
  created_at: f64
  title: string
  description: optional<string>
  kind: NotificationKind
  progress: optional<f64>
  foreground: optional<bool>
  closeable: optional<bool>
  closed: bool
  actions: list<NotificationAction>

# An action owns its command, which may itself carry notifications.
record NotificationAction
  label: string
  command: optional<box<GenericCommand>>
  close: optional<bool>
  delete: optional<bool>

record NotificationUpdate
  title: optional<string>
  description: optional<string>
  clear_description: optional<bool>
  kind: optional<NotificationKind>
  progress: optional<f64>
  clear_progress: optional<bool>
  foreground: optional<bool>
  closeable: optional<bool>
  closed: optional<bool>
  actions: optional<list<NotificationAction>>

record Menu
  items: list<MenuItem>

enum MenuItem
  Item { id: string, label: string, enabled: bool, primary: bool, secondary: bool,
         command: box<GenericCommand>, accelerator: optional<MenuItemAccellerator> }
  Submenu { label: string, enabled: bool, primary: bool, secondary: bool, items: list<MenuItem> }
  Builtin { label: string, enabled: bool, primary: bool, secondary: bool, item: BuiltinMenuItem }
  Checkbox { id: string, label: string, enabled: bool, checked: bool, primary: bool, secondary: bool,
             command: box<GenericCommand>, accelerator: optional<MenuItemAccellerator> }
  Separator { primary: bool, secondary: bool }

record MenuItemAccellerator
  shift: optional<bool>
  meta: optional<bool>
  alt: optional<bool>
  control: optional<bool>
  cmd_or_control: optional<bool>
  key: string

enum BuiltinMenuItem
  About
  Services
  Hide
  HideOthers
  ShowAll
  Cut
  Copy
  Paste
