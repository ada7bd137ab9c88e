# The teleprompter window, requests to the system and the outside world
# (updates, files, addresses, product analytics, deep links), and the
# take-preview and recovery dialogs of a project.

extend CommandKind
  windows.teleprompter_window.update { window: optional<WindowState> }
  request.check_for_updates [store after]
  request.update [store after]
  request.open_file_in_folder { path: string }
  request.open_folder { path: string }
  request.open_url { url: string }
  request.event.track { name: string, params: optional<map<string>> }
  request.deep_link.open { url: string }
  project.take_preview_dialog.open { dialog: TakePreviewDialog }
  project.take_preview_dialog.close
  project.take_preview_dialog.main_clip_id.update { main_clip_id: optional<string> }
  project.recovery_dialog.open { medias: list<string> }
  project.recovery_dialog.medias.add { medias: list<string> }
  project.recovery_dialog.close
