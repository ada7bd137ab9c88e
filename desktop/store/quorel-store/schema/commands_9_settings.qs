# The settings. A new playback quality restarts the playback session once the
# store has it; the requested teleprompter transparency goes to the window
# once the store has it.

extend CommandKind
  settings.update { settings: Settings }
  settings.show_timeline_diagnostics.toggle
  settings.use_source_timestamps_synchronization.update { use_source_timestamps_synchronization: bool }
  settings.playback_quality.update { playback_quality: PlaybackQuality } [after]
  settings.show_floating_recorder_labels.update { show_floating_recorder_labels: bool }
  settings.show_recorder_preview_grid.update { show_recorder_preview_grid: bool }
  request.settings.teleprompter_transparency.update { teleprompter_transparency: optional<f64> } [store after]
  settings.teleprompter_transparency.update { teleprompter_transparency: optional<f64> }
  settings.preferred_video_encoder.update { preferred_video_encoder: VideoEncoderKind }
