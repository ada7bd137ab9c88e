# Commands and their envelope. Further commands extend CommandKind from other
# files, which are read in name order after this one.

record GenericCommand
  kind: CommandKind
  scope: optional<Scope>
  transaction: optional<u32>
  interaction: optional<u32>
  source_window: optional<u32>

commands CommandKind
  exit
  request.undo
  app.active_screen.update { screen: ActiveScreen }
  logs_dialog.open { session_id: optional<string> }
  settings.playback_quality.update { playback_quality: PlaybackQuality }
  request.open_file_in_folder { path: string }
  request.project.export_video.cancel { task_id: i32 }
  request.update
