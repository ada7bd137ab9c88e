# The life of a project and the bindings of its sources.

# What a new project is meant for: once it is created, the project tool
# "Script" or "Record" is selected.
enum NewProjectIntent
  Structured
  QuickRecording

# One binding of "project.source.binding.batch_update": the capture source
# bound to a project source, none to unbind it.
record SourceBindingUpdate
  project_source: string
  source: optional<string>

# `request.project.duplicate` names the project by path then id, and
# `request.project.delete` by id then path: the array forms follow.
extend CommandKind
  request.project.create { template: optional<string>, intent: optional<NewProjectIntent> }
  request.project.open { project_path: string, template: optional<string>, create_if_not_exist: bool }
  request.project.duplicate { project_path: optional<string>, project_id: optional<string> }
  request.project.close [needs=project "No project scope in close project command"]
  project.close
  project.closing.update { closing: bool }
  request.project.delete { project_id: optional<string>, project_path: optional<string> }
  project.delete
  project.focus
  project.name.update { name: string }
  project.create { project: Project }
  project.source.binding.update { source: optional<string>, configuration: optional<SourceConfiguration> } [after needs=project "No project scope in project source binding update command"]
  project.source.binding.batch_update { bindings: list<SourceBindingUpdate> }
  project.source.preferred_source_configuration.update { configuration: optional<SourceConfiguration> }
  request.project.source.select_region_with_screen_picker [needs=project_source "No project source scope in select region with screen picker command"]
