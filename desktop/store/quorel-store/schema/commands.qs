# Commands and their envelope. `CommandKind` is declared here with its first
# commands; the files commands_<n>_*.qs extend it in turn (files are read in
# name order), one group of commands each, so the declaration order, which is
# also the order of the integer tags, runs on through the files.
#
# A command's attributes in brackets give its routing facts where they depart
# from the rule of its tag (tools/store_model/routing.py): a "request." is
# consumed by its effect handler before the store, every other command is
# applied to the store only.

record GenericCommand
  kind: CommandKind
  scope: optional<Scope>
  transaction: optional<u32>
  interaction: optional<u32>
  source_window: optional<u32>

# The screen, the project's tool, panel and storage status, permissions,
# activity and the first-run wizard, framebuffers, advices, menus and
# notifications. The project, and the notification, that a command without an
# id acts on is the one its envelope's scope names.
commands CommandKind
  app.active_screen.update { screen: ActiveScreen }
  select.active_project_tool { tool: ActiveProjectTool }
  request.project.active_tool.update { tool: ActiveProjectTool }
  project.storage_status.update { status: ProjectStorageStatus }
  project.active_edit_panel.update { panel: optional<ActiveEditPanel> }
  app.permissions.update { update: Permissions }
  request.app.permissions.refresh
  request.app.permissions.screen.request
  request.app.permissions.camera.request
  request.app.permissions.microphone.request
  request.app.permissions.accessibility.request
  app.activity.update { update: Activity }
  app.activity.latest_project_sources_configs.update { latest_project_id: string }
  app.wizard_dialog.open { dialog: WizardDialog }
  app.wizard_dialog.close
  app.wizard_dialog.get_started.clicked
  app.wizard_dialog.screen.skip
  app.wizard_dialog.camera.skip
  app.wizard_dialog.microphone.skip
  app.wizard_dialog.accessibility.skip
  app.wizard_dialog.skips.reset
  app.activity.recent_projects.insert { project: RecentProject }
  app.framebuffer.metadata.update { metadatas: list<FramebufferMetadata> }
  advice.create { advice: Advice }
  advice.close { id: string }
  request.menu.show [needs=window "No window scope in menu show command"]
  request.context_menu.show { menu: Menu } [needs=window "No window scope in context menu show command"]
  notification.create { notification: Notification }
  notification.update { update: NotificationUpdate }
  notification.close
  notification.delete
