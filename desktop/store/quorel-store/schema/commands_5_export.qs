# Transcription, the three exports of a project and their dialogs. The cancel
# commands carry the id of the export's background task.

extend CommandKind
  request.project.transcribe_pending_medias [needs=project "No project scope in project transcribe pending medias command"]
  request.project.transcribe_medias { medias: list<string> } [needs=project "No project scope in project transcribe medias command"]
  request.cancel_all_transcriptions
  request.cancel_transcriptions { medias: list<string> } [needs=project "No project scope in project cancel transcriptions command"]
  media.transcription_status.update { status: optional<TranscriptionStatus> }
  request.project.export_video [needs=project_scope "No scope for project export video command" "Invalid scope for project export video command, expected Project scope"]
  request.project.export_video.cancel { task_id: i32 }
  request.project.export_timeline { options: ExportTimelineOptions } [needs=project_scope "No scope for project export video command" "Invalid scope for project export video command, expected Project scope"]
  request.project.export_timeline.cancel { task_id: i32 }
  request.project.export_timeline_dialog.open [needs=project "No project scope in project export timeline dialog open command"]
  project.export_timeline_dialog.update { options: ExportTimelineDialog }
  project.export_timeline_dialog.close
  request.project.export_recordings_dialog.open [needs=project "No project scope in project export timeline dialog open command"]
  project.export_recordings_dialog.update { dialog: ExportRecordingsDialog }
  project.export_recordings_dialog.close
  request.project.export_recordings { options: ExportRecordingsOptions } [needs=project_scope "No scope for project export video command" "Invalid scope for project export video command, expected Project scope"]
  request.project.export_recordings.cancel { task_id: i32 }
