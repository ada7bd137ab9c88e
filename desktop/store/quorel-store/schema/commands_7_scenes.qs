# Scenes, takes, medias and clips. The scene, take or media a command acts on
# is the one its envelope's scope names. `project.scene.create` places the
# scene after then before, `project.scenes.move` before then after.

extend CommandKind
  project.scene.create { scene: Scene, after: optional<string>, before: optional<string>,
                         prevent_focus: optional<bool> }
  project.scene.name.update { name: optional<string> }
  project.scenes.move { scenes: list<string>, before: optional<string>, after: optional<string> }
  project.active_scene.update
  project.move_to_end_of_previous_scene
  project.move_to_start_of_next_scene
  request.project.scene.delete [needs=project_and_scene "No project scope in scene delete command" "No scene scope in scene delete command"]
  project.scene.delete
  project.scene.script.update { script: RichText }
  request.project.scene.split { position: i32 }
  project.scene.split { position: i32 }
  request.project.scene.merge_with_previous
  project.scene.merge_with_previous
  take.create { take: Take, medias: list<Media> }
  request.take.delete { close_take_preview_dialog: optional<bool> }
  take.delete
  take.name.update { name: optional<string> }
  take.ended_at.update { ended_at: f64 }
  media.status.update { status: MediaStatus }
  media.duration.update { duration: optional<f64> }
  media.location.update { location: string }
  clip.start_offset.update_all_for_media { start_offset: f64, media_id: string }
