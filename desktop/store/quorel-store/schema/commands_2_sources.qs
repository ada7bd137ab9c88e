# Detected sources and their previews, the preview playback of a project, its
# render target, and project-loading sessions.

extend CommandKind
  sources.update { sources: list<SourceUpdate>, removals: list<string>, hard_refresh: optional<bool> } [effect]
  request.sources.prepare { sources: list<SourceSpec> }
  request.sources.preview.register { sources: list<SourceSpec>, tag: string } [needs=window "No window scope in sources preview register command"]
  request.sources.preview.unregister { sources: list<string>, tag: string } [needs=window "No window scope in sources preview unregister command"]
  request.sources.refresh_auto_bindings
  project.source.enabled.update { enabled: bool }
  request.playback.play
  request.playback.pause
  request.playback.seek { time: f64 }
  request.playback.set_parameter { key: string, value: string }
  request.playback.register [needs=project_scope "No scope for playback register command" "Invalid scope for playback register command, expected Project scope"]
  request.playback.unregister [needs=project_scope "No scope for playback unregister command" "Invalid scope for playback unregister command, expected Project scope"]
  playback.update { time: f64, duration: f64, status: PlaybackStatus, video_metadata: optional<VideoMetadata> }
  request.playback.restart
  project.render_target.update { target: RenderTarget }
  project_loading_session.create { session: ProjectLoadingSession }
  project_loading_session.close
  project_loading_session.status.update { status: ProjectLoadingSessionStatus }
