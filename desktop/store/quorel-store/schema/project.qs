# A project as the store holds it: its content in maps keyed by id, its
# recording slots, its preview playback and output canvas. The scenes are in
# project_scene.qs, the medias in project_media.qs, the editor's selection and
# dialogs in project_editor.qs.

# The sort key of scenes and project sources. Keys compare byte by byte, and a
# new key always fits between two others, so moving an item rewrites its key
# alone. Written as its bare text.
record LSeq wrapper
  value: string

# The project a new or loaded project starts from; loading fills in the stored
# fields.
record Project initial
  id: string
  name: string
  scenes: map<Scene>
  sources: map<ProjectSource>
  medias: map<Media>
  playback: Playback
  render_target: RenderTarget
  active_tool: ActiveProjectTool = Script
  active_scene: optional<string>
  active_edit_panel: optional<ActiveEditPanel>
  is_transcript_panel_active: optional<bool> = true
  take_preview_dialog: optional<TakePreviewDialog>
  storage_status: ProjectStorageStatus = New
  timeline_selection: list<TimelineSelection>
  timeline_range: optional<TimelineRange>
  timeline_tool: TimelineTool = Selection
  recovery_dialog: optional<RecoveryDialog>
  advices: map<Advice>
  export_timeline_dialog: optional<ExportTimelineDialog>
  export_recordings_dialog: optional<ExportRecordingsDialog>
  closing: bool

# A recording slot of the project. `preferred_source_affinities` holds the
# texts that find the bound device again: a camera's or microphone's id then
# its name, a screen's or window's name.
record ProjectSource
  id: id
  seq: LSeq
  name: string
  kind: SourceKind
  enabled: bool
  preferred_source_affinities: list<string>
  preferred_source_configuration: optional<SourceConfiguration>
  binded_source: optional<string>

# The timeline preview: playhead and length in seconds, and where the layers
# of the last rendered frame were drawn.
record Playback initial
  time: f64
  duration: f64
  status: PlaybackStatus = Paused
  video_metadata: optional<VideoMetadata>

record VideoMetadata
  layers: list<VideoLayerMetadata>

# A layer's rectangle in the rendered frame, in pixels; `id` is the layer's
# name in the render engine ("Screen:0", or a custom layout source's id).
record VideoLayerMetadata
  id: string
  x: i32
  y: i32
  width: i32
  height: i32
  border_radius: i32

# The output canvas; `template` names a preset the store only carries.
record RenderTarget initial
  template: optional<string> = youtube
  width: i32 = 1920
  height: i32 = 1080
