# The timeline selection, range and tool, and the edits of the scene
# timelines; then the deletion of a project's contents. An optional range or
# selection left out stands for the project's own.

extend CommandKind
  project.timeline_selection.update { selection: list<TimelineSelection>, prevent_group_selection: optional<bool> }
  project.timeline_selection.add { selection: list<TimelineSelection> }
  project.timeline_selection.xor { selection: list<TimelineSelection> }
  project.timeline_selection.select_all
  project.timeline_range.update { range: optional<TimelineRange> }
  project.timeline.take.add_to_scene { take_scene_id: string, take_id: string, replace_matching: bool }
  project.timeline.tool.update { tool: TimelineTool }
  project.timeline.clip_right_trim { range: TimelineRange, selection: list<TimelineSelection>, collapse: optional<bool> }
  project.timeline.clip_right_untrim { range: TimelineRange, selection: list<TimelineSelection>, shift: optional<bool> }
  project.timeline.clip_left_untrim { range: TimelineRange, selection: list<TimelineSelection>, shift: optional<bool> }
  project.timeline.clip_left_trim { range: TimelineRange, selection: list<TimelineSelection>, collapse: optional<bool> }
  project.timeline.cut_range { range: optional<TimelineRange>, selection: optional<list<TimelineSelection>>,
                               collapse: optional<bool> }
  project.timeline.transcription.change_text { range: optional<TimelineRange>,
                                               selection: optional<list<TimelineSelection>>, new_text: string }
  project.timeline.move { earliest_position: TimelinePosition, selection: list<TimelineSelection> }
  project.timeline.split { position: TimelinePosition, selection: optional<list<TimelineSelection>> }
  project.timeline.delete { selection: list<TimelineSelection>, prefers_collapsing: optional<bool> }
  project.timeline.layout.update_for_range { range: TimelineRange, layout: optional<LayoutKind>,
                                             select_segment: optional<bool> }
  project.timeline.layout.update_for_selection { selection: list<TimelineSelection>, layout: LayoutKind }
  project.timeline.audio.volume.update { volume: f64, selection: list<TimelineSelection> }
  project.timeline.audio.noise_cancelling.strength.update { strength: f64, selection: list<TimelineSelection> }
  project.timeline.audio.noise_cancelling.mode.update { mode: NoiseCancellingMode, selection: list<TimelineSelection> }
  request.project.contents.delete { delete_medias: bool, delete_takes: bool } [needs=project "No project scope in project contents delete command"]
  project.contents.delete { delete_medias: bool, delete_takes: bool }
